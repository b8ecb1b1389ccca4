/*
 * Shows a tray icon through a hidden window and passes its clicks to the scripts. tray_object
 * builds the TrayObject and its zero-size window the first time any tray call needs it, using
 * g_instance for the window class and icon, so set_program_instance has to run first. The shell
 * sends kNotifyIconCallback to tray_proc, which hands it to the installed callback; CLuaNotifyIcon
 * turns left and right button-up into tray_script_event calls. When the shell sends the registered
 * TaskbarCreated message, the icon is added again.
 */
#include "tray.h"

#include <cassert>
#include <cstring>

#include "kqwin32/windows.h"
#include "script_object.h"

namespace client {

namespace {

constexpr UINT kNotifyIconCallback = WM_USER + 1;  // 1025
constexpr char16_t kTrayClass[] = u"MarvaneOrvant.NotifyIcon.WndClass";

class INotifyIconCallBack {
  public:
    virtual void OnNofityIconEvent(UINT message, WPARAM wParam, LPARAM lParam) = 0;

  protected:
    // A protected destructor keeps anyone from deleting an object through the interface pointer.
    ~INotifyIconCallBack() = default;
};

class CLuaNotifyIcon final : public INotifyIconCallBack {
  public:
    // The shell puts the mouse message in lParam. Only the two button-ups reach the script; the
    // right one carries the cursor in screen coordinates.
    void OnNofityIconEvent(UINT, WPARAM, LPARAM lParam) override {
        if (lParam == WM_LBUTTONUP) {
            tray_script_event("WM_LBUTTONUP", 0, 0);
        } else if (lParam == WM_RBUTTONUP) {
            POINT point{};
            GetCursorPos(&point);
            tray_script_event("WM_RBUTTONUP", point.x, point.y);
        }
    }
};

// added follows whether the icon is in the tray now. callback is borrowed (g_lua_icon) and is
// never deleted through this struct.
struct TrayObject {
    int added;
    NOTIFYICONDATAW data;
    INotifyIconCallBack *callback;
};

HINSTANCE g_instance = nullptr;
UINT g_taskbar_created = 0;
TrayObject *g_tray = nullptr;
// Made once and never deleted; reset_tray leaves it in place, so a later tray_make_callback reuses
// it.
CLuaNotifyIcon *g_lua_icon = nullptr;

LRESULT CALLBACK tray_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The nonzero test keeps message 0 (WM_NULL) from counting as a shell restart before the
    // message is registered.
    if (g_tray != nullptr && g_taskbar_created != 0 && message == g_taskbar_created) {
        // The shell came back: the icon is added whatever the flag said, and
        // the flag follows, so a later hide removes it.
        if (Shell_NotifyIconW(NIM_ADD, &g_tray->data)) {
            g_tray->added = 1;
        }
    }
    if (message == kNotifyIconCallback) {
        if (g_tray != nullptr && g_tray->callback != nullptr) {
            g_tray->callback->OnNofityIconEvent(kNotifyIconCallback, wparam, lparam);
        }
        // Handled here even when no callback is set, so the click never reaches DefWindowProcW.
        return 1;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

TrayObject *tray_object() {
    if (g_tray != nullptr) {
        return g_tray;
    }
    // Value-initialized: added is 0, the callback is null and the notify data starts zeroed.
    auto *tray = new TrayObject{};
    tray->data.cbSize = sizeof(NOTIFYICONDATAW);
    WNDCLASSW wc{};
    wc.lpfnWndProc = tray_proc;
    wc.hInstance = g_instance;
    wc.lpszClassName = kTrayClass;
    RegisterClassW(&wc);
    assert(tray->data.hWnd == nullptr);
    // The window has zero size and is never shown; it exists only to receive the shell's messages.
    tray->data.hWnd = CreateWindowExW(0, kTrayClass, nullptr, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                      nullptr, nullptr, g_instance, nullptr);
    tray->data.uID = 0;
    tray->data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray->data.uCallbackMessage = kNotifyIconCallback;
    tray->data.hIcon = LoadIconW(g_instance, MAKEINTRESOURCEW(102));
    const char16_t tip[] = u"VelmoraCustom";
    std::memcpy(tray->data.szTip, tip, sizeof tip);
    g_tray = tray;
    return tray;
}

}  // namespace

void set_program_instance(HINSTANCE instance) {
    g_instance = instance;
}

HINSTANCE program_instance_handle() {
    return g_instance;
}

void set_taskbar_created_message(UINT message) {
    g_taskbar_created = message;
}

UINT taskbar_created_message() {
    return g_taskbar_created;
}

void tray_show() {
    TrayObject *tray = tray_object();
    // added is set only when the shell accepts the icon, so a failed add is tried again on the
    // next show.
    if (!tray->added && Shell_NotifyIconW(NIM_ADD, &tray->data)) {
        tray->added = 1;
    }
}

void tray_hide() {
    TrayObject *tray = tray_object();
    if (tray->added) {
        tray->added = 0;
        Shell_NotifyIconW(NIM_DELETE, &tray->data);
    }
}

void tray_make_callback() {
    if (g_lua_icon == nullptr) {
        g_lua_icon = new CLuaNotifyIcon;
    }
    // May create the tray window as a side effect, without adding the icon.
    tray_object()->callback = g_lua_icon;
}

void tray_disarm() {
    if (g_tray != nullptr) {
        g_tray->callback = nullptr;
    }
}

void reset_tray() {
    // The windowing state of the old root is gone with it; the object is
    // made again on first use.
    delete g_tray;
    g_tray = nullptr;
}

HWND tray_window() {
    return g_tray != nullptr ? g_tray->data.hWnd : nullptr;
}

int tray_added() {
    return g_tray != nullptr ? g_tray->added : 0;
}

}  // namespace client
