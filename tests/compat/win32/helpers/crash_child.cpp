// A Windows program that crashes the way its command line names, with a
// filter that writes DumpFile.dmp in its current folder as the client does.
#include <sys/mman.h>

#include <csignal>
#include <cstdlib>

#include "kqwin32/windows.h"

namespace {

LONG write_dump(EXCEPTION_POINTERS *pointers) {
    HANDLE file =
        CreateFileW(u"DumpFile.dmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    MINIDUMP_EXCEPTION_INFORMATION info{7, pointers, TRUE};
    MiniDumpWriteDump(nullptr, 4242, file, MiniDumpNormal, &info, nullptr, nullptr);
    CloseHandle(file);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    CreateDirectoryW(u"C:\\work", nullptr);
    SetCurrentDirectoryW(u"C:\\work");
    std::u16string how = lpCmdLine;
    if (how != u"nofilter") {
        SetUnhandledExceptionFilter(write_dump);
    } else {
        compat::install_crash_handler();
    }
    if (how == u"segv" || how == u"nofilter") {
        // A real fault on a page without access.
        void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int *>(page) = 1;
    } else if (how == u"ill") {
        __builtin_trap();
    } else if (how == u"fpe") {
        std::raise(SIGFPE);
    } else if (how == u"abort") {
        std::abort();
    }
    return 3;
}
