// Processes and snapshots: the system's own.
#include "kqwin32/processes.h"

#include "system.h"

using namespace kqsys;

KQ_SAME_LAYOUT(PROCESSENTRY32W, sys::PROCESSENTRY32W);
KQ_SAME_FIELD(PROCESSENTRY32W, sys::PROCESSENTRY32W, szExeFile);

DWORD GetCurrentProcessId() {
    return sys::GetCurrentProcessId();
}
HANDLE GetCurrentProcess() {
    return h(sys::GetCurrentProcess());
}
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
    return h(sys::OpenProcess(dwDesiredAccess, bInheritHandle, dwProcessId));
}
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    return sys::TerminateProcess(h(hProcess), uExitCode);
}
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    return sys::GetExitCodeProcess(h(hProcess), d(lpExitCode));
}
BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) {
    return sys::SetPriorityClass(h(hProcess), dwPriorityClass);
}
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
    return h(sys::CreateToolhelp32Snapshot(dwFlags, th32ProcessID));
}
BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return sys::Process32FirstW(h(hSnapshot), cast<sys::LPPROCESSENTRY32W>(lppe));
}
BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return sys::Process32NextW(h(hSnapshot), cast<sys::LPPROCESSENTRY32W>(lppe));
}
LPWSTR GetCommandLineW() {
    return u(sys::GetCommandLineW());
}
LPWSTR *CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs) {
    return cast<LPWSTR *>(sys::CommandLineToArgvW(w(lpCmdLine), pNumArgs));
}
[[noreturn]] void ExitProcess(UINT uExitCode) {
    sys::ExitProcess(uExitCode);
}
BOOL EnumProcesses(DWORD *lpidProcess, DWORD cb, LPDWORD lpcbNeeded) {
    return sys::EnumProcesses(d(lpidProcess), cb, d(lpcbNeeded));
}
BOOL EnumProcessModules(HANDLE hProcess, HMODULE *lphModule, DWORD cb, LPDWORD lpcbNeeded) {
    return sys::EnumProcessModules(h(hProcess), cast<sys::HMODULE *>(lphModule), cb, d(lpcbNeeded));
}
DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, LPSTR lpBaseName, DWORD nSize) {
    return sys::GetModuleBaseNameA(h(hProcess), cast<sys::HMODULE>(hModule), lpBaseName, nSize);
}

// The system packs this record to bytes; ours is aligned, with the same offsets.
static_assert(sizeof(SHELLEXECUTEINFOW) == sizeof(sys::SHELLEXECUTEINFOW));
KQ_SAME_FIELD(SHELLEXECUTEINFOW, sys::SHELLEXECUTEINFOW, nShow);
KQ_SAME_FIELD(SHELLEXECUTEINFOW, sys::SHELLEXECUTEINFOW, hProcess);
KQ_SAME_LAYOUT(STARTUPINFOW, sys::STARTUPINFOW);
KQ_SAME_FIELD(STARTUPINFOW, sys::STARTUPINFOW, hStdError);
KQ_SAME_LAYOUT(PROCESS_INFORMATION, sys::PROCESS_INFORMATION);

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                        LPCWSTR lpDirectory, INT nShowCmd) {
    return cast<HINSTANCE>(sys::ShellExecuteW(cast<sys::HWND>(hwnd), w(lpOperation), w(lpFile),
                                              w(lpParameters), w(lpDirectory), nShowCmd));
}
BOOL ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo) {
    return sys::ShellExecuteExW(cast<sys::SHELLEXECUTEINFOW *>(pExecInfo));
}
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
    return sys::CreateProcessW(w(lpApplicationName), w(lpCommandLine),
                               cast<sys::LPSECURITY_ATTRIBUTES>(lpProcessAttributes),
                               cast<sys::LPSECURITY_ATTRIBUTES>(lpThreadAttributes),
                               bInheritHandles, dwCreationFlags, lpEnvironment,
                               w(lpCurrentDirectory), cast<sys::LPSTARTUPINFOW>(lpStartupInfo),
                               cast<sys::LPPROCESS_INFORMATION>(lpProcessInformation));
}
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow) {
    return sys::WinExec(lpCmdLine, uCmdShow);
}
