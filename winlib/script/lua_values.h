#pragma once

#include <lua.hpp>

#include <cstdint>
#include <string>

namespace kq::script {

// Arguments after the object (argument 1).
inline int argument_count(lua_State *L) {
    int top = lua_gettop(L);
    return top > 1 ? top - 1 : 0;
}

// The instance a class method was called on: luaL_checkudata raises the Lua
// error for a wrong object, so it must be the method's first action. Null
// when the object was already collected.
void *check_instance(lua_State *L, const char *class_name);
// After __gc: later calls on a resurrected object find nothing.
void clear_instance(lua_State *L, const char *class_name);

// Numbers reduced to 32 bits modulo 2^32 (NaN and infinities give 0).
uint32_t to_u32(lua_State *L, int index);
inline int32_t to_i32(lua_State *L, int index) {
    return static_cast<int32_t>(to_u32(L, index));
}
// Non-negative numbers, saturating; anything else gives 0.
uint64_t to_u64(lua_State *L, int index);
void push_u32(lua_State *L, uint32_t value);
void push_u64(lua_State *L, uint64_t value);
void push_bytes(lua_State *L, const std::string &bytes);

// Runs body; a C++ exception becomes nil for the script.
template <class Body>
int guarded(lua_State *L, Body body) {
    int top = lua_gettop(L);
    try {
        return body();
    } catch (...) {
        lua_settop(L, top);
        lua_pushnil(L);
        return 1;
    }
}

}  // namespace kq::script
