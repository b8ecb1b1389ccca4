// Unhandled exceptions: a signal handler on an alternate stack turns SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT into EXCEPTION_POINTERS, calls the
// program's filter, writes crash-<pid>.txt into the root and re-raises the
// signal; the whole of it runs under a 5 s alarm.
#pragma once

#include <string_view>

#include "kqwin32/types.h"

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
inline constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015u;
inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD *ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
// The host's signal context (ucontext_t) stands in for the register record.
struct CONTEXT {
    void *host_context;
    int signal_number;
};
struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD *ExceptionRecord;
    CONTEXT *ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS *;
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS *ExceptionInfo);

// Installs the crash handler and returns the previous filter.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(
    LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);

enum MINIDUMP_TYPE { MiniDumpNormal = 0 };
struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    EXCEPTION_POINTERS *ExceptionPointers;
    BOOL ClientPointers;
};
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION *;

// Writes a short text note (process, thread, exception code and address)
// instead of a dump. Only MiniDumpNormal; user streams and callbacks give 87.
BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam, const void *UserStreamParam,
                       const void *CallbackParam);

#ifndef _WIN32
namespace compat {

// Installs the handler (idempotent within one copy of this library).
void install_crash_handler();
// The crash reporter's folder, written into the crash note.
void set_crash_report_folder(std::u16string_view folder);

}  // namespace compat
#endif  // _WIN32
