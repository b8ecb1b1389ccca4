#pragma once

#include <lua.hpp>

#include <string>
#include <string_view>

namespace kq {

// Scripts hold UTF-8; the programs hold UTF-16.

// The string at index converted to UTF-16; "" when the value is no string.
std::u16string lua_to_wstring(lua_State *L, int index);
// Pushes the UTF-8 form of text.
void lua_push_wstring(lua_State *L, std::u16string_view text);
// The bytes of the string at index; "" when the value is no string.
std::string lua_to_string_or_empty(lua_State *L, int index);

}  // namespace kq
