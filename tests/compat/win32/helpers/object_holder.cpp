// A Windows program for the object tests: "mutex <name>" or "event <name>"
// creates the name, records what CreateMutexW/CreateEventW said, and holds the
// handle until it is killed.
#include <unistd.h>

#include "kqwin32/windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    auto args = compat::split_windows_arguments(lpCmdLine);
    if (args.size() != 2) {
        return 2;
    }
    HANDLE h = args[0] == u"mutex" ? CreateMutexW(nullptr, FALSE, args[1].c_str())
                                   : CreateEventW(nullptr, TRUE, FALSE, args[1].c_str());
    DWORD error = GetLastError();
    compat::record(compat::Log::calls, "holder",
                   {compat::field(args[1]), h != nullptr ? "handle" : "null", std::to_string(error),
                    std::to_string(GetCurrentProcessId())});
    for (;;) {
        ::pause();
    }
}
