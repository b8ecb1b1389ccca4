// kqstub: the stand-in for an outside program (TASKKILL, extrac32, the
// firewall helper, programs a test needs). Copied under the program's name,
// it appends its name, folder, raw parameter text and current folder to
// calls.log. Beside a copy, "<copy>.stub.ini" may set in [stub]: exit_code, delay_ms (a nominal
// Sleep) and stay = 1 (run until killed). As TASKKILL it ends the process
// given by /PID when that process is in its root, else exits with 128.
#include "kqwin32/windows.h"
#include "stub_platform.h"

namespace {

int taskkill(LPCWSTR parameters) {
    auto args = stub_arguments(parameters);
    DWORD pid = 0;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (compat::equal_without_case(args[i], u"/PID")) {
            pid = static_cast<DWORD>(compat::u16toui64(args[i + 1].c_str()));
        }
    }
    HANDLE process = pid != 0 ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid) : nullptr;
    if (process == nullptr) {
        return 128;  // as TASKKILL reports a process it cannot find
    }
    BOOL ended = TerminateProcess(process, 1);
    if (ended) {
        WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
    return ended ? 0 : 128;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    std::u16string path(32768, u'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    size_t slash = path.rfind(u'\\');
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    std::u16string folder = slash == std::u16string::npos ? u"" : path.substr(0, slash);
    std::u16string current(32768, u'\0');
    current.resize(GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data()));
    compat::record(compat::Log::calls, "stub",
                   {compat::field(name), compat::field(folder), compat::field(lpCmdLine),
                    compat::field(current)});
    if (compat::equal_without_case(name, u"TASKKILL.exe")) {
        return taskkill(lpCmdLine);
    }
    StubSettings settings = stub_settings(path);
    if (settings.delay_ms > 0) {
        Sleep(static_cast<DWORD>(settings.delay_ms));
    }
    if (settings.stay) {
        stub_stay();
    }
    return settings.exit_code;
}
