// KQUpdate: the updater program. Silent without a skin folder; otherwise the
// UI engine runs the LiveUpdate skin, which drives KQVM.AUTOUPDATE.
#include <cstdio>
#include <string>

#include "auto_updater.h"
#include "command_line.h"
#include "crash_reporter.h"
#include "main_window.h"
#include "kqui.h"
#include "kqwin32/windows.h"
#include "kqwin32/winmain.h"
#include "peerid/peerid.h"
#include "ui_host.h"
#include "update_object.h"
#include "util/file_version.h"

namespace {

// "a.b.c.d", or "a.b" when the minor part is 0; empty without a version.
std::u16string program_version() {
    char16_t path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    kq::version_parts v;
    // A path that fills the buffer may be cut short, so it counts as having no version.
    if (length == 0 || length >= MAX_PATH || !kq::get_file_version(path, v)) {
        return {};
    }
    char text[100];
    if (v.minor == 0) {
        std::snprintf(text, sizeof text, "%d.%d", v.major, v.minor);
    } else {
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", v.major, v.minor, v.build, v.revision);
    }
    return compat::to_utf16(text);
}

void init_crash_reporter() {
    char16_t folder[MAX_PATH] = {};
    // The reports go to a folder below the temporary path.
    GetTempPathW(MAX_PATH, folder);
    PathAppendW(folder, u"Quillon Network\\KQLoader\\");
    KQ_SetBugReportRootDir(folder);
    char peer_id[100] = {};
    // One byte is held back so the id stays terminated.
    uint32_t length = sizeof peer_id - 1;
    kq::get_local_peerid(peer_id, &length, 1);
    KQ_SetPeerID(peer_id);
    std::u16string version = program_version();
    std::u16string product = u"KQUpdate";
    KQ_InitBugHandler(product.data(), nullptr, 0, product.data(), version.data());
    KQ_SetReportShowMode(0);
    KQ_SetAlwaysSendReport(1);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    kqupdate::MainWindowText text{};
    // The strings must be loaded first: create_main_window finds the registered class through
    // text.window_class.
    kqupdate::register_main_window_class(instance, &text);

    init_crash_reporter();

    HWND window = kqupdate::create_main_window(instance, text);
    if (window == nullptr) {
        return 0;
    }
    HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(kqupdate::kAccelerators));

    kqupdate::UpdateCommandLine command_line;
    // Parsed after the window exists, so a failed parse returns without running the message loop.
    if (!kqupdate::parse_command_line(GetCommandLineW(), command_line)) {
        return 0;  // a value too long for its field: nothing is stopped or fetched
    }
    kqupdate::set_update_command_line(command_line);
    bool ui_mode = !command_line.skin_folder.empty();
    if (ui_mode) {
        if (!kqupdate::start_ui(command_line.skin_folder)) {
            return 0;
        }
    } else {
        // In silent mode the update runs before the loop; on success apply() ends the process, so
        // update() returns here only with a failure.
        kqupdate::CAutoUpdater updater(command_line);
        updater.set_silent(!command_line.silent.empty());
        if (updater.update() != 0) {
            updater.close_session();
            return 0;
        }
    }

    // Only UI mode gets here: silent mode either returned above or ended inside finish().
    int exit_code = kqupdate::run_message_loop(window, accelerators);
    if (ui_mode) {
        kqupdate::stop_ui();
    }
    kqupdate::release_process_updater();
    return exit_code;
}
