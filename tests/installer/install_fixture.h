// A machine root arranged as the installer program leaves it before the
// engine runs: the work folder with the engine payload (Program, Skp) and
// the pre-install folder with the product payload.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kqwin32/paths.h"
#include "kqwin32/shell.h"
#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

namespace install_test {

inline constexpr char16_t kWork[] = u"C:\\Setup\\";
inline constexpr char16_t kInstall[] = u"C:\\Program Files\\VelmoraCustom";
inline constexpr char16_t kPreInstall[] = u"C:\\Program Files\\VelmoraCustom-preInstall";
inline constexpr char16_t kReadyEvent[] = u"OrvantMinesInstall_UncompressUIResource_READY_203";
inline constexpr char16_t kUninstallKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom";

inline const std::vector<std::string> &engine_files() {
    static const std::vector<std::string> names = {"atl90.dll",
                                                   "libexpat.dll",
                                                   "libpng13.dll",
                                                   "Microsoft.VC90.ATL.manifest",
                                                   "Microsoft.VC90.CRT.manifest",
                                                   "mini_unzip_dll.dll",
                                                   "minizip.dll",
                                                   "msvcp90.dll",
                                                   "msvcr90.dll",
                                                   "DARAVI.dll",
                                                   "ROZivodid.dll",
                                                   "ZUVudUzavaru.dll",
                                                   "RADE.dll",
                                                   "DIDI.dll",
                                                   "zlib1.dll",
                                                   "QuillonFW.exe"};
    return names;
}

// Host path of a Windows path in the current root.
inline std::string host(std::u16string_view win_path) {
    return compat::win32_to_host(win_path).value_or("");
}

inline bool exists(std::u16string_view win_path) {
    std::u16string path(win_path);
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline std::u16string u16(std::string_view utf8) {
    return compat::to_utf16(utf8);
}

inline std::u16string standard_folder(int csidl) {
    char16_t path[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, 0, path);
    return path;
}

class InstallRoot : public compat::testing::ScopedMachineRoot {
  public:
    // The engine payload: sixteen files in Program (QuillonFW.exe a
    // recording stub when firewall is set) and Skp\BasicControls.skp.
    void prepare_work(bool firewall = true) const {
        for (const std::string &name : engine_files()) {
            std::u16string path = std::u16string(kWork) + u"Program\\" + u16(name);
            if (name == "QuillonFW.exe" && firewall) {
                compat::testing::install_stub(path);
            } else {
                write(path, "engine file " + name);
            }
        }
        write(std::u16string(kWork) + u"Skp\\BasicControls.skp", "-- basic controls\n");
    }

    // The product payload in the pre-install folder: the uninstaller, the
    // client (a recording stub) and a data file one level down.
    void prepare_payload() const {
        const std::u16string pre = kPreInstall;
        write(pre + u"\\uninstall.exe", "uninstaller");
        compat::testing::install_stub(pre + u"\\Program\\KQVelmora.exe");
        write(pre + u"\\Program\\data\\readme.txt", "payload data");
    }

    static void write(std::u16string_view win_path, std::string_view text) {
        std::string path = install_test::host(win_path);
        compat::testing::make_dirs(path.substr(0, path.find_last_of('/')));
        compat::testing::write_file(path, text);
    }

    // The bootstrap's signal; the event exists while the handle is open.
    HANDLE make_ready_event() const {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kReadyEvent);
        EXPECT_NE(event, nullptr);
        return event;
    }

    // The stub lines of calls.log for a program name, as their parameters.
    std::vector<std::string> stub_calls(const std::string &name) const {
        std::vector<std::string> out;
        for (const auto &line : calls()) {
            if (line.size() >= 4 && line[0] == "stub" && line[1] == name) {
                out.push_back(line[3]);
            }
        }
        return out;
    }
};

// A person at the installer: Enter in its window presses the page's default
// button (Install, then Finish); posted so that it reaches another process.
// Nothing when no such window is open.
inline void press_enter_in_setup_window() {
    if (HWND window = FindWindowW(nullptr, u"VelmoraCustom Setup")) {
        PostMessageW(window, RegisterWindowMessageW(u"KQUI.Enter"), 0, 0);
    }
}

// Waits (bounded) for a child; its exit code, or -1 after killing it.
inline int wait_child(pid_t pid, int limit_ms = 90'000) {
    int status = 0;
    for (int waited = 0; waited < limit_ms; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// In a child after Run: the installer program's message loop (ended with 99
// after a bound), then ReleaseUI, then the loop's code as exit code. Unless
// the caller drives the window itself, a person presses Enter in it.
[[noreturn]] inline void loop_and_exit(int (*release_ui)(), bool press_enter = true) {
    UINT_PTR watchdog =
        SetTimer(nullptr, 0, 60'000, [](HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(99); });
    if (press_enter) {
        SetTimer(nullptr, 0, 50,
                 [](HWND, UINT, UINT_PTR, DWORD) { press_enter_in_setup_window(); });
    }
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, watchdog);
    release_ui();
    fflush(stdout);
    _exit(static_cast<int>(msg.wParam));
}

// The texts the scripts logged with kqlrt.log.
inline std::vector<std::string> script_lines(const compat::testing::ScopedMachineRoot &root) {
    std::vector<std::string> out;
    for (const auto &fields : compat::testing::read_log(root.host("engine.log"))) {
        if (fields.size() == 2 && fields[0] == "kqlrt.log") {
            out.push_back(fields[1]);
        }
    }
    return out;
}

// The progress values of a whole install after the waiting ones.
inline std::vector<int> worker_progress() {
    std::vector<int> out = {2100, 2500, 2500, 2833, 3166};
    for (int i = 0; i < 17; ++i) {
        out.push_back(4000 + i * 2000 / 17);
    }
    out.push_back(6000);
    for (int i = 0; i < 5; ++i) {
        out.push_back(8000 + i * 500 / 5);
    }
    for (int i = 0; i < 15; ++i) {
        out.push_back(9000 + i * 1000 / 15);
    }
    out.push_back(10000);
    return out;
}

}  // namespace install_test
