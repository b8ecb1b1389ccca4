/*
 * Finds the main Lua thread: first from the registry entry, else L itself when lua_pushthread
 * reports L as the main thread.
 */
#include "events/main_state.h"

namespace kq {

lua_State *lua_main_state(lua_State *L) {
    lua_getfield(L, LUA_REGISTRYINDEX, "kqlrt.main_thread");
    lua_State *main = lua_tothread(L, -1);
    lua_pop(L, 1);
    if (main != nullptr) {
        return main;
    }
    bool is_main = lua_pushthread(L) == 1;
    lua_pop(L, 1);
    return is_main ? L : nullptr;
}

}  // namespace kq
