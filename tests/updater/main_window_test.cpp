// The updater's main window in this process, with the program's window
// resources attached to the test program: Alt+? and Alt+/ open the About
// box through the accelerators, File > Exit ends the loop.
#include <gtest/gtest.h>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "main_window.h"

namespace {

using compat::testing::ScopedMachineRoot;

TEST(UpdaterMainWindowTest, AcceleratorsOpenTheAboutBoxAndExitEndsTheLoop) {
    ScopedMachineRoot root;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    kqupdate::MainWindowText text{};
    kqupdate::register_main_window_class(instance, &text);
    EXPECT_EQ(std::u16string(text.title), u"KQUpdate");
    EXPECT_EQ(std::u16string(text.window_class), u"KQUPDATE");
    HWND window = kqupdate::create_main_window(instance, text);
    ASSERT_NE(window, nullptr);
    EXPECT_NE(LoadMenuW(instance, MAKEINTRESOURCEW(kqupdate::kMenu)), nullptr);
    HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(kqupdate::kAccelerators));
    ASSERT_NE(accelerators, nullptr);

    const LPARAM alt = LPARAM{1} << 29;
    ASSERT_TRUE(PostMessageW(window, WM_SYSCHAR, '?', alt));
    ASSERT_TRUE(PostMessageW(window, WM_CHAR, '?', 0));  // without Alt: no About box
    ASSERT_TRUE(PostMessageW(window, WM_SYSCHAR, '/', alt));
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, kqupdate::kCommandExit, 0));
    EXPECT_EQ(kqupdate::run_message_loop(window, accelerators), 0);
    EXPECT_FALSE(IsWindow(window));

    int about_boxes = 0;
    for (const auto &line : root.ui()) {
        if (line.size() == 3 && line[0] == "DialogBoxParamW") {
            EXPECT_EQ(line[1], "#103");
            EXPECT_EQ(line[2], "1");  // closed with OK
            about_boxes++;
        }
    }
    EXPECT_EQ(about_boxes, 2);
}

}  // namespace
