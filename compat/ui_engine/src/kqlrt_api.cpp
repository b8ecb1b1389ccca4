// The script-side API, the global table kqlrt: objects, quit, timers, log.
// Host windows live in kqlrt_windows.cpp.
#include <cmath>

#include "engine.h"
#include "kqwin32/windowing.h"

namespace kqui {

namespace {

// Bounds for set_timer's interval in milliseconds.
constexpr lua_Number kMinTimerMs = 10;
constexpr lua_Number kMaxTimerMs = 2147483647.0;

// Holds the same ids as engine().timers; the two must be changed together.
const char kTimers[] = "kqlrt.timers";  // registry: id -> function

bool is_integer(lua_State *L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) {
        return false;
    }
    lua_Number n = lua_tonumber(L, index);
    // Needs isfinite because floor(inf) == inf; NaN already fails the comparison. A numeric string
    // fails the lua_type check.
    return std::floor(n) == n && std::isfinite(n);
}

int get_object(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    push_object(L, name);
    return 1;
}

int quit(lua_State *L) {
    // Range-checked before the cast to int: 3e9 is rejected rather than overflowing.
    if (!is_integer(L, 1) || std::fabs(lua_tonumber(L, 1)) > 2147483647.0) {
        return luaL_argerror(L, 1, "integer exit code expected");
    }
    int code = static_cast<int>(lua_tonumber(L, 1));
    log_call("kqlrt.quit", {std::to_string(code)});
    PostQuitMessage(code);
    return 0;
}

int log_text(lua_State *L) {
    size_t size = 0;
    const char *text = luaL_checklstring(L, 1, &size);
    log_call("kqlrt.log", {std::string(text, size)});
    return 0;
}

void push_timer_table(lua_State *L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kTimers);
}

void CALLBACK timer_proc(HWND, UINT, UINT_PTR id, DWORD) {
    Engine &e = engine();
    auto it = e.timers.find(id);
    // A timer unknown to the engine, or one firing with no open state, is killed and ignored.
    if (it == e.timers.end() || e.L == nullptr) {
        KillTimer(nullptr, id);
        return;
    }
    lua_State *L = e.L;
    bool once = it->second;
    push_timer_table(L);
    lua_rawgeti(L, -1, static_cast<int>(id));
    lua_remove(L, -2);
    if (once) {
        // Killed before its call, so the function may set a new timer freely.
        KillTimer(nullptr, id);
        e.timers.erase(id);
        push_timer_table(L);
        lua_pushnil(L);
        lua_rawseti(L, -2, static_cast<int>(id));
        lua_pop(L, 1);
    }
    // One below the pushed function, so settop removes whatever the call left, error message
    // included.
    int top = lua_gettop(L) - 1;
    protected_call(L, 0, 0, "kqlrt.timer");
    lua_settop(L, top);
}

int set_timer(lua_State *L) {
    if (!is_integer(L, 1) || lua_tonumber(L, 1) < kMinTimerMs || lua_tonumber(L, 1) > kMaxTimerMs) {
        return luaL_argerror(L, 1, "milliseconds 10..2147483647 expected");
    }
    luaL_checktype(L, 2, LUA_TFUNCTION);
    bool once = lua_toboolean(L, 3) != 0;
    auto ms = static_cast<UINT>(lua_tonumber(L, 1));
    UINT_PTR id = SetTimer(nullptr, 0, ms, timer_proc);
    // Ids above 0x7FFFFFFF cannot serve as int keys for lua_rawseti, so the timer is given back
    // and refused.
    if (id == 0 || id > 0x7FFFFFFF) {
        if (id != 0) {
            KillTimer(nullptr, id);
        }
        return luaL_error(L, "no timer available");
    }
    // A missing third argument makes a repeating timer.
    engine().timers[id] = once;
    push_timer_table(L);
    lua_pushvalue(L, 2);
    lua_rawseti(L, -2, static_cast<int>(id));
    lua_pop(L, 1);
    // The id is what kill_timer takes.
    lua_pushinteger(L, static_cast<lua_Integer>(id));
    return 1;
}

int kill_timer(lua_State *L) {
    Engine &e = engine();
    auto id = static_cast<UINT_PTR>(luaL_checkinteger(L, 1));
    // An unknown id returns false and touches nothing.
    bool found = e.timers.erase(id) != 0;
    if (found) {
        KillTimer(nullptr, id);
        push_timer_table(L);
        lua_pushnil(L);
        lua_rawseti(L, -2, static_cast<int>(id));
        lua_pop(L, 1);
    }
    lua_pushboolean(L, found ? 1 : 0);
    return 1;
}

}  // namespace

void kill_timers() {
    Engine &e = engine();
    for (auto &[id, once] : e.timers) {
        KillTimer(nullptr, id);
    }
    e.timers.clear();
    // A fresh registry table releases every timer function when a state is open.
    if (e.L != nullptr) {
        lua_newtable(e.L);
        lua_setfield(e.L, LUA_REGISTRYINDEX, kTimers);
    }
}

void open_kqlrt(lua_State *L) {
    static const luaL_Reg functions[] = {
        {"get_object", get_object},
        {"quit", quit},
        {"set_timer", set_timer},
        {"kill_timer", kill_timer},
        {"create_host_window", create_host_window},
        {"log", log_text},
        {"read_text", read_text_file},
        {"command_line", command_line},
        {"disk_space", disk_space},
        {nullptr, nullptr},
    };
    lua_newtable(L);
    // The timer table must exist before any set_timer call. luaL_register leaves the kqlrt table
    // on the stack, hence the pop.
    lua_setfield(L, LUA_REGISTRYINDEX, kTimers);
    open_host_windows(L);
    luaL_register(L, "kqlrt", functions);
    lua_pop(L, 1);
}

}  // namespace kqui
