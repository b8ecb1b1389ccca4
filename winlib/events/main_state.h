#pragma once

#include <lua.hpp>

namespace kq {

// The main thread of L's Lua universe, from the UI engine's registry entry
// "kqlrt.main_thread"; without the entry, L itself when L is the main
// thread, else null. Callbacks are kept against this state: a coroutine
// that attached them may be suspended or collected when they fire.
lua_State *lua_main_state(lua_State *L);

}  // namespace kq
