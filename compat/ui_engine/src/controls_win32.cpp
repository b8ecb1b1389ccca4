// The controls on Windows: the system's own, children of the host window in
// the dialog font, with Tab and Enter through IsDialogMessageW (a message
// hook on the loader's thread, since the program owns the message loop), and
// the tray menu through TrackPopupMenu. The engine's handles are kqwin32's
// types; the system's calls take their own, so every crossing is a cast.
#if defined(_WIN32)

#include <map>

#include "controls.h"
#include "kqui_controls.h"
#include "kqwin32/text.h"
// After the kqwin32 headers, as it asks.
#include "system.h"

namespace kqui {

namespace {

using kqsys::cast;

sys::HHOOK g_keys_hook = nullptr;

// Drivers in another process find windows by this property (an atom of the
// skin's name); documented in the README.
const wchar_t kNameProperty[] = L"KQUI.Name";

sys::HANDLE as_handle(sys::ATOM atom) {
    return reinterpret_cast<sys::HANDLE>(static_cast<sys::ULONG_PTR>(atom));
}

sys::BOOL CALLBACK unname_one(sys::HWND hwnd, sys::LPARAM) {
    auto atom = static_cast<sys::ATOM>(
        reinterpret_cast<sys::ULONG_PTR>(sys::RemovePropW(hwnd, kNameProperty)));
    if (atom != 0) {
        sys::GlobalDeleteAtom(atom);
    }
    return TRUE;
}

sys::HWND sh(HWND hwnd) {
    return cast<sys::HWND>(hwnd);
}

// Tab, Shift+Tab and Enter for the host windows holding controls; a message
// IsDialogMessageW used becomes WM_NULL.
sys::LRESULT CALLBACK keys_hook(int code, sys::WPARAM wparam, sys::LPARAM lparam) {
    auto *msg = reinterpret_cast<sys::MSG *>(lparam);
    if (code == HC_ACTION && wparam == PM_REMOVE && msg->message >= WM_KEYFIRST &&
        msg->message <= WM_KEYLAST) {
        sys::HWND top = sys::GetAncestor(msg->hwnd, GA_ROOT);
        for (auto &host : engine().host_shells) {
            if (host->hwnd != nullptr && sh(host->hwnd) == top && sys::IsDialogMessageW(top, msg)) {
                msg->message = WM_NULL;
                break;
            }
        }
    }
    return sys::CallNextHookEx(g_keys_hook, code, wparam, lparam);
}

sys::HFONT font_for(const ControlFont &font) {
    static std::map<std::pair<std::string, int>, sys::HFONT> made;
    if (font.face.empty() && font.size == 0) {
        sys::NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        static sys::HFONT dialog =
            sys::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)
                ? sys::CreateFontIndirectW(&metrics.lfMessageFont)
                : static_cast<sys::HFONT>(sys::GetStockObject(DEFAULT_GUI_FONT));
        return dialog;
    }
    auto key = std::make_pair(font.face, font.size);
    auto it = made.find(key);
    if (it != made.end()) {
        return it->second;
    }
    sys::HDC screen = sys::GetDC(nullptr);
    int height =
        -sys::MulDiv(font.size > 0 ? font.size : 9, sys::GetDeviceCaps(screen, LOGPIXELSY), 72);
    sys::ReleaseDC(nullptr, screen);
    std::u16string face = compat::to_utf16(font.face.empty() ? "Segoe UI" : font.face);
    sys::HFONT made_font = sys::CreateFontW(
        height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, kqsys::w(face.c_str()));
    made[key] = made_font;
    return made_font;
}

}  // namespace

namespace platform {

bool prepare_classes() {
    static bool ready = [] {
        sys::INITCOMMONCONTROLSEX common{sizeof(sys::INITCOMMONCONTROLSEX),
                                         ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        if (!sys::InitCommonControlsEx(&common)) {
            return false;
        }
        g_keys_hook =
            sys::SetWindowsHookExW(WH_GETMESSAGE, keys_hook, nullptr, sys::GetCurrentThreadId());
        return g_keys_hook != nullptr;
    }();
    return ready;
}

HWND create_control(HWND host, ControlKind kind, int command_id, const std::u16string &text,
                    const ControlPlace &place, const ControlFont &font, bool is_default) {
    sys::HWND hwnd = sys::CreateWindowExW(
        kind == ControlKind::edit || kind == ControlKind::password ? WS_EX_CLIENTEDGE : 0,
        kqsys::w(class_name(kind)), kqsys::w(text.c_str()),
        style(kind) | (is_default ? BS_DEFPUSHBUTTON : 0), place.x, place.y, place.width,
        place.height, sh(host), reinterpret_cast<sys::HMENU>(static_cast<sys::INT_PTR>(command_id)),
        sys::GetModuleHandleW(nullptr), nullptr);
    if (hwnd != nullptr) {
        sys::SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<sys::WPARAM>(font_for(font)), TRUE);
        // Dialog navigation needs the host to act as a dialog's parent.
        sys::SetWindowLongW(sh(host), GWL_EXSTYLE,
                            sys::GetWindowLongW(sh(host), GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
    }
    return cast<HWND>(hwnd);
}

void set_enabled(HWND control, bool enabled) {
    sys::EnableWindow(sh(control), enabled ? TRUE : FALSE);
}

bool is_enabled(HWND control) {
    return sys::IsWindowEnabled(sh(control)) != FALSE;
}

void set_visible(HWND control, bool visible) {
    sys::ShowWindow(sh(control), visible ? SW_SHOW : SW_HIDE);
}

bool is_visible(HWND control) {
    return (sys::GetWindowLongW(sh(control), GWL_STYLE) & WS_VISIBLE) != 0;
}

HWND focused_child(HWND host) {
    sys::HWND focus = sys::GetFocus();
    return focus != nullptr && sys::IsChild(sh(host), focus) ? cast<HWND>(focus) : nullptr;
}

bool popup_menu(HWND owner, const std::string &id, const std::vector<MenuItem> &items, int x,
                int y) {
    sys::HMENU menu = sys::CreatePopupMenu();
    if (menu == nullptr) {
        return false;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        std::u16string text = compat::to_utf16(items[i].text);
        sys::AppendMenuW(menu, MF_STRING, i + 1, kqsys::w(text.c_str()));
    }
    // Without the foreground the menu would not close on a click elsewhere.
    sys::SetForegroundWindow(sh(owner));
    int chosen = sys::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0,
                                     sh(owner), nullptr);
    sys::PostMessageW(sh(owner), WM_NULL, 0, 0);
    sys::DestroyMenu(menu);
    if (chosen > 0) {
        menu_chosen(id, static_cast<size_t>(chosen - 1));
    }
    return true;
}

HWND menu_item(const std::string &, const std::string &) {
    return nullptr;  // the system's menu has no item windows
}

void name_window(HWND hwnd, const std::string &name) {
    std::u16string wide = compat::to_utf16(name);
    sys::ATOM atom = sys::GlobalAddAtomW(kqsys::w(wide.c_str()));
    if (atom != 0 && !sys::SetPropW(sh(hwnd), kNameProperty, as_handle(atom))) {
        sys::GlobalDeleteAtom(atom);
    }
}

void unname_windows(HWND host) {
    sys::EnumChildWindows(sh(host), unname_one, 0);
    unname_one(sh(host), 0);
}

}  // namespace platform

}  // namespace kqui

#endif  // _WIN32
