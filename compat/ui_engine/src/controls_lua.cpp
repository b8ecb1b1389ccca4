// Controls as the skins see them: window:add_control{...} makes a child of a
// host window, the control object reads and sets its text, value, enabled and
// shown state, and its on_click, on_change and on_enter handlers run when the
// host's WM_COMMAND names it. Everything a skin gets wrong (an unknown type,
// property or method) is a script error. Records are never freed, so a stale
// control object stays readable; its calls then raise.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "controls.h"
#include "kqui_controls.h"
#include "kqwin32/text.h"

namespace kqui {

namespace {

// Name of the metatable the control userdata carries; check_control tests against it through
// luaL_checkudata, so a non-control value at index 1 is a script error.
const char kClass[] = "kqlrt.control";
const char kHandlers[] = "kqlrt.control_handlers";   // registry: record -> {name = function}
const char kAnchors[] = "kqlrt.control_anchors";     // registry: record -> userdata
const char kMenuHandlers[] = "kqlrt.menu_handlers";  // registry: menu id -> function

constexpr int kFirstCommandId = 1000;  // clear of IDOK and IDCANCEL
// Cap on UTF-16 units read back from a control: 1 << 20 is 1048576 units. Longer window text is
// cut to that length, and a longer list item reads as empty.
constexpr size_t kMaxTextUnits = 1 << 20;

// Maps a skin's "type" string to its ControlKind; read_control_args compares with strcmp, so names
// must match exactly, case included.
struct KindName {
    const char *name;
    ControlKind kind;
};
const KindName kKinds[] = {
    {"label", ControlKind::label},       {"edit", ControlKind::edit},
    {"password", ControlKind::password}, {"button", ControlKind::button},
    {"checkbox", ControlKind::checkbox}, {"progress", ControlKind::progress},
    {"text", ControlKind::text},         {"list", ControlKind::list},
};

// Every Control record ever made, in creation order. Records are never erased and each sits in its
// own heap block, so a Control pointer held in a Lua userdata or used as a registry key stays
// valid after its host is gone; only hwnd is cleared. The order also sets command ids and decides
// which default button Enter presses first.
std::deque<std::unique_ptr<Control>> &shells() {
    static std::deque<std::unique_ptr<Control>> controls;
    return controls;
}

// Menu ids -> their item ids, for the choice's name.
std::map<std::string, std::vector<std::string>> &menus() {
    // An entry is replaced when the same menu id is shown again and is never removed, so a late
    // menu_chosen still maps its index to an item id.
    static std::map<std::string, std::vector<std::string>> open;
    return open;
}

// Text handed to Lua lives here, not in a local that longjmp would skip.
std::string &scratch() {
    static std::string text;
    return text;
}

// edit and password are the only kinds given on_change and on_enter; the read-only text kind
// shares their class but not these handlers.
bool is_edit(ControlKind kind) {
    return kind == ControlKind::edit || kind == ControlKind::password;
}

bool has_value(ControlKind kind) {
    return kind == ControlKind::checkbox || kind == ControlKind::progress ||
           kind == ControlKind::list;
}

// Decides which handler names a kind accepts, both when read (index_control) and when set
// (newindex_control); any other name raises there. Example: "on_click" for a label is false, so
// label.on_click = f is a script error.
bool is_handler_for(ControlKind kind, std::string_view name) {
    if (name == "on_click") {
        return kind == ControlKind::button || kind == ControlKind::checkbox;
    }
    if (name == "on_change" || name == "on_enter") {
        return is_edit(kind);
    }
    return false;
}

// Only live records match, so make_control's duplicate check and get_control ignore controls whose
// host is gone.
Control *find_control(const HostWindow *host, std::string_view id) {
    for (auto &c : shells()) {
        if (c->host == host && c->hwnd != nullptr && c->id == id) {
            return c.get();
        }
    }
    return nullptr;
}

// The hwnd != nullptr test matters: destroyed records hold a null hwnd, so without it a null
// lparam or a null focused child would match one of them.
Control *control_of(const HostWindow *host, HWND hwnd) {
    for (auto &c : shells()) {
        if (c->host == host && hwnd != nullptr && c->hwnd == hwnd) {
            return c.get();
        }
    }
    return nullptr;
}

// Runs the control's handler name with the control object; true when it ran.
bool fire(Control *control, const char *name) {
    lua_State *L = engine().L;
    if (L == nullptr) {
        return false;
    }
    // The stack top is saved and restored at the end, so a missing handler, the anchor lookup or a
    // failed call leaves nothing behind.
    int top = lua_gettop(L);
    push_handler(L, kHandlers, control, name);
    bool ran = false;
    if (lua_isfunction(L, -1)) {
        // The sole argument is the userdata anchored for this record, the same object add_control
        // returned to the skin.
        lua_getfield(L, LUA_REGISTRYINDEX, kAnchors);
        lua_pushlightuserdata(L, control);
        lua_gettable(L, -2);
        lua_remove(L, -2);
        // Logged before the call runs, e.g. "kqlrt.control.on_click" with host id and control id,
        // so the line appears even when the handler fails.
        log_call("kqlrt.control." + std::string(name), {control->host->id, control->id});
        // True only when protected_call returns 0; control_command uses this to tell whether an
        // edit took Enter.
        ran = protected_call(L, 1, 0, "kqlrt.control") == 0;
    }
    lua_settop(L, top);
    return ran;
}

// ---- reading the add_control table without raising

struct ControlArgs {
    std::string id;
    ControlKind kind = ControlKind::label;
    // Separates a missing "type" from the label default, since a type is required.
    bool has_kind = false;
    std::string text;
    ControlPlace place;
    ControlFont font;
    // Top of a progress control's range when "max" is absent; the range always starts at 0.
    int max = 100;
    bool enabled = true;
    bool visible = true;
    bool is_default = false;
};

// Accepts only a Lua number that is finite, whole and within ±1e6, and writes it only then: 12
// passes, while 12.5, NaN and 2e6 fail. The bound keeps the cast to int in range.
bool integer_field(lua_State *L, int index, int *out) {
    if (lua_type(L, index) != LUA_TNUMBER) {
        return false;
    }
    lua_Number n = lua_tonumber(L, index);
    if (!std::isfinite(n) || std::floor(n) != n || std::fabs(n) > 1e6) {
        return false;
    }
    *out = static_cast<int>(n);
    return true;
}

// Any key other than face or size, a non-string face or a size outside 1 to 72 fails with the key
// in the message; on failure its own key and value are popped before returning.
bool read_font(lua_State *L, int index, ControlFont *font, char *error, size_t size) {
    if (lua_type(L, index) != LUA_TTABLE) {
        std::snprintf(error, size, "control font is a table {face, size}");
        return false;
    }
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        bool ok = lua_type(L, -2) == LUA_TSTRING;
        const char *key = ok ? lua_tostring(L, -2) : "?";
        // size is stored by integer_field inside the condition below, which is why that branch has
        // an empty body.
        if (ok && std::strcmp(key, "face") == 0 && lua_type(L, -1) == LUA_TSTRING) {
            font->face = lua_tostring(L, -1);
        } else if (ok && std::strcmp(key, "size") == 0 && integer_field(L, -1, &font->size) &&
                   font->size > 0 && font->size <= 72) {
        } else {
            std::snprintf(error, size, "unknown or bad control font property '%s'", key);
            lua_pop(L, 2);
            return false;
        }
        lua_pop(L, 1);
    }
    return true;
}

// Walks the add_control table at stack index 2 with lua_next. Each exit pops what lua_next left
// (key and value, or the key alone once the value is gone) so the stack ends where it began.
bool read_control_args(lua_State *L, ControlArgs *args, char *error, size_t size) {
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        if (lua_type(L, -2) != LUA_TSTRING) {
            std::snprintf(error, size, "control properties are named");
            lua_pop(L, 2);
            return false;
        }
        std::string key = lua_tostring(L, -2);
        int type = lua_type(L, -1);
        bool ok = true;
        if (key == "id") {
            ok = type == LUA_TSTRING;
            args->id = ok ? lua_tostring(L, -1) : "";
        } else if (key == "type") {
            ok = false;
            const char *name = type == LUA_TSTRING ? lua_tostring(L, -1) : "";
            for (const KindName &k : kKinds) {
                if (std::strcmp(k.name, name) == 0) {
                    args->kind = k.kind;
                    ok = args->has_kind = true;
                }
            }
            if (!ok) {
                std::snprintf(error, size, "unknown control type '%s'", name);
                lua_pop(L, 2);
                return false;
            }
        } else if (key == "text") {
            ok = type == LUA_TSTRING;
            args->text = ok ? lua_tostring(L, -1) : "";
        } else if (key == "x") {
            ok = integer_field(L, -1, &args->place.x);
        } else if (key == "y") {
            ok = integer_field(L, -1, &args->place.y);
        } else if (key == "width") {
            // Sizes may be 0 but not negative; x and y may be negative within integer_field's
            // bound.
            ok = integer_field(L, -1, &args->place.width) && args->place.width >= 0;
        } else if (key == "height") {
            ok = integer_field(L, -1, &args->place.height) && args->place.height >= 0;
        } else if (key == "max") {
            ok = integer_field(L, -1, &args->max) && args->max > 0;
        } else if (key == "enabled") {
            ok = type == LUA_TBOOLEAN;
            // lua_toboolean runs even on a wrong type, but ok is then false and the property fails
            // below.
            args->enabled = lua_toboolean(L, -1) != 0;
        } else if (key == "visible") {
            ok = type == LUA_TBOOLEAN;
            args->visible = lua_toboolean(L, -1) != 0;
        } else if (key == "default") {
            ok = type == LUA_TBOOLEAN;
            args->is_default = lua_toboolean(L, -1) != 0;
        } else if (key == "font") {
            // The absolute index is passed because read_font's own lua_next pushes would shift a
            // relative one.
            if (!read_font(L, lua_gettop(L), &args->font, error, size)) {
                lua_pop(L, 2);
                return false;
            }
        } else {
            std::snprintf(error, size, "unknown control property '%s'", key.c_str());
            lua_pop(L, 2);
            return false;
        }
        // The value is popped first, so the error path below has only the key left to pop.
        lua_pop(L, 1);
        if (!ok) {
            std::snprintf(error, size, "bad value for control property '%s'", key.c_str());
            lua_pop(L, 1);
            return false;
        }
    }
    // Rules across fields are checked after all keys are read, since table order is not fixed:
    // {default=true, type="label"} fails here whichever key came first.
    if (args->id.empty() || !args->has_kind) {
        std::snprintf(error, size, "a control needs a text id and a type");
        return false;
    }
    if (args->is_default && args->kind != ControlKind::button) {
        std::snprintf(error, size, "only a button can be the default");
        return false;
    }
    if (args->kind == ControlKind::list && !args->text.empty()) {
        std::snprintf(error, size, "a list has items, not text");
        return false;
    }
    return true;
}

// Makes the control and pushes its object; false with error filled.
bool make_control(lua_State *L, HostWindow *host, char *error, size_t size) {
    ControlArgs args;
    if (!read_control_args(L, &args, error, size)) {
        return false;
    }
    if (find_control(host, args.id) != nullptr) {
        std::snprintf(error, size, "control id %s is in use", args.id.c_str());
        return false;
    }
    if (!platform::prepare_classes()) {
        std::snprintf(error, size, "control classes are not available");
        return false;
    }
    // The command id is 1000 plus the number of records already on this host, destroyed ones
    // included: the third control added to a host gets 1002. It must fit WM_COMMAND's 16-bit low
    // word, hence the 0xFFFF limit.
    int command_id = kFirstCommandId;
    for (auto &c : shells()) {
        if (c->host == host) {
            command_id++;
        }
    }
    if (command_id > 0xFFFF) {
        std::snprintf(error, size, "too many controls");
        return false;
    }
    HWND hwnd =
        platform::create_control(host->hwnd, args.kind, command_id, compat::to_utf16(args.text),
                                 args.place, args.font, args.is_default);
    if (hwnd == nullptr) {
        std::snprintf(error, size, "control %s could not be created", args.id.c_str());
        return false;
    }
    platform::name_window(hwnd, args.id);
    if (args.kind == ControlKind::progress) {
        // Sets the progress range to 0 through args.max.
        SendMessageW(hwnd, PBM_SETRANGE32, 0, args.max);
    }
    // create_control makes a visible child; the requested enabled and shown states are applied
    // afterwards, so visible=false hides it right after creation.
    platform::set_enabled(hwnd, args.enabled);
    platform::set_visible(hwnd, args.visible);
    // The record is added only once the window exists, so a failed creation leaves no record and
    // does not shift later command ids.
    shells().push_back(std::make_unique<Control>());
    Control *control = shells().back().get();
    control->host = host;
    control->id = args.id;
    control->kind = args.kind;
    control->command_id = command_id;
    control->hwnd = hwnd;
    control->is_default = args.is_default;
    auto *block = static_cast<Control **>(lua_newuserdata(L, sizeof(Control *)));
    *block = control;
    luaL_getmetatable(L, kClass);
    lua_setmetatable(L, -2);
    // The new userdata on top is anchored under the record pointer, which is how get_control and
    // fire find the same object again; it also stays on the stack as add_control's result.
    set_registry_entry(L, kAnchors, control, -1);
    return true;
}

// Stale objects pass too; only live_control raises for them.
Control *check_control(lua_State *L) {
    return *static_cast<Control **>(luaL_checkudata(L, 1, kClass));
}

// The live control at index 1, else a script error.
Control *live_control(lua_State *L) {
    // luaL_error does not return, so a destroyed control never reaches SendMessageW with a null
    // handle.
    Control *control = check_control(L);
    if (control->hwnd == nullptr) {
        luaL_error(L, "control %s is destroyed", control->id.c_str());
    }
    return control;
}

// Fills scratch() with the window text (as WM_GETTEXT gives it).
void read_text(HWND hwnd) {
    // The length is clamped to kMaxTextUnits and the buffer gets one extra unit for the
    // terminator, which WM_GETTEXT counts in its size argument. The result keeps the smaller of
    // the copied count and the clamp: for "abc" the length is 3, the buffer 4, got 3, so 3 units
    // remain.
    auto units = static_cast<size_t>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
    units = units < kMaxTextUnits ? units : kMaxTextUnits;
    std::u16string wide(units + 1, u'\0');
    auto got = static_cast<size_t>(
        SendMessageW(hwnd, WM_GETTEXT, wide.size(), reinterpret_cast<LPARAM>(wide.data())));
    wide.resize(got < units ? got : units);
    scratch() = compat::to_utf8(wide);
}

// scratch() stays empty when the index is negative (LB_GETCURSEL gives LB_ERR, -1, with nothing
// selected), the length is an error or over the cap, or the copy returns nothing or more than
// expected; get_text on a list with no selection thus gives "".
void read_item(HWND hwnd, LRESULT index) {
    scratch().clear();
    LRESULT units = SendMessageW(hwnd, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
    if (index < 0 || units < 0 || static_cast<size_t>(units) > kMaxTextUnits) {
        return;
    }
    std::u16string wide(static_cast<size_t>(units) + 1, u'\0');
    LRESULT got = SendMessageW(hwnd, LB_GETTEXT, static_cast<WPARAM>(index),
                               reinterpret_cast<LPARAM>(wide.data()));
    wide.resize(got > 0 && got <= units ? static_cast<size_t>(got) : 0);
    scratch() = compat::to_utf8(wide);
}

void write_text(HWND hwnd, const char *text) {
    std::u16string wide = compat::to_utf16(text);
    SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

void add_item_text(HWND hwnd, const char *text) {
    std::u16string wide = compat::to_utf16(text);
    SendMessageW(hwnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

int c_get_id(lua_State *L) {
    lua_pushstring(L, check_control(L)->id.c_str());
    return 1;
}

int c_get_handle(lua_State *L) {
    lua_pushlightuserdata(L, check_control(L)->hwnd);
    return 1;
}

int c_get_text(lua_State *L) {
    Control *control = live_control(L);
    // A list's text is its selected item, not its window text.
    if (control->kind == ControlKind::list) {
        read_item(control->hwnd, SendMessageW(control->hwnd, LB_GETCURSEL, 0, 0));
    } else {
        read_text(control->hwnd);
    }
    lua_pushlstring(L, scratch().data(), scratch().size());
    return 1;
}

int c_set_text(lua_State *L) {
    Control *control = live_control(L);
    const char *text = luaL_checkstring(L, 2);
    // The string argument is checked before the kind, so set_text() with no text raises the
    // argument error even on a list.
    if (control->kind == ControlKind::list) {
        return luaL_error(L, "list %s has items, not text", control->id.c_str());
    }
    write_text(control->hwnd, text);
    return 0;
}

int c_get_value(lua_State *L) {
    Control *control = live_control(L);
    switch (control->kind) {
        case ControlKind::checkbox:
            // 1 only for BST_CHECKED; any other state reads as 0.
            lua_pushinteger(L, SendMessageW(control->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED);
            return 1;
        case ControlKind::progress:
            lua_pushinteger(
                L, static_cast<lua_Integer>(SendMessageW(control->hwnd, PBM_GETPOS, 0, 0)));
            return 1;
        case ControlKind::list:
            // 1-based as Lua counts; 0 when nothing is selected.
            lua_pushinteger(
                L, static_cast<lua_Integer>(SendMessageW(control->hwnd, LB_GETCURSEL, 0, 0) + 1));
            return 1;
        default:
            return luaL_error(L, "control %s has no value", control->id.c_str());
    }
}

int c_set_value(lua_State *L) {
    Control *control = live_control(L);
    // The kind is checked before the argument, so set_value on a label reports "has no value"
    // whatever was passed.
    if (!has_value(control->kind)) {
        return luaL_error(L, "control %s has no value", control->id.c_str());
    }
    lua_Integer v = luaL_checkinteger(L, 2);
    switch (control->kind) {
        case ControlKind::checkbox:
            SendMessageW(control->hwnd, BM_SETCHECK, v != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
            break;
        case ControlKind::progress:
            // Negative progress values are sent as 0.
            SendMessageW(control->hwnd, PBM_SETPOS, static_cast<WPARAM>(v < 0 ? 0 : v), 0);
            break;
        default:
            // Lua's 1-based index becomes 0-based; set_value(0) sends -1, the index that get_value
            // reports as 0 for no selection.
            SendMessageW(control->hwnd, LB_SETCURSEL, static_cast<WPARAM>(v - 1), 0);
            break;
    }
    return 0;
}

int c_set_enabled(lua_State *L) {
    Control *control = live_control(L);
    luaL_checktype(L, 2, LUA_TBOOLEAN);
    platform::set_enabled(control->hwnd, lua_toboolean(L, 2) != 0);
    return 0;
}

// Reads use check_control, so a stale object reads false instead of raising.
int c_is_enabled(lua_State *L) {
    Control *control = check_control(L);
    lua_pushboolean(L, control->hwnd != nullptr && platform::is_enabled(control->hwnd));
    return 1;
}

int c_set_visible(lua_State *L) {
    Control *control = live_control(L);
    luaL_checktype(L, 2, LUA_TBOOLEAN);
    platform::set_visible(control->hwnd, lua_toboolean(L, 2) != 0);
    return 0;
}

int c_is_visible(lua_State *L) {
    Control *control = check_control(L);
    lua_pushboolean(L, control->hwnd != nullptr && platform::is_visible(control->hwnd));
    return 1;
}

int c_add_item(lua_State *L) {
    Control *control = live_control(L);
    const char *text = luaL_checkstring(L, 2);
    if (control->kind != ControlKind::list) {
        return luaL_error(L, "control %s is not a list", control->id.c_str());
    }
    add_item_text(control->hwnd, text);
    return 0;
}

int c_clear(lua_State *L) {
    Control *control = live_control(L);
    if (control->kind != ControlKind::list) {
        return luaL_error(L, "control %s is not a list", control->id.c_str());
    }
    SendMessageW(control->hwnd, LB_RESETCONTENT, 0, 0);
    return 0;
}

int c_count(lua_State *L) {
    Control *control = live_control(L);
    if (control->kind != ControlKind::list) {
        return luaL_error(L, "control %s is not a list", control->id.c_str());
    }
    lua_pushinteger(L, static_cast<lua_Integer>(SendMessageW(control->hwnd, LB_GETCOUNT, 0, 0)));
    return 1;
}

// control.name: a method or a handler; anything else is a script error.
int index_control(lua_State *L) {
    Control *control = check_control(L);
    const char *key = luaL_checkstring(L, 2);
    luaL_getmetatable(L, kClass);
    lua_getfield(L, -1, "methods");
    lua_getfield(L, -1, key);
    if (!lua_isnil(L, -1)) {
        return 1;
    }
    if (!is_handler_for(control->kind, key)) {
        return luaL_error(L, "control %s has no property '%s'", control->id.c_str(), key);
    }
    push_handler(L, kHandlers, control, key);
    return 1;
}

// Only handler names are settable, and the value must be a function or nil; store_handler keeps it
// under the record, where fire looks it up.
int newindex_control(lua_State *L) {
    Control *control = check_control(L);
    const char *key = luaL_checkstring(L, 2);
    if (!is_handler_for(control->kind, key)) {
        return luaL_error(L, "control %s has no settable property '%s'", control->id.c_str(), key);
    }
    if (!lua_isnil(L, 3)) {
        luaL_checktype(L, 3, LUA_TFUNCTION);
    }
    store_handler(L, kHandlers, control, key, 3);
    return 0;
}

// ---- menus

struct MenuArgs {
    std::string id;
    int x = 0;
    int y = 0;
    std::vector<MenuItem> items;
};

// An item is a table with string id and text, and an empty id fails too; both fields are popped
// before returning.
bool read_menu_item(lua_State *L, int index, MenuItem *item) {
    if (lua_type(L, index) != LUA_TTABLE) {
        return false;
    }
    lua_getfield(L, index, "id");
    lua_getfield(L, index, "text");
    bool ok = lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING;
    if (ok) {
        item->id = lua_tostring(L, -2);
        item->text = lua_tostring(L, -1);
    }
    lua_pop(L, 2);
    return ok && !item->id.empty();
}

// Walks the show_menu table at index 2 like read_control_args; on_select is skipped here and read
// by open_menu. Items are read as an array from 1 up to the first nil, each must be valid, and a
// 65th item fails because 64 are already stored.
bool read_menu(lua_State *L, MenuArgs *args, char *error, size_t size) {
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        const char *key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "?";
        bool ok = true;
        if (std::strcmp(key, "id") == 0) {
            ok = lua_type(L, -1) == LUA_TSTRING;
            args->id = ok ? lua_tostring(L, -1) : "";
        } else if (std::strcmp(key, "x") == 0) {
            ok = integer_field(L, -1, &args->x);
        } else if (std::strcmp(key, "y") == 0) {
            ok = integer_field(L, -1, &args->y);
        } else if (std::strcmp(key, "items") == 0) {
            ok = lua_type(L, -1) == LUA_TTABLE;
            int items = lua_gettop(L);
            for (int i = 1; ok; ++i) {
                lua_rawgeti(L, items, i);
                if (lua_isnil(L, -1)) {
                    lua_pop(L, 1);
                    break;
                }
                MenuItem item;
                ok = read_menu_item(L, lua_gettop(L), &item) && args->items.size() < 64;
                args->items.push_back(item);
                lua_pop(L, 1);
            }
        } else if (std::strcmp(key, "on_select") != 0) {
            std::snprintf(error, size, "unknown menu property '%s'", key);
            lua_pop(L, 2);
            return false;
        }
        lua_pop(L, 1);
        if (!ok) {
            std::snprintf(error, size, "bad value for menu property '%s'", key);
            lua_pop(L, 1);
            return false;
        }
    }
    if (args->id.empty() || args->items.empty()) {
        std::snprintf(error, size, "a menu needs a text id and items {id, text}");
        return false;
    }
    return true;
}

// The on_select handler and the item ids are stored before popup_menu, because the choice can
// arrive during that call from a modal system menu; showing the same id again replaces both.
bool open_menu(lua_State *L, HostWindow *host, char *error, size_t size) {
    MenuArgs args;
    if (!read_menu(L, &args, error, size)) {
        return false;
    }
    lua_getfield(L, 2, "on_select");
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        std::snprintf(error, size, "a menu needs an on_select function");
        return false;
    }
    lua_getfield(L, LUA_REGISTRYINDEX, kMenuHandlers);
    lua_pushstring(L, args.id.c_str());
    // With the handler table and the id pushed, -3 is the on_select function; the two pops then
    // drop the table and the function.
    lua_pushvalue(L, -3);
    lua_settable(L, -3);
    lua_pop(L, 2);
    std::vector<std::string> ids;
    for (const MenuItem &item : args.items) {
        ids.push_back(item.id);
    }
    menus()[args.id] = ids;
    // Logged before the menu is shown, so the line appears even when showing fails.
    log_call("kqlrt.popup_menu", {host->id, args.id});
    if (!platform::popup_menu(host->hwnd, args.id, args.items, args.x, args.y)) {
        std::snprintf(error, size, "menu %s could not be shown", args.id.c_str());
        return false;
    }
    return true;
}

}  // namespace

// edit, password and text share EDIT and differ only in style(); button and checkbox share BUTTON;
// list falls to the default LISTBOX.
const char16_t *class_name(ControlKind kind) {
    switch (kind) {
        case ControlKind::label:
            return u"STATIC";
        case ControlKind::edit:
        case ControlKind::password:
        case ControlKind::text:
            return u"EDIT";
        case ControlKind::button:
        case ControlKind::checkbox:
            return u"BUTTON";
        case ControlKind::progress:
            return u"msctls_progress32";
        default:
            return u"LISTBOX";
    }
}

// Every kind is a visible child. text is a bordered, multi-line, read-only, vertically scrolling
// edit with no tab stop, and a label gets only the base bits. The default-button bit is not set
// here; is_default goes to create_control separately.
DWORD style(ControlKind kind) {
    DWORD base = WS_CHILD | WS_VISIBLE;
    switch (kind) {
        case ControlKind::edit:
            return base | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
        case ControlKind::password:
            return base | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_PASSWORD;
        case ControlKind::text:
            return base | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY;
        case ControlKind::button:
            return base | WS_TABSTOP | BS_PUSHBUTTON;
        case ControlKind::checkbox:
            return base | WS_TABSTOP | BS_AUTOCHECKBOX;
        case ControlKind::list:
            return base | WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_NOTIFY;
        default:
            return base;
    }
}

// make_control's message is copied into a plain buffer and raised only after it has returned, so
// its strings are already destroyed when luaL_error leaves this frame. "%s" keeps a '%' in an id
// from being read as a format. On success the result is the object make_control pushed.
int add_control(lua_State *L) {
    HostWindow *host = check_host_window(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    if (host->hwnd == nullptr) {
        return luaL_error(L, "host window %s is destroyed", host->id.c_str());
    }
    char error[300];
    if (!make_control(L, host, error, sizeof error)) {
        return luaL_error(L, "%s", error);
    }
    return 1;
}

// Returns the anchored userdata, the same object add_control returned, so handlers stored on it
// carry over.
int get_control(lua_State *L) {
    HostWindow *host = check_host_window(L);
    const char *id = luaL_checkstring(L, 2);
    Control *control = find_control(host, id);
    if (control == nullptr) {
        return luaL_error(L, "host window %s has no control %s", host->id.c_str(), id);
    }
    lua_getfield(L, LUA_REGISTRYINDEX, kAnchors);
    lua_pushlightuserdata(L, control);
    lua_gettable(L, -2);
    return 1;
}

int show_menu(lua_State *L) {
    HostWindow *host = check_host_window(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    if (host->hwnd == nullptr) {
        return luaL_error(L, "host window %s is destroyed", host->id.c_str());
    }
    char error[300];
    if (!open_menu(L, host, error, sizeof error)) {
        return luaL_error(L, "%s", error);
    }
    return 0;
}

// An unknown menu id, an index past its items or a missing Lua state is ignored. Otherwise the
// choice is logged and on_select gets the item id, not the index: index 1 of items {a, b} calls
// on_select("b").
void menu_chosen(const std::string &menu_id, size_t item) {
    lua_State *L = engine().L;
    auto it = menus().find(menu_id);
    if (L == nullptr || it == menus().end() || item >= it->second.size()) {
        return;
    }
    std::string item_id = it->second[item];
    log_call("kqlrt.menu_chosen", {menu_id, item_id});
    int top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, kMenuHandlers);
    lua_getfield(L, -1, menu_id.c_str());
    if (lua_isfunction(L, -1)) {
        lua_pushstring(L, item_id.c_str());
        protected_call(L, 1, 0, "kqlrt.menu");
    }
    lua_settop(L, top);
}

// For IDOK, lparam names the sending control; when it is not one of host's controls, the focused
// child stands in. An edit whose on_enter runs takes Enter; otherwise the first default button in
// creation order that is visible and enabled gets on_click. The result is true when something
// handled Enter or it came from one of host's controls.
bool control_command(HostWindow *host, WPARAM wparam, LPARAM lparam) {
    WORD id = LOWORD(wparam);
    WORD code = HIWORD(wparam);
    if (id == IDOK) {
        // Enter: the edit it was typed in when that edit takes it, else the
        // shown default button.
        Control *control = control_of(host, reinterpret_cast<HWND>(lparam));
        if (control == nullptr) {
            control = control_of(host, platform::focused_child(host->hwnd));
        }
        if (control != nullptr && is_edit(control->kind) && fire(control, "on_enter")) {
            return true;
        }
        for (auto &c : shells()) {
            if (c->host == host && c->hwnd != nullptr && c->is_default &&
                platform::is_visible(c->hwnd) && platform::is_enabled(c->hwnd)) {
                fire(c.get(), "on_click");
                return true;
            }
        }
        return control != nullptr;
    }
    // Other commands match by command id among host's live controls; a match returns true even
    // when its notification fires nothing, e.g. EN_CHANGE from the text kind.
    Control *control = nullptr;
    for (auto &c : shells()) {
        if (c->host == host && c->hwnd != nullptr && c->command_id == id) {
            control = c.get();
        }
    }
    if (control == nullptr) {
        return false;
    }
    if (code == BN_CLICKED &&
        (control->kind == ControlKind::button || control->kind == ControlKind::checkbox)) {
        // A disabled button does nothing, whoever sent the click.
        if (platform::is_enabled(control->hwnd)) {
            fire(control, "on_click");
        }
    } else if (code == EN_CHANGE && is_edit(control->kind)) {
        fire(control, "on_change");
    }
    return true;
}

// Each record of host keeps its memory but loses its window, so find_control, control_of and
// live_control stop seeing it while stale Lua objects can still read id and state. With a Lua
// state, its handler and anchor entries are reset through set_registry_entry.
void forget_controls(HostWindow *host) {
    lua_State *L = engine().L;
    for (auto &c : shells()) {
        if (c->host != host) {
            continue;
        }
        c->hwnd = nullptr;
        if (L != nullptr) {
            set_registry_entry(L, kHandlers, c.get(), 0);
            set_registry_entry(L, kAnchors, c.get(), 0);
        }
    }
}

// Creates the three registry tables that make_control, fire and open_menu read, then the control
// class whose methods table index_control looks in.
void open_controls(lua_State *L) {
    static const luaL_Reg methods[] = {
        {"get_id", c_get_id},
        {"get_handle", c_get_handle},
        {"get_text", c_get_text},
        {"set_text", c_set_text},
        {"get_value", c_get_value},
        {"set_value", c_set_value},
        {"set_enabled", c_set_enabled},
        {"is_enabled", c_is_enabled},
        {"set_visible", c_set_visible},
        {"is_visible", c_is_visible},
        {"add_item", c_add_item},
        {"clear", c_clear},
        {"count", c_count},
        {nullptr, nullptr},
    };
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kHandlers);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kAnchors);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kMenuHandlers);
    open_handle_class(L, kClass, methods, index_control, newindex_control);
}

}  // namespace kqui

using namespace kqui;

// Null arguments or a call off the engine thread give null. A known host id is searched for a live
// control; any other id is taken as a menu id, so a host id shadows a menu of the same id.
HWND KQUI_GetControl(const char *host_id, const char *control_id) {
    if (host_id == nullptr || control_id == nullptr || !on_engine_thread()) {
        return nullptr;
    }
    Engine &e = engine();
    auto host = e.host_ids.find(host_id);
    if (host != e.host_ids.end()) {
        Control *control = find_control(host->second, control_id);
        return control != nullptr ? control->hwnd : nullptr;
    }
    return platform::menu_item(host_id, control_id);
}

// Only records with a live handle match, since destroyed ones hold null. An enabled but hidden
// control gives 1; enabled and shown gives 3.
int KQUI_GetControlState(HWND control) {
    if (control == nullptr || !on_engine_thread()) {
        return -1;
    }
    for (auto &c : shells()) {
        if (c->hwnd == control) {
            return (platform::is_enabled(control) ? 1 : 0) |
                   (platform::is_visible(control) ? 2 : 0);
        }
    }
    return -1;
}
