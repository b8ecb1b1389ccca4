// The updater's skin in this process with the real KQVM.AUTOUPDATE: its
// window says what the update does, read back through the controls. (A
// finished update ends the process with ExitProcess: the program tests
// follow that road.)
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kqui_controls.h"
#include "kqwin32/text.h"
#include "ui_host.h"
#include "update_object.h"
#include "updater_testing.h"

namespace {

using compat::testing::HttpServer;
using compat::testing::ScopedMachineRoot;

// Reads a control of the "update" window into a 512-unit buffer; WM_GETTEXT returns the count of
// units copied, so the string ends there, and longer text is cut.
std::string text(const char *id) {
    char16_t buffer[512] = {};
    LRESULT n = SendMessageW(KQUI_GetControl("update", id), WM_GETTEXT, 512,
                             reinterpret_cast<LPARAM>(buffer));
    return compat::to_utf8(std::u16string(buffer, static_cast<size_t>(n)));
}

TEST(UpdaterSkinTest, AFailedDownloadIsShownInWordsBeforeTheUpdaterQuits) {
    ScopedMachineRoot root;
    HttpServer server;
    const std::string skins = "drives/c/Users/test/AppData/Local/Temp/KQUpdate";
    compat::testing::make_dirs(root.host(skins));
    compat::testing::write_file(
        root.host(skins + "/LiveUpdate.skp"),
        compat::testing::read_file(std::string(KQUPDATE_SKINS) + "/LiveUpdate.skp"));
    kqupdate::UpdateCommandLine line;
    line.url = compat::to_utf16(server.url("/up/none.zip"));
    line.skin_folder = u"C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate";
    line.program_path = updater_test::kProgramPath;
    line.install_folder = updater_test::kInstallFolder;
    kqupdate::set_update_command_line(line);
    // The record is stored first; start_ui gets the folder LiveUpdate.skp was copied into.
    ASSERT_TRUE(kqupdate::start_ui(line.skin_folder));

    EXPECT_EQ(text("status"), "Downloading and applying the update...");
    EXPECT_EQ(SendMessageW(KQUI_GetControl("update", "progress"), PBM_GETPOS, 0, 0), 0);
    // The window stays readable until the updater quits by itself.
    std::string shown_before_quit;
    int quit_code = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // No other message loop runs here, so this one pumps the thread's messages until WM_QUIT or 20
    // seconds; after each pass without WM_QUIT the status is read again, leaving in
    // shown_before_quit the last text the window showed.
    while (quit_code == -1 && std::chrono::steady_clock::now() < deadline) {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit_code = static_cast<int>(msg.wParam);
                break;
            }
            DispatchMessageW(&msg);
        }
        if (quit_code == -1) {
            shown_before_quit = text("status");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // A failed download still quits with code 0; the failure shows only in the status words.
    EXPECT_EQ(quit_code, 0);
    EXPECT_EQ(shown_before_quit,
              "The update could not be downloaded. VelmoraCustom keeps its version.");
    kqupdate::stop_ui();
    kqupdate::release_process_updater();
}

}  // namespace
