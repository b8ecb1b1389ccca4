// Processes and snapshots: the system's own.
#include "kqwin32/processes.h"

#include "system.h"

using namespace kqsys;

// Process32FirstW and Process32NextW fill this structure through a casted pointer; callers set
// dwSize before the first call.
KQ_SAME_LAYOUT(PROCESSENTRY32W, sys::PROCESSENTRY32W);
KQ_SAME_FIELD(PROCESSENTRY32W, sys::PROCESSENTRY32W, szExeFile);

DWORD GetCurrentProcessId() {
    return sys::GetCurrentProcessId();
}
// The result is a pseudo-handle for the current process and needs no CloseHandle.
HANDLE GetCurrentProcess() {
    return h(sys::GetCurrentProcess());
}
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
    return h(sys::OpenProcess(dwDesiredAccess, bInheritHandle, dwProcessId));
}
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    return sys::TerminateProcess(h(hProcess), uExitCode);
}
// While the process still runs, the exit code reads as STILL_ACTIVE.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    return sys::GetExitCodeProcess(h(hProcess), d(lpExitCode));
}
BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) {
    return sys::SetPriorityClass(h(hProcess), dwPriorityClass);
}
// The snapshot handle is released with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
    return h(sys::CreateToolhelp32Snapshot(dwFlags, th32ProcessID));
}
BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return sys::Process32FirstW(h(hSnapshot), cast<sys::LPPROCESSENTRY32W>(lppe));
}
BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return sys::Process32NextW(h(hSnapshot), cast<sys::LPPROCESSENTRY32W>(lppe));
}
// The string belongs to the system and must not be freed.
LPWSTR GetCommandLineW() {
    return u(sys::GetCommandLineW());
}
// The returned array is a single allocation released with LocalFree, forwarded in com.cpp.
LPWSTR *CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs) {
    return cast<LPWSTR *>(sys::CommandLineToArgvW(w(lpCmdLine), pNumArgs));
}
