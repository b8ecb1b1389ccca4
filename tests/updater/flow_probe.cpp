// A child program for the updater tests' cases that end in ExitProcess: it
// runs the updater's own code in a fresh process (a fork of the threaded test
// would inherit locks held by other threads).
//   flow_probe update URL TYPE SKIN SILENT: the update driver; 0 when it
//     finished (ExitProcess), 108 for a failed apply with progress -2, else
//     100 + its result. Each nominal Sleep goes to $ROOT/sleeps.txt.
//   flow_probe ui URL SKIN: the engine up without a default environment, the
//     LiveUpdate skin run to its quit, the engine down; 0 when the skin quit
//     with 0 after a failed download.
#include <cstdlib>
#include <string>

#include "auto_updater.h"
#include "kqui.h"
#include "kqwin32/windows.h"
#include "ui_host.h"
#include "update_object.h"
#include "updater_testing.h"

namespace {

int update(const std::string &url, int type, const std::string &skin, bool silent) {
    updater_test::record_sleeps_to_root();
    kqupdate::CAutoUpdater updater(updater_test::record_for(url, type, compat::to_utf16(skin)));
    updater.set_silent(silent);
    int result = updater.update();
    if (result == kqupdate::kApplyFailed && updater.progress() == kqupdate::kProgressApplyFailed) {
        return 108;
    }
    return 100 + result;
}

int ui(const std::string &url, const std::string &skin) {
    kqui_test_force_null_env(1);
    kqupdate::set_update_command_line(updater_test::record_for(url, 1, compat::to_utf16(skin)));
    if (!kqupdate::start_ui(compat::to_utf16(skin))) {
        return 2;
    }
    UINT_PTR watchdog =
        SetTimer(nullptr, 0, 20000, [](HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(99); });
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, watchdog);
    kqupdate::stop_ui();
    int progress = kqupdate::process_updater().progress();
    kqupdate::release_process_updater();
    return msg.wParam == 0 && progress == kqupdate::kProgressDownloadFailed ? 0 : 3;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "update" && argc == 6) {
        return update(argv[2], std::atoi(argv[3]), argv[4], std::string(argv[5]) == "1");
    }
    if (mode == "ui" && argc == 4) {
        return ui(argv[2], argv[3]);
    }
    return 1;
}
