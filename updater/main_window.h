// The updater's main window: never shown, it carries the menu, the About box
// and the accelerators, and owns the thread's message loop.
#pragma once

#include "kqwin32/windows.h"

namespace kqupdate {

inline constexpr UINT kTitleString = 103;
inline constexpr UINT kClassString = 109;
inline constexpr WORD kIcon = 107;
inline constexpr WORD kSmallIcon = 108;
inline constexpr WORD kMenu = 109;
inline constexpr WORD kAccelerators = 109;
inline constexpr WORD kAboutDialog = 103;
inline constexpr WORD kCommandAbout = 104;
inline constexpr WORD kCommandExit = 105;
inline constexpr size_t kLoadString = 100;

struct MainWindowText {
    char16_t title[kLoadString];
    char16_t window_class[kLoadString];
};

// Loads the title and class strings and registers the window class.
void register_main_window_class(HINSTANCE instance, MainWindowText *text);
// Creates and updates the main window; null on failure.
HWND create_main_window(HINSTANCE instance, const MainWindowText &text);
// Gets, translates (accelerators first) and dispatches until WM_QUIT; its
// wParam.
int run_message_loop(HWND window, HACCEL accelerators);

}  // namespace kqupdate
