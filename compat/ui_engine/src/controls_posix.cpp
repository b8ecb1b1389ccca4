// The controls where the system has none: compat windows of the system's
// classes ("STATIC", "EDIT", "BUTTON", "msctls_progress32", "LISTBOX") that
// answer the system's messages, so a driver works them as it would on
// Windows: WM_SETTEXT/WM_GETTEXT, BM_CLICK, WM_CHAR (typing; Enter tells the
// parent IDOK), the check, progress and list messages. They notify their
// parent with WM_COMMAND as the system's do. A menu is a top-level "#32768"
// window whose items are buttons. Nothing is drawn.
#if !defined(_WIN32)

#include <map>
#include <memory>

#include "controls.h"
#include "kqui_controls.h"
#include "kqwin32/text.h"

namespace kqui {

namespace {

// Selects which messages a control answers: text and enable work for every family, while typing,
// click, check, progress and list messages each need their own family.
enum class Family { label, edit, button, progress, list };

// One per control window, made at WM_NCCREATE, kept in GWLP_USERDATA and deleted at WM_NCDESTROY.
// check is only ever 0 or 1; selected is -1 for no selection.
struct Record {
    Family family = Family::label;
    HWND parent = nullptr;
    WORD command_id = 0;
    DWORD style = 0;
    std::u16string text;
    bool enabled = true;
    bool visible = true;
    int check = 0;
    // A progress bar starts at 0 in 0..100 until PBM_SETRANGE32 and PBM_SETPOS change it.
    int low = 0, high = 100, position = 0;
    std::vector<std::u16string> items;
    int selected = -1;
};

// item_ids and item_windows are parallel: entry i in each is item i, whose button has command id i
// + 1.
struct Menu {
    HWND hwnd = nullptr;
    std::vector<std::string> item_ids;
    std::vector<HWND> item_windows;
};

const char16_t kMenuClass[] = u"#32768";

struct ClassName {
    const char16_t *name;
    Family family;
};
// Serves both registration and the family lookup at WM_NCCREATE, so adding a class here makes it a
// control of that family.
const ClassName kClasses[] = {
    {u"STATIC", Family::label},  {u"EDIT", Family::edit},
    {u"BUTTON", Family::button}, {u"msctls_progress32", Family::progress},
    {u"LISTBOX", Family::list},
};

// Open menus by id; menu_proc erases an entry when its window gets WM_NCDESTROY.
std::map<std::string, Menu> &menus() {
    static std::map<std::string, Menu> open;
    return open;
}

// Null when no record is stored, as after WM_NCDESTROY clears it; callers must check.
Record *record_of(HWND hwnd) {
    return reinterpret_cast<Record *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// The parent gets LOWORD(wParam) = the control's id and HIWORD(wParam) = code. A control without a
// parent notifies no one.
void notify(HWND hwnd, const Record &r, WORD code) {
    if (r.parent != nullptr) {
        SendMessageW(r.parent, WM_COMMAND, MAKEWPARAM(r.command_id, code),
                     reinterpret_cast<LPARAM>(hwnd));
    }
}

// capacity counts char16_t units including the NUL, and the result excludes it. Example: "hello"
// with capacity 4 copies "hel", writes NUL at out[3] and returns 3. A null buffer or zero capacity
// writes nothing and returns 0.
LRESULT copy_out(const std::u16string &text, WPARAM capacity, LPARAM buffer) {
    auto *out = reinterpret_cast<char16_t *>(buffer);
    if (out == nullptr || capacity == 0) {
        return 0;
    }
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    text.copy(out, n);
    out[n] = u'\0';
    return static_cast<LRESULT>(n);
}

bool typing_allowed(const Record &r) {
    return r.family == Family::edit && r.enabled && (r.style & ES_READONLY) == 0;
}

// A typed character: Enter goes to the parent, Backspace removes one unit,
// control characters are dropped.
void type_char(HWND hwnd, Record &r, WPARAM ch) {
    // A disabled control also ignores Enter.
    if (!r.enabled) {
        return;
    }
    // Enter is checked before typing_allowed, so a single-line label, button or read-only edit
    // also sends IDOK to its parent. A multi-line edit falls through and drops 0x0D as a control
    // character.
    if (ch == VK_RETURN && (r.style & ES_MULTILINE) == 0) {
        if (r.parent != nullptr) {
            SendMessageW(r.parent, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(hwnd));
        }
        return;
    }
    if (!typing_allowed(r)) {
        return;
    }
    // Removes one UTF-16 unit, so a character outside the BMP takes two presses. On empty text
    // nothing changes and no EN_CHANGE is sent.
    if (ch == 0x08) {
        if (r.text.empty()) {
            return;
        }
        r.text.pop_back();
    } else if (ch >= 0x20 && ch <= 0xFFFF) {
        r.text.push_back(static_cast<char16_t>(ch));
    } else {
        return;
    }
    // Reached only when the text actually changed.
    notify(hwnd, r, EN_CHANGE);
}

LRESULT list_message(Record &r, UINT msg, WPARAM wparam, LPARAM lparam) {
    // wparam is read as an int, so (WPARAM)-1 becomes -1 and counts as invalid. valid is computed
    // for every message but used only by those taking an index.
    auto index = static_cast<LRESULT>(static_cast<int>(wparam));
    bool valid = index >= 0 && static_cast<size_t>(index) < r.items.size();
    switch (msg) {
        case LB_ADDSTRING:
            r.items.emplace_back(lparam != 0 ? reinterpret_cast<const char16_t *>(lparam) : u"");
            // The new item's index: the first add returns 0.
            return static_cast<LRESULT>(r.items.size() - 1);
        case LB_RESETCONTENT:
            r.items.clear();
            r.selected = -1;
            return 0;
        case LB_SETCURSEL:
            // An invalid index, -1 included, clears the selection and returns LB_ERR.
            r.selected = valid ? static_cast<int>(index) : -1;
            return valid ? index : LB_ERR;
        case LB_GETCURSEL:
            return r.selected;
        case LB_GETCOUNT:
            return static_cast<LRESULT>(r.items.size());
        case LB_GETTEXTLEN:
            return valid ? static_cast<LRESULT>(r.items[static_cast<size_t>(index)].size())
                         : LB_ERR;
        default:  // LB_GETTEXT: the caller's buffer holds the item and a NUL
            // The unbounded capacity makes copy_out copy the whole item, never a truncated one.
            // Every message that is not one of the cases above lands here, so only LB_GETTEXT may
            // be routed to this function.
            return valid ? copy_out(r.items[static_cast<size_t>(index)], ~WPARAM{0}, lparam)
                         : LB_ERR;
    }
}

LRESULT CALLBACK control_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // The record is built from the CREATESTRUCTW: the family from the class name, the id from
    // hMenu, and the initial text, visibility and enabled state from lpszName and the style bits.
    if (msg == WM_NCCREATE) {
        auto *cs = reinterpret_cast<CREATESTRUCTW *>(lparam);
        auto r = std::make_unique<Record>();
        for (const ClassName &c : kClasses) {
            // A class missing from kClasses keeps the label family.
            if (compat::u16icmp(c.name, cs->lpszClass) == 0) {
                r->family = c.family;
            }
        }
        r->parent = cs->hwndParent;
        // create_control passes the command id through hMenu; only its low 16 bits are kept.
        r->command_id = static_cast<WORD>(reinterpret_cast<uintptr_t>(cs->hMenu));
        r->style = static_cast<DWORD>(cs->style);
        r->text = cs->lpszName != nullptr ? cs->lpszName : u"";
        r->visible = (r->style & WS_VISIBLE) != 0;
        r->enabled = (r->style & WS_DISABLED) == 0;
        // The window now owns the record until WM_NCDESTROY.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(r.release()));
        return TRUE;
    }
    Record *r = record_of(hwnd);
    // Messages arriving while no record is stored get default handling.
    if (r == nullptr) {
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
    switch (msg) {
        case WM_NCDESTROY:
            // Cleared before delete, so any later message finds null rather than freed memory.
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            delete r;
            return 0;
        case WM_SETTEXT:
            r->text = lparam != 0 ? reinterpret_cast<const char16_t *>(lparam) : u"";
            // Only a single-line edit reports EN_CHANGE when its text is set; labels, buttons and
            // multi-line edits stay silent.
            if (r->family == Family::edit && (r->style & ES_MULTILINE) == 0) {
                notify(hwnd, *r, EN_CHANGE);
            }
            return TRUE;
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(r->text.size());
        case WM_GETTEXT:
            return copy_out(r->text, wparam, lparam);
        case WM_ENABLE:
            // set_enabled reaches the record through this message.
            r->enabled = wparam != 0;
            return 0;
        case WM_CHAR:
            type_char(hwnd, *r, wparam);
            return 0;
        case EM_SETREADONLY:
            // Flips only ES_READONLY in the stored style, which typing_allowed reads.
            r->style = wparam != 0 ? (r->style | ES_READONLY) : (r->style & ~ES_READONLY);
            return TRUE;
        case BM_CLICK:
            if (r->family == Family::button && r->enabled) {
                // The low four bits hold the button type. Only an auto checkbox toggles; every
                // enabled button notifies BN_CLICKED.
                if ((r->style & 0xF) == BS_AUTOCHECKBOX) {
                    r->check = r->check == 0 ? 1 : 0;
                }
                notify(hwnd, *r, BN_CLICKED);
            }
            return 0;
        case BM_GETCHECK:
            return r->check;
        case BM_SETCHECK:
            // Any value other than BST_CHECKED unchecks. No notification is sent, and any family
            // accepts it.
            r->check = wparam == BST_CHECKED ? 1 : 0;
            return 0;
        case PBM_SETRANGE32:
            // The range is stored unchecked, and position is not re-clamped until the next
            // PBM_SETPOS.
            r->low = static_cast<int>(wparam);
            r->high = static_cast<int>(lparam);
            return 0;
        case PBM_SETPOS: {
            int previous = r->position;
            int pos = static_cast<int>(wparam);
            // Clamps to low..high and returns the old position. Example: in 0..100, setting 150
            // stores 100.
            r->position = pos < r->low ? r->low : pos > r->high ? r->high : pos;
            return previous;
        }
        case PBM_GETPOS:
            return r->position;
        case LB_ADDSTRING:
        case LB_RESETCONTENT:
        case LB_SETCURSEL:
        case LB_GETCURSEL:
        case LB_GETTEXT:
        case LB_GETTEXTLEN:
        case LB_GETCOUNT:
            // A non-list control answers LB_ERR to every list message.
            return r->family == Family::list ? list_message(*r, msg, wparam, lparam) : LB_ERR;
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

// A chosen item closes the menu, then tells the engine.
LRESULT CALLBACK menu_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Item buttons are children of the menu window, so a click reaches it as WM_COMMAND with the
    // item's id i + 1.
    if (msg == WM_COMMAND && HIWORD(wparam) == BN_CLICKED) {
        for (auto &[id, menu] : menus()) {
            if (menu.hwnd == hwnd) {
                // Copied because DestroyWindow's WM_NCDESTROY erases the map entry that id refers
                // to; the loop returns right after for the same reason.
                std::string menu_id = id;
                size_t item = LOWORD(wparam) - 1u;
                DestroyWindow(hwnd);
                menu_chosen(menu_id, item);
                return 0;
            }
        }
        return 0;
    }
    // Drops the menu's entry so menus() never holds a destroyed window; the loop breaks because
    // erase invalidates it.
    if (msg == WM_NCDESTROY) {
        for (auto it = menus().begin(); it != menus().end(); ++it) {
            if (it->second.hwnd == hwnd) {
                menus().erase(it);
                break;
            }
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

namespace platform {

bool prepare_classes() {
    // Runs once per process, and its result is cached, so a failed registration is never retried.
    // A failure stops before the menu class is registered.
    static bool ready = [] {
        for (const ClassName &c : kClasses) {
            WNDCLASSW wc{};
            wc.lpfnWndProc = control_proc;
            wc.lpszClassName = c.name;
            if (RegisterClassW(&wc) == 0) {
                return false;
            }
        }
        WNDCLASSW menu{};
        menu.lpfnWndProc = menu_proc;
        menu.lpszClassName = kMenuClass;
        return RegisterClassW(&menu) != 0;
    }();
    return ready;
}

HWND create_control(HWND host, ControlKind kind, int command_id, const std::u16string &text,
                    const ControlPlace &place, const ControlFont &, bool is_default) {
    // The font only changes how text is drawn, and nothing is drawn here.
    DWORD bits = style(kind) | (is_default ? BS_DEFPUSHBUTTON : 0);
    // The window's hMenu carries command_id, which control_proc reads back as the control's id.
    return CreateWindowExW(
        0, class_name(kind), text.c_str(), bits, place.x, place.y, place.width, place.height, host,
        reinterpret_cast<HMENU>(static_cast<uintptr_t>(command_id)), nullptr, nullptr);
}

void set_enabled(HWND control, bool enabled) {
    // Sent rather than set directly, so control_proc updates the record.
    SendMessageW(control, WM_ENABLE, enabled ? 1 : 0, 0);
}

bool is_enabled(HWND control) {
    Record *r = record_of(control);
    // A window without a record reads as disabled.
    return r != nullptr && r->enabled;
}

// Kept in the record only: the system's log of shown windows is about the
// programs' own windows, not every control of a page.
void set_visible(HWND control, bool visible) {
    if (Record *r = record_of(control)) {
        r->visible = visible;
    }
}

bool is_visible(HWND control) {
    Record *r = record_of(control);
    return r != nullptr && r->visible;
}

HWND focused_child(HWND) {
    return nullptr;  // keys reach the control a driver sends them to
}

// The owner handle is unused. An open menu with the same id is destroyed first, so only one window
// per id exists.
bool popup_menu(HWND, const std::string &id, const std::vector<MenuItem> &items, int x, int y) {
    if (!prepare_classes()) {
        return false;
    }
    auto old = menus().find(id);
    if (old != menus().end()) {
        DestroyWindow(old->second.hwnd);
    }
    std::u16string title = compat::to_utf16(id);
    HWND hwnd = CreateWindowExW(0, kMenuClass, title.c_str(), WS_POPUP | WS_VISIBLE, x, y, 0, 0,
                                nullptr, nullptr, nullptr, nullptr);
    if (hwnd == nullptr) {
        return false;
    }
    // The old entry was erased when its window got WM_NCDESTROY, so this makes a fresh Menu with
    // empty item lists.
    Menu &menu = menus()[id];
    menu.hwnd = hwnd;
    for (size_t i = 0; i < items.size(); ++i) {
        std::u16string text = compat::to_utf16(items[i].text);
        // Buttons stacked 20 units apart. A failed creation still records a null window, which
        // keeps the parallel vectors aligned.
        HWND item = CreateWindowExW(0, u"BUTTON", text.c_str(), WS_CHILD | WS_VISIBLE, 0,
                                    static_cast<int>(i) * 20, 0, 20, hwnd,
                                    reinterpret_cast<HMENU>(i + 1), nullptr, nullptr);
        menu.item_ids.push_back(items[i].id);
        menu.item_windows.push_back(item);
    }
    return true;
}

// Gives a driver the button to send BM_CLICK to. The first match wins; a closed menu or unknown
// item gives null.
HWND menu_item(const std::string &id, const std::string &item_id) {
    auto it = menus().find(id);
    if (it == menus().end()) {
        return nullptr;
    }
    for (size_t i = 0; i < it->second.item_ids.size(); ++i) {
        if (it->second.item_ids[i] == item_id) {
            return it->second.item_windows[i];
        }
    }
    return nullptr;
}

// compat's windows carry no properties; drivers here use KQUI_GetControl.
void name_window(HWND, const std::string &) {}

// name_window stores nothing, so there is nothing to remove.
void unname_windows(HWND) {}

}  // namespace platform

}  // namespace kqui

#endif  // !_WIN32
