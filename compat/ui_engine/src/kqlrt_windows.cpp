// Host windows: real top-level windows on the loader's thread (compat's on
// Linux, where nothing is drawn; the system's on Windows), so FindWindowW
// (also from another process) finds them. Handlers and the script's object
// are kept in the registry by the window's shell, which lives for the whole
// process.
#include <cstdio>
#include <set>

#include "controls.h"
#include "engine.h"
#include "kqwin32/text.h"
#include "kqwin32/windowing.h"

namespace kqui {

namespace {

const char kClass[] = "kqlrt.host_window";
const int kColorDialogFace = 15;                 // COLOR_BTNFACE
const char kHandlers[] = "kqlrt.host_handlers";  // registry: shell -> {name = function}
const char kAnchors[] = "kqlrt.host_anchors";    // registry: shell -> userdata

std::set<std::u16string> &own_classes() {
    static std::set<std::u16string> classes;
    return classes;
}

void forget_scripts(HostWindow *host) {
    lua_State *L = engine().L;
    if (L != nullptr) {
        set_registry_entry(L, kHandlers, host, 0);
        set_registry_entry(L, kAnchors, host, 0);
    }
}

// Calls the handler name with args pushed by push_args; true when it exists,
// ran, and returned a truthy value.
bool call_handler(HostWindow *host, const char *name, lua_Integer arg, bool has_arg) {
    lua_State *L = engine().L;
    if (L == nullptr) {
        return false;
    }
    int top = lua_gettop(L);
    push_handler(L, kHandlers, host, name);
    bool handled = false;
    if (lua_isfunction(L, -1)) {
        if (has_arg) {
            lua_pushinteger(L, arg);
        }
        if (protected_call(L, has_arg ? 1 : 0, 1, "kqlrt.host_window") == 0) {
            handled = lua_toboolean(L, -1) != 0;
        }
    }
    lua_settop(L, top);
    return handled;
}

void show(HostWindow *host, bool visible) {
    if (host->hwnd != nullptr) {
        ShowWindow(host->hwnd, visible ? SW_SHOW : SW_HIDE);
        host->visible = visible;
    }
}

// Enter for drivers in another process, where a system may carry only
// registered messages across (as compat's windows do).
UINT enter_message() {
    static UINT id = RegisterWindowMessageW(u"KQUI.Enter");
    return id;
}

LRESULT CALLBACK host_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto *host = reinterpret_cast<HostWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (host == nullptr) {
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
    if (msg != 0 && msg == enter_message()) {
        control_command(host, IDOK, 0);
        return 0;
    }
    if (msg != 0 && msg == platform::focus_message()) {
        platform::focus_first(hwnd);
        return 0;
    }
    switch (msg) {
        case WM_SYSCOMMAND: {
            WPARAM code = wparam & 0xFFF0;
            if (!call_handler(host, "on_syscommand", static_cast<lua_Integer>(code), true) &&
                code == SC_RESTORE) {
                show(host, true);
            }
            return 0;
        }
        case WM_COMMAND:
            if (control_command(host, wparam, lparam)) {
                return 0;
            }
            return DefWindowProcW(hwnd, msg, wparam, lparam);
        case WM_CLOSE:
            if (!call_handler(host, "on_close", 0, false)) {
                DestroyWindow(hwnd);
            }
            return 0;
        case WM_DESTROY:
            // The children are still here; at WM_NCDESTROY they are gone.
            platform::unname_windows(hwnd);
            return 0;
        case WM_NCDESTROY:
            log_call("kqlrt.host_window.destroyed", {host->id});
            host->hwnd = nullptr;
            host->visible = false;
            forget_controls(host);
            forget_scripts(host);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

bool ensure_class(const std::u16string &name) {
    if (own_classes().count(name) != 0) {
        return true;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = host_proc;
    // The system's dialog face behind the controls, and the arrow cursor.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(kColorDialogFace + 1));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = name.c_str();
    if (RegisterClassW(&wc) == 0) {
        return false;  // a class of that name with another procedure
    }
    own_classes().insert(name);
    return true;
}

HostWindow *check_host(lua_State *L) {
    return check_host_window(L);
}

HWND live_hwnd(lua_State *L) {
    HostWindow *host = check_host(L);
    if (host->hwnd == nullptr) {
        luaL_error(L, "host window %s is destroyed", host->id.c_str());
    }
    return host->hwnd;
}

int get_handle(lua_State *L) {
    lua_pushlightuserdata(L, check_host(L)->hwnd);
    return 1;
}

int get_id(lua_State *L) {
    lua_pushstring(L, check_host(L)->id.c_str());
    return 1;
}

bool retitle(HostWindow *host, const char *title) {
    std::u16string wide = compat::to_utf16(title);
    if (!SetWindowTextW(host->hwnd, wide.c_str())) {
        return false;
    }
    host->title = title;
    return true;
}

int set_title(lua_State *L) {
    live_hwnd(L);
    HostWindow *host = check_host(L);
    lua_pushboolean(L, retitle(host, luaL_checkstring(L, 2)));
    return 1;
}

// The title is kept in the shell: no C++ object lives while Lua may raise.
int get_title(lua_State *L) {
    live_hwnd(L);
    lua_pushstring(L, check_host(L)->title.c_str());
    return 1;
}

int show_window(lua_State *L) {
    live_hwnd(L);
    show(check_host(L), true);
    return 0;
}

int hide_window(lua_State *L) {
    live_hwnd(L);
    show(check_host(L), false);
    return 0;
}

int is_visible(lua_State *L) {
    HostWindow *host = check_host(L);
    lua_pushboolean(L, host->hwnd != nullptr && host->visible);
    return 1;
}

int destroy(lua_State *L) {
    HostWindow *host = check_host(L);
    lua_pushboolean(L, host->hwnd != nullptr && DestroyWindow(host->hwnd));
    return 1;
}

bool is_handler_name(const char *key) {
    return std::string_view(key) == "on_syscommand" || std::string_view(key) == "on_close";
}

// window.name: a method, else a handler.
int index_window(lua_State *L) {
    HostWindow *host = check_host(L);
    const char *key = luaL_checkstring(L, 2);
    luaL_getmetatable(L, kClass);
    lua_getfield(L, -1, "methods");
    lua_getfield(L, -1, key);
    if (!lua_isnil(L, -1) || !is_handler_name(key)) {
        return 1;
    }
    push_handler(L, kHandlers, host, key);
    return 1;
}

// window.on_syscommand = f, window.on_close = f; nothing else is settable.
int newindex_window(lua_State *L) {
    HostWindow *host = check_host(L);
    const char *key = luaL_checkstring(L, 2);
    if (!is_handler_name(key)) {
        return luaL_error(L, "host window has no settable field %s", key);
    }
    if (!lua_isnil(L, 3)) {
        luaL_checktype(L, 3, LUA_TFUNCTION);
    }
    if (host->hwnd == nullptr) {
        return 0;
    }
    store_handler(L, kHandlers, host, key, 3);
    return 0;
}

// A text field of the argument table (raw, no metamethods): its value, the
// fallback when absent, nothing when it is not a text.
std::optional<std::string> table_text(lua_State *L, const char *key, const char *fallback) {
    lua_pushstring(L, key);
    lua_rawget(L, 1);
    std::optional<std::string> value;
    if (lua_isnil(L, -1)) {
        value = fallback;
    } else if (lua_type(L, -1) == LUA_TSTRING) {
        value = lua_tostring(L, -1);
    }
    lua_pop(L, 1);
    return value;
}

// An integer field of the argument table: the fallback when absent, nothing
// when it is not a whole number in range.
std::optional<int> table_integer(lua_State *L, const char *key, int fallback) {
    lua_pushstring(L, key);
    lua_rawget(L, 1);
    std::optional<int> value;
    if (lua_isnil(L, -1)) {
        value = fallback;
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
        lua_Number n = lua_tonumber(L, -1);
        if (n == static_cast<int>(n) && n >= -100000 && n <= 100000) {
            value = static_cast<int>(n);
        }
    }
    lua_pop(L, 1);
    return value;
}

// Makes the window and pushes its object; false with error filled. Kept apart
// from the Lua function because raising unwinds with longjmp, past C++
// destructors.
bool make_host_window(lua_State *L, char *error, size_t error_size) {
    Engine &e = engine();
    std::optional<std::string> id = table_text(L, "id", "");
    lua_pushstring(L, "id");
    lua_rawget(L, 1);
    bool has_id = lua_type(L, -1) == LUA_TSTRING;
    lua_pop(L, 1);
    std::optional<std::string> title = table_text(L, "title", "");
    std::optional<std::string> class_text = table_text(L, "class", "KQHostWnd");
    if (!has_id || !id || !title || !class_text || class_text->empty()) {
        std::snprintf(error, error_size, "host window needs a text id; title and class are texts");
        return false;
    }
    std::optional<int> x = table_integer(L, "x", 0);
    std::optional<int> y = table_integer(L, "y", 0);
    std::optional<int> width = table_integer(L, "width", 0);
    std::optional<int> height = table_integer(L, "height", 0);
    if (!x || !y || !width || !height || *width < 0 || *height < 0) {
        std::snprintf(error, error_size, "host window place and size are whole numbers");
        return false;
    }
    lua_pushstring(L, "visible");
    lua_rawget(L, 1);
    bool visible = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    auto known = e.host_ids.find(*id);
    if (known != e.host_ids.end() && known->second->hwnd != nullptr) {
        std::snprintf(error, error_size, "host window id %s is in use", id->c_str());
        return false;
    }
    std::u16string class_name = compat::to_utf16(*class_text);
    if (!ensure_class(class_name)) {
        std::snprintf(error, error_size, "window class %s is not available", class_text->c_str());
        return false;
    }
    std::u16string wide_title = compat::to_utf16(*title);
    // A fixed frame: the skins place their controls at fixed points.
    HWND hwnd = CreateWindowExW(0, class_name.c_str(), wide_title.c_str(),
                                WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, *x, *y,
                                *width, *height, nullptr, nullptr, nullptr, nullptr);
    if (hwnd == nullptr) {
        std::snprintf(error, error_size, "host window %s could not be created", id->c_str());
        return false;
    }
    e.host_shells.push_back(std::make_unique<HostWindow>());
    HostWindow *host = e.host_shells.back().get();
    host->id = *id;
    host->title = *title;
    host->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
    platform::name_window(hwnd, *id);
    e.host_ids[*id] = host;
    log_call("kqlrt.create_host_window", {*id, *title, *class_text});
    if (visible) {
        show(host, true);
    }
    auto *block = static_cast<HostWindow **>(lua_newuserdata(L, sizeof(HostWindow *)));
    *block = host;
    luaL_getmetatable(L, kClass);
    lua_setmetatable(L, -2);
    set_registry_entry(L, kAnchors, host, -1);
    return true;
}

}  // namespace

HostWindow *check_host_window(lua_State *L) {
    return *static_cast<HostWindow **>(luaL_checkudata(L, 1, kClass));
}

int create_host_window(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    char error[300];
    if (!make_host_window(L, error, sizeof error)) {
        return luaL_error(L, "%s", error);
    }
    return 1;
}

void open_host_windows(lua_State *L) {
    static const luaL_Reg methods[] = {
        {"get_handle", get_handle},   {"get_id", get_id},        {"set_title", set_title},
        {"get_title", get_title},     {"show", show_window},     {"hide", hide_window},
        {"is_visible", is_visible},   {"destroy", destroy},      {"add_control", add_control},
        {"get_control", get_control}, {"popup_menu", show_menu}, {nullptr, nullptr},
    };
    open_controls(L);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kHandlers);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kAnchors);
    open_handle_class(L, kClass, methods, index_window, newindex_window);
}

void destroy_host_windows() {
    for (auto &host : engine().host_shells) {
        if (host->hwnd != nullptr) {
            DestroyWindow(host->hwnd);
        }
        host->hwnd = nullptr;
    }
}

void forget_host_ids() {
    engine().host_ids.clear();
}

void *loader_host_by_id(const char *id) {
    Engine &e = engine();
    HostWindow *host = nullptr;
    if (id != nullptr && on_engine_thread()) {
        auto it = e.host_ids.find(id);
        host = it != e.host_ids.end() ? it->second : nullptr;
    }
    log_call("DIDI_GetHostWndByID", {arg_text(id), arg_ptr(host)});
    return host;
}

HWND loader_host_handle(void *host) {
    Engine &e = engine();
    HWND hwnd = nullptr;
    for (auto &shell : e.host_shells) {
        if (shell.get() == host) {
            hwnd = shell->hwnd;
        }
    }
    log_call("DIDI_GetHostWndWindowHandle", {arg_ptr(host), arg_ptr(hwnd)});
    return hwnd;
}

}  // namespace kqui
