/*
 * Registers the window class, creates the main window and pumps the thread's messages.
 * register_main_window_class must run first: it stores the instance for the About dialog and fills
 * the class name that create_main_window uses. window_proc handles only the About and Exit
 * commands and posts WM_QUIT when the window is destroyed, which ends run_message_loop.
 */
#include "main_window.h"

namespace kqupdate {

namespace {

// Set by register_main_window_class; window_proc needs it to load the About dialog.
HINSTANCE g_instance = nullptr;

INT_PTR CALLBACK about_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_INITDIALOG) {
        return TRUE;
    }
    // OK and Cancel both close the box, which returns the id that was pressed.
    if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
    }
    return FALSE;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_COMMAND:
            if (LOWORD(wparam) == kCommandAbout) {
                DialogBoxParamW(g_instance, MAKEINTRESOURCEW(kAboutDialog), hwnd, about_proc, 0);
                return 0;
            }
            if (LOWORD(wparam) == kCommandExit) {
                // WM_DESTROY then posts the quit code 0 that ends run_message_loop.
                DestroyWindow(hwnd);
                return 0;
            }
            break;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    // WM_PAINT included: the window paints nothing.
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void register_main_window_class(HINSTANCE instance, MainWindowText *text) {
    g_instance = instance;
    // LoadStringW cuts a longer string to fit kLoadString units, terminator included.
    LoadStringW(instance, kTitleString, text->title, kLoadString);
    LoadStringW(instance, kClassString, text->window_class, kLoadString);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIcon));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(COLOR_WINDOW + 1));
    wc.lpszMenuName = MAKEINTRESOURCEW(kMenu);
    wc.lpszClassName = text->window_class;
    wc.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(kSmallIcon));
    // A failed registration is not reported; create_main_window then returns null.
    RegisterClassExW(&wc);
}

HWND create_main_window(HINSTANCE instance, const MainWindowText &text) {
    // The window is created without WS_VISIBLE and never passed to ShowWindow, so it stays hidden.
    HWND window = CreateWindowW(text.window_class, text.title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                0, CW_USEDEFAULT, 0, nullptr, nullptr, instance, nullptr);
    if (window != nullptr) {
        UpdateWindow(window);
    }
    return window;
}

int run_message_loop(HWND window, HACCEL accelerators) {
    MSG msg{};
    // GetMessageW returns -1 on error, and the > 0 test ends the loop on it as on WM_QUIT.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (TranslateAcceleratorW(window, accelerators, &msg) == 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return static_cast<int>(msg.wParam);
}

}  // namespace kqupdate
