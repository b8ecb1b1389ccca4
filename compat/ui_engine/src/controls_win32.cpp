// The controls on Windows: the system's own, children of the host window in
// the dialog font, with Tab and Enter through IsDialogMessageW (a message
// hook on the loader's thread, since the program owns the message loop), and
// the tray menu through TrackPopupMenu.
#if defined(_WIN32)

#include <map>

#include "controls.h"
#include "kqui_controls.h"
#include "kqwin32/text.h"

namespace kqui {

namespace {

HHOOK g_keys_hook = nullptr;

// Tab, Shift+Tab and Enter for the host windows holding controls; a message
// IsDialogMessageW used becomes WM_NULL.
LRESULT CALLBACK keys_hook(int code, WPARAM wparam, LPARAM lparam) {
    auto *msg = reinterpret_cast<MSG *>(lparam);
    if (code == HC_ACTION && wparam == PM_REMOVE && msg->message >= WM_KEYFIRST &&
        msg->message <= WM_KEYLAST) {
        HWND top = GetAncestor(msg->hwnd, GA_ROOT);
        for (auto &host : engine().host_shells) {
            if (host->hwnd != nullptr && host->hwnd == top && IsDialogMessageW(top, msg)) {
                msg->message = WM_NULL;
                break;
            }
        }
    }
    return CallNextHookEx(g_keys_hook, code, wparam, lparam);
}

HFONT font_for(const ControlFont &font) {
    static std::map<std::pair<std::string, int>, HFONT> made;
    if (font.face.empty() && font.size == 0) {
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        static HFONT dialog =
            SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)
                ? CreateFontIndirectW(&metrics.lfMessageFont)
                : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
        return dialog;
    }
    auto key = std::make_pair(font.face, font.size);
    auto it = made.find(key);
    if (it != made.end()) {
        return it->second;
    }
    HDC screen = GetDC(nullptr);
    int height = -MulDiv(font.size > 0 ? font.size : 9, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    std::u16string face = compat::to_utf16(font.face.empty() ? "Segoe UI" : font.face);
    HFONT made_font =
        CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                    OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                    DEFAULT_PITCH | FF_DONTCARE, reinterpret_cast<LPCWSTR>(face.c_str()));
    made[key] = made_font;
    return made_font;
}

}  // namespace

namespace platform {

bool prepare_classes() {
    static bool ready = [] {
        INITCOMMONCONTROLSEX common{sizeof(INITCOMMONCONTROLSEX),
                                    ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        if (!InitCommonControlsEx(&common)) {
            return false;
        }
        g_keys_hook = SetWindowsHookExW(WH_GETMESSAGE, keys_hook, nullptr, GetCurrentThreadId());
        return g_keys_hook != nullptr;
    }();
    return ready;
}

HWND create_control(HWND host, ControlKind kind, int command_id, const std::u16string &text,
                    const ControlPlace &place, const ControlFont &font, bool is_default) {
    HWND hwnd = CreateWindowExW(
        kind == ControlKind::edit || kind == ControlKind::password ? WS_EX_CLIENTEDGE : 0,
        reinterpret_cast<LPCWSTR>(class_name(kind)), reinterpret_cast<LPCWSTR>(text.c_str()),
        style(kind) | (is_default ? BS_DEFPUSHBUTTON : 0), place.x, place.y, place.width,
        place.height, host, reinterpret_cast<HMENU>(static_cast<INT_PTR>(command_id)),
        GetModuleHandleW(nullptr), nullptr);
    if (hwnd != nullptr) {
        SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_for(font)), TRUE);
        // Dialog navigation needs the host to act as a dialog's parent.
        SetWindowLongPtrW(host, GWL_EXSTYLE,
                          GetWindowLongPtrW(host, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
    }
    return hwnd;
}

void set_enabled(HWND control, bool enabled) {
    EnableWindow(control, enabled ? TRUE : FALSE);
}

bool is_enabled(HWND control) {
    return IsWindowEnabled(control) != FALSE;
}

void set_visible(HWND control, bool visible) {
    ShowWindow(control, visible ? SW_SHOW : SW_HIDE);
}

bool is_visible(HWND control) {
    return (GetWindowLongPtrW(control, GWL_STYLE) & WS_VISIBLE) != 0;
}

HWND focused_child(HWND host) {
    HWND focus = GetFocus();
    return focus != nullptr && IsChild(host, focus) ? focus : nullptr;
}

bool popup_menu(HWND owner, const std::string &id, const std::vector<MenuItem> &items, int x,
                int y) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        return false;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        std::u16string text = compat::to_utf16(items[i].text);
        AppendMenuW(menu, MF_STRING, i + 1, reinterpret_cast<LPCWSTR>(text.c_str()));
    }
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(owner);
    int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0,
                                owner, nullptr);
    PostMessageW(owner, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen > 0) {
        menu_chosen(id, static_cast<size_t>(chosen - 1));
    }
    return true;
}

HWND menu_item(const std::string &, const std::string &) {
    return nullptr;  // the system's menu has no item windows
}

}  // namespace platform

}  // namespace kqui

#endif  // _WIN32
