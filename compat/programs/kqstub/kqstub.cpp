// kqstub: the stand-in for an outside program (TASKKILL, extrac32, the
// firewall helper, programs a test needs). Copied under the program's name,
// it appends its name, folder, raw parameter text and current folder to
// calls.log. Beside a copy, "<copy>.stub.ini" may set in [stub]: exit_code, delay_ms (a nominal
// Sleep) and stay = 1 (run until killed). As TASKKILL it ends the process
// given by /PID when that process is in its root, else exits with 128.
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "kqwin32/windows.h"

namespace {

compat::MachineIni stub_settings() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return compat::MachineIni::parse("");
    }
    std::ifstream in(std::string(self, static_cast<size_t>(n)) + ".stub.ini", std::ios::binary);
    std::string text;
    text.resize(compat::MachineIni::max_bytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return compat::MachineIni::parse(text);
}

int taskkill(LPCWSTR parameters) {
    auto args = compat::split_windows_arguments(parameters);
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
    compat::MachineIni settings = stub_settings();
    if (int64_t delay = settings.integer("stub", "delay_ms", 0); delay > 0) {
        Sleep(static_cast<DWORD>(delay));
    }
    if (settings.integer("stub", "stay", 0) != 0) {
        for (;;) {
            ::pause();
        }
    }
    return static_cast<int>(settings.integer("stub", "exit_code", 0));
}
