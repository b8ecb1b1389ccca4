// Crash handling: the system's top-level filter and dbghelp's minidumps.
#include "kqwin32/crash.h"

#include <atomic>

#include "system.h"

using namespace kqsys;

// system_filter hands the system's EXCEPTION_POINTERS to the program by reinterpret_cast, so these
// records must agree in layout.
KQ_SAME_LAYOUT(EXCEPTION_RECORD, sys::EXCEPTION_RECORD);
KQ_SAME_FIELD(EXCEPTION_RECORD, sys::EXCEPTION_RECORD, ExceptionInformation);
KQ_SAME_LAYOUT(EXCEPTION_POINTERS, sys::EXCEPTION_POINTERS);
KQ_SAME_LAYOUT(MINIDUMP_EXCEPTION_INFORMATION, sys::MINIDUMP_EXCEPTION_INFORMATION);

namespace {

// The program's filter is a plain function; the system calls a __stdcall one.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> program_filter{nullptr};

// The filter is loaded on each exception, so a filter swapped later takes effect; with none set,
// EXCEPTION_CONTINUE_SEARCH lets the system go on with its own handling.
sys::LONG WINAPI system_filter(sys::EXCEPTION_POINTERS *pointers) {
    LPTOP_LEVEL_EXCEPTION_FILTER filter = program_filter.load();
    if (filter == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // CONTEXT stays opaque to the programs: only its pointer crosses.
    return filter(reinterpret_cast<EXCEPTION_POINTERS *>(pointers));
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(
    LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
    // The exchange returns the program's earlier filter, not whatever the system held, so callers
    // chaining filters get back the pointer they set.
    LPTOP_LEVEL_EXCEPTION_FILTER previous = program_filter.exchange(lpTopLevelExceptionFilter);
    // The system is given system_filter whenever a program filter is set and null when it is
    // cleared; the system's own return value is dropped.
    sys::SetUnhandledExceptionFilter(lpTopLevelExceptionFilter != nullptr ? system_filter
                                                                          : nullptr);
    return previous;
}

BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam, const void *UserStreamParam,
                       const void *CallbackParam) {
    // The user stream and callback parameters arrive as const void pointers; the system's
    // prototype takes non-const pointers, hence the const_cast.
    return sys::MiniDumpWriteDump(
        h(hProcess), ProcessId, h(hFile), static_cast<sys::MINIDUMP_TYPE>(DumpType),
        cast<sys::PMINIDUMP_EXCEPTION_INFORMATION>(ExceptionParam),
        const_cast<sys::PMINIDUMP_USER_STREAM_INFORMATION>(
            static_cast<const sys::MINIDUMP_USER_STREAM_INFORMATION *>(UserStreamParam)),
        const_cast<sys::PMINIDUMP_CALLBACK_INFORMATION>(
            static_cast<const sys::MINIDUMP_CALLBACK_INFORMATION *>(CallbackParam)));
}
