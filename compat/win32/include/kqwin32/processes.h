// Processes of the machine root: snapshots and process ids (only processes
// whose environment names the same KQ_MACHINE_ROOT are visible), handles with
// waits through a pidfd, termination, the command line, and starting programs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kqwin32/threads.h"
#include "kqwin32/types.h"

// --- Processes ---
inline constexpr DWORD PROCESS_TERMINATE = 0x0001u;
inline constexpr DWORD PROCESS_VM_READ = 0x0010u;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400u;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFFu;

inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;

DWORD GetCurrentProcessId();
// The pseudo handle of the own process (needs no closing).
HANDLE GetCurrentProcess();
// 87 for a process outside the root (or none), and for process 0.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// SIGKILL. On the own process it is ExitProcess.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
// Flushes the C streams and ends the process at once with the code.
[[noreturn]] void ExitProcess(UINT uExitCode);
// STILL_ACTIVE (259) while running.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// Recorded ("SetPriorityClass", pid, class); nothing changes.
BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass);

// --- Toolhelp snapshots ---
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2;

struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W *;

// The first entry is {0, "[System Process]"}, as the system's idle entry is.
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);

// --- PSAPI (also reachable through the "PSAPI.DLL" pseudo-module) ---
// Id 0 first, then the root's processes; *lpcbNeeded is the bytes written.
BOOL EnumProcesses(DWORD *lpidProcess, DWORD cb, LPDWORD lpcbNeeded);
// One module per process: its program.
BOOL EnumProcessModules(HANDLE hProcess, HMODULE *lphModule, DWORD cb, LPDWORD lpcbNeeded);
DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, LPSTR lpBaseName, DWORD nSize);

// --- Command lines ---
// The program's Windows command line: the quoted program path, a blank and the
// parameter text (KQ_CMDLINE, else the arguments rebuilt with Windows quoting).
LPWSTR GetCommandLineW();
// One allocation (release with LocalFree, which frees malloc'ed blocks). The
// first token ends at the next quote when it starts with one, else at a blank;
// then 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and
// a quote, and "" inside quotes is a quote. "" gives the program path.
LPWSTR *CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs);

// --- Starting programs ---
// Results of ShellExecuteW (above 32 is success).
inline constexpr INT_PTR SE_ERR_FNF = 2;
inline constexpr INT_PTR SE_ERR_PNF = 3;
inline constexpr INT_PTR SE_ERR_ACCESSDENIED = 5;
inline constexpr INT_PTR SE_ERR_BAD_FORMAT = 11;
inline constexpr INT_PTR SE_ERR_NOASSOC = 31;
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

inline constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x40;
inline constexpr ULONG SEE_MASK_NOASYNC = 0x100;
inline constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x400;

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void *lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;
};
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW *;

// Verbs: none or "open" start a program; "runas" starts and records it;
// others go to the shell's verb handler (compat::set_shell_verb_handler).
// URLs and documents are recorded and give 42. Only programs inside the root
// start (others give 5, recorded).
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                        LPCWSTR lpDirectory, INT nShowCmd);
BOOL ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo);

inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x200;
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x1;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW *;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION *;

// Without an application name the program is the command line's first token.
// No inherited handles, no environment block; flags: CREATE_NEW_PROCESS_GROUP.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
// ANSI command line; "CMD /C ..." lines go to the command interpreter. Above
// 31 on success.
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow);

#ifndef _WIN32
namespace compat {

// A process of the machine root, as /proc shows it (zombies left out).
struct RootProcess {
    pid_t pid = 0;
    pid_t parent = 0;
    DWORD threads = 0;
    std::u16string name;  // file name of /proc/<pid>/exe
};
// The processes whose environment names root (the own process when root is
// its own machine root), in pid order.
std::vector<RootProcess> processes_in_root(const std::string &root);

// Parameter text split by the Windows rules, without the first-token rule
// (every token is an argument).
std::vector<std::u16string> split_windows_arguments(std::u16string_view text);
// The text GetCommandLineW gives for a program with that Windows path: the
// quoted path, then a blank and the parameters when there are any.
std::u16string build_command_line(std::u16string_view program, std::u16string_view parameters);

// Verbs other than none, "open" and "runas" (the taskbar pin verbs). The
// handler gives ShellExecute's result, or 0 for a verb it does not know;
// unknown verbs give 31, recorded.
using ShellVerbHandler = INT_PTR (*)(std::u16string_view verb, std::u16string_view file,
                                     std::u16string_view parameters, int show);
void set_shell_verb_handler(ShellVerbHandler handler);

// "CMD /C <line>" from WinExec, ShellExecute or CreateProcessW runs the line
// here and never a shell (the layer registers compat::run_interpreter_command).
// Without a handler the line is recorded
// ("command", "unhandled", line) and the start fails with 2.
using CommandInterpreter = int (*)(std::u16string_view line);
void set_command_interpreter(CommandInterpreter interpreter);

}  // namespace compat
#endif  // _WIN32
