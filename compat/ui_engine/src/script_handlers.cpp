// Script handlers and anchors kept in registry tables, keyed by the address
// of an engine record (a host window or a control), shared by both kinds.
#include "engine.h"

namespace kqui {

void set_registry_entry(lua_State *L, const char *table, void *key, int value_index) {
    int value = lua_gettop(L) + value_index + 1;  // relative indices shift by one below
    lua_getfield(L, LUA_REGISTRYINDEX, table);
    lua_pushlightuserdata(L, key);
    if (value_index == 0) {
        lua_pushnil(L);
    } else {
        lua_pushvalue(L, value);
    }
    lua_settable(L, -3);
    lua_pop(L, 1);
}

void push_handler(lua_State *L, const char *table, void *key, const char *name) {
    lua_getfield(L, LUA_REGISTRYINDEX, table);
    lua_pushlightuserdata(L, key);
    lua_gettable(L, -2);
    lua_remove(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
}

void store_handler(lua_State *L, const char *table, void *key, const char *name,
                   int function_index) {
    int function = lua_gettop(L) + function_index + 1;
    if (function_index > 0) {
        function = function_index;
    }
    lua_getfield(L, LUA_REGISTRYINDEX, table);
    lua_pushlightuserdata(L, key);
    lua_gettable(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushlightuserdata(L, key);
        lua_pushvalue(L, -2);
        lua_settable(L, -4);
    }
    lua_pushvalue(L, function);
    lua_setfield(L, -2, name);
    lua_pop(L, 2);
}

}  // namespace kqui
