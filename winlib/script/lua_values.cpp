#include "script/lua_values.h"

#include <cmath>

namespace kq::script {

void *check_instance(lua_State *L, const char *class_name) {
    auto *block = static_cast<void **>(luaL_checkudata(L, 1, class_name));
    return block != nullptr ? *block : nullptr;
}

void clear_instance(lua_State *L, const char *class_name) {
    auto *block = static_cast<void **>(luaL_checkudata(L, 1, class_name));
    if (block != nullptr) {
        *block = nullptr;
    }
}

uint32_t to_u32(lua_State *L, int index) {
    double value = lua_tonumber(L, index);
    if (!std::isfinite(value)) {
        return 0;
    }
    double reduced = std::fmod(std::trunc(value), 4294967296.0);
    if (reduced < 0) {
        reduced += 4294967296.0;
    }
    return static_cast<uint32_t>(reduced);
}

uint64_t to_u64(lua_State *L, int index) {
    double value = lua_tonumber(L, index);
    if (!(value > 0)) {
        return 0;
    }
    if (value >= 18446744073709551615.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(value);
}

void push_u32(lua_State *L, uint32_t value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
}

void push_u64(lua_State *L, uint64_t value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
}

void push_bytes(lua_State *L, const std::string &bytes) {
    lua_pushlstring(L, bytes.data(), bytes.size());
}

}  // namespace kq::script
