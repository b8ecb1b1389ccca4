// A Windows program for the start tests: records its command line as
// GetCommandLineW gives it and as CommandLineToArgvW splits it. With the
// parameters "terminate <code>" it leaves unflushed text in a C stream and
// ends itself through TerminateProcess.
#include <cstdio>
#include <cstdlib>

#include "kqwin32/windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> fields{compat::field(GetCommandLineW()), compat::field(lpCmdLine)};
    for (int i = 0; i < argc; ++i) {
        fields.push_back(compat::field(argv[i]));
    }
    std::free(argv);
    compat::record(compat::Log::calls, "probe", fields);
    auto args = compat::split_windows_arguments(lpCmdLine);
    if (args.size() == 2 && args[0] == u"terminate") {
        FILE *f = std::fopen("unflushed.txt", "w");
        std::fputs("kept by the flush", f);
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(compat::u16toi(args[1].c_str())));
    }
    return 5;
}
