/*
 * Finds another program's shown top-level windows by the skin's name or title, and reads their
 * child controls through bounded window messages. Each control gives its name, class, text,
 * enabled and shown state and a value that depends on its class. ask is the one path for messages
 * sent to the other process; a message that fails or runs out of time comes back as -1. utf8 and
 * wide convert between the system's UTF-16 text and the UTF-8 strings used everywhere else.
 */
#include "drive_windows.h"

#include <commctrl.h>

namespace kqdrive {

namespace {

// A message to another process's window: its owner may be busy or in a
// modal loop, so the wait is bounded.
constexpr UINT kMessageLimitMs = 1000;

LRESULT ask(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    DWORD_PTR result = 0;
    // SMTO_ABORTIFHUNG returns at once when the system already counts the owner as hung; otherwise
    // the wait ends after kMessageLimitMs.
    if (!SendMessageTimeoutW(hwnd, message, w, l, SMTO_ABORTIFHUNG, kMessageLimitMs, &result)) {
        return -1;
    }
    return static_cast<LRESULT>(result);
}

std::string class_of(HWND hwnd) {
    wchar_t name[64] = {};
    // A longer class name is cut to 63 characters, which still holds the class names value_of
    // compares.
    GetClassNameW(hwnd, name, 64);
    return utf8(name);
}

struct Search {
    std::string which;
    HWND found = nullptr;
};

BOOL CALLBACK match_top(HWND hwnd, LPARAM param) {
    Search *search = reinterpret_cast<Search *>(param);
    if (!IsWindowVisible(hwnd)) {
        return TRUE;
    }
    wchar_t title[256] = {};
    GetWindowTextW(hwnd, title, 256);
    if (skin_name(hwnd) == search->which || utf8(title) == search->which) {
        search->found = hwnd;
        // Returning FALSE ends EnumWindows at the first match, so the earliest window in the
        // system's order wins.
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK collect(HWND hwnd, LPARAM param) {
    reinterpret_cast<std::vector<HWND> *>(param)->push_back(hwnd);
    return TRUE;
}

int value_of(HWND hwnd, const std::string &window_class) {
    if (window_class == "Button") {
        const LONG style = GetWindowLongW(hwnd, GWL_STYLE) & BS_TYPEMASK;
        if (style == BS_AUTOCHECKBOX || style == BS_CHECKBOX) {
            return static_cast<int>(ask(hwnd, BM_GETCHECK, 0, 0));
        }
        return -1;
    }
    if (window_class == "msctls_progress32") {
        return static_cast<int>(ask(hwnd, PBM_GETPOS, 0, 0));
    }
    if (window_class == "ListBox") {
        // LB_GETCURSEL counts from 0 and gives LB_ERR (-1) when nothing is selected, so the first
        // item reads 1 and no selection reads 0.
        return static_cast<int>(ask(hwnd, LB_GETCURSEL, 0, 0)) + 1;
    }
    return -1;
}

}  // namespace

std::string utf8(const std::wstring &text) {
    if (text.empty()) {
        return {};
    }
    // This first pass has no buffer and only measures the UTF-8 size. The explicit length keeps a
    // terminating null out of both the count and the result.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string &text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string skin_name(HWND hwnd) {
    // The atom is carried in the low 16 bits of the property's handle value; 0 means the window
    // has no such property.
    const ATOM atom = static_cast<ATOM>(reinterpret_cast<UINT_PTR>(GetPropW(hwnd, L"KQUI.Name")));
    if (atom == 0) {
        return {};
    }
    wchar_t name[256] = {};
    const UINT length = GlobalGetAtomNameW(atom, name, 256);
    return utf8(std::wstring(name, length));
}

HWND find_window(const std::string &which) {
    Search search{which, nullptr};
    EnumWindows(match_top, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string window_text(HWND hwnd) {
    const LRESULT length = ask(hwnd, WM_GETTEXTLENGTH, 0, 0);
    if (length < 0) {
        // Its thread is busy (a program that works on the thread of its
        // window): the text the system keeps for the window, read without
        // a message.
        wchar_t kept[1024] = {};
        const int got = InternalGetWindowText(hwnd, kept, 1024);
        return utf8(std::wstring(kept, got > 0 ? static_cast<size_t>(got) : 0));
    }
    if (length == 0) {
        return {};
    }
    // The buffer is one longer than the length, for the terminator WM_GETTEXT writes. For example
    // "OK" gives a buffer of 3 and got 2, so the resize drops the null.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const LRESULT got = ask(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return utf8(text);
}

std::vector<Control> controls(HWND host) {
    std::vector<HWND> children;
    // Handles are gathered first and queried afterwards, so no message goes to the other process
    // from inside the enumeration callback. EnumChildWindows also visits children of children.
    EnumChildWindows(host, collect, reinterpret_cast<LPARAM>(&children));
    std::vector<Control> out;
    for (HWND hwnd : children) {
        Control c;
        c.hwnd = hwnd;
        c.name = skin_name(hwnd);
        c.window_class = class_of(hwnd);
        c.text = window_text(hwnd);
        c.enabled = IsWindowEnabled(hwnd) != FALSE;
        c.visible = IsWindowVisible(hwnd) != FALSE;
        c.value = value_of(hwnd, c.window_class);
        out.push_back(c);
    }
    return out;
}

bool find_control(HWND host, const std::string &name, Control *out) {
    for (const Control &c : controls(host)) {
        if (c.name == name) {
            *out = c;
            return true;
        }
    }
    return false;
}

}  // namespace kqdrive
