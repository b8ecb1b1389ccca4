// What kqdrive sees of another program's windows: top-level windows and
// their controls by the skin's names (the "KQUI.Name" property, a global
// atom), read and driven with the system's messages.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kqdrive {

struct Control {
    HWND hwnd = nullptr;
    std::string name;  // the skin's id, "" when it has none
    std::string window_class;
    std::string text;
    bool enabled = false;
    bool visible = false;
    int value = -1;  // check box, progress bar, list: as the skin reads it; -1 else
};

std::string utf8(const std::wstring &text);
std::wstring wide(const std::string &text);

// The skin's name of a window, "" when it carries none.
std::string skin_name(HWND hwnd);

// The first shown top-level window whose skin name or title is `which`.
HWND find_window(const std::string &which);

// Every child control of host, in creation order, with its state now.
std::vector<Control> controls(HWND host);

// The control of host named `name`; false when there is none.
bool find_control(HWND host, const std::string &name, Control *out);

// The window's text through WM_GETTEXT (bounded when the owner hangs).
std::string window_text(HWND hwnd);

}  // namespace kqdrive
