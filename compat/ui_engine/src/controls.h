// Controls on host windows: the records the Lua side keeps, and the calls
// each platform file (controls_posix.cpp, controls_win32.cpp) provides. Text,
// values and events go through the system's messages on both platforms;
// only creation, enabled and shown state, focus and menus differ.
#pragma once

#include <string>
#include <vector>

#include "engine.h"

namespace kqui {

enum class ControlKind { label, edit, password, button, checkbox, progress, text, list };

struct ControlPlace {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct ControlFont {
    std::string face;  // empty: the dialog font
    int size = 0;      // points; 0: the dialog font's
};

struct Control {
    HostWindow *host = nullptr;
    std::string id;
    ControlKind kind = ControlKind::label;
    int command_id = 0;  // the child window id in WM_COMMAND
    HWND hwnd = nullptr;
    bool is_default = false;  // the button Enter presses
};

struct MenuItem {
    std::string id;
    std::string text;
};

// ---- the Lua side (controls_lua.cpp)
void open_controls(lua_State *L);
// window:add_control{...} and window:get_control(id).
int add_control(lua_State *L);
int get_control(lua_State *L);
// kqlrt.show_menu{...}.
int show_menu(lua_State *L);
// A host's WM_COMMAND; true when it named one of its controls.
bool control_command(HostWindow *host, WPARAM wparam, LPARAM lparam);
// The host is gone: its controls' handles are dropped.
void forget_controls(HostWindow *host);
// Item index of menu menu_id was chosen (platforms call it).
void menu_chosen(const std::string &menu_id, size_t item);

// The system's class and style bits of a kind, the same on every platform.
const char16_t *class_name(ControlKind kind);
DWORD style(ControlKind kind);

// ---- the platform (controls_posix.cpp or controls_win32.cpp)
namespace platform {

// The control classes are ready; false when they cannot be had.
bool prepare_classes();
// A visible child of host with the dialog font, or the given one.
HWND create_control(HWND host, ControlKind kind, int command_id, const std::u16string &text,
                    const ControlPlace &place, const ControlFont &font, bool is_default);
void set_enabled(HWND control, bool enabled);
bool is_enabled(HWND control);
void set_visible(HWND control, bool visible);
bool is_visible(HWND control);
// The control of host that has the keyboard focus, or null.
HWND focused_child(HWND host);
// Shows items at (x, y) for owner; the choice comes through menu_chosen,
// now (a modal system menu) or later (a driver's click).
bool popup_menu(HWND owner, const std::string &id, const std::vector<MenuItem> &items, int x,
                int y);
// The item controls of the open menu id (drivers' lookup), or null.
HWND menu_item(const std::string &id, const std::string &item_id);
// Gives a window its skin name for drivers in another process (window
// property "KQUI.Name", a global atom); unname_windows drops the names of a
// host and its children before they go, so no atom outlives its window.
void name_window(HWND hwnd, const std::string &name);
void unname_windows(HWND host);

}  // namespace platform

}  // namespace kqui
