#include "util/lua_text.h"

#include "util/utf.h"

namespace kq {

// Numbers are not taken as strings: converting one in place would change
// the value on the script's stack.
std::string lua_to_string_or_empty(lua_State *L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) {
        return {};
    }
    size_t len = 0;
    const char *s = lua_tolstring(L, index, &len);
    return std::string(s, len);
}

std::u16string lua_to_wstring(lua_State *L, int index) {
    return utf8_to_utf16(lua_to_string_or_empty(L, index));
}

// Converted straight into Lua's buffer: a push may raise under the memory
// cap, and a longjmp would skip a std::string's destructor.
void lua_push_wstring(lua_State *L, std::u16string_view text) {
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    char bytes[4];
    for (size_t i = 0; i < text.size();) {
        luaL_addlstring(&buffer, bytes, next_utf8(text, &i, bytes));
    }
    luaL_pushresult(&buffer);
}

}  // namespace kq
