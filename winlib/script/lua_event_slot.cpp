#include "script/lua_event_slot.h"

#include "events/main_state.h"
#include "kqui.h"

namespace kq::script {

void lua_event_slot::attach(lua_State *L, int index) {
    release();
    lua_State *main = kq::lua_main_state(L);
    state_ = main != nullptr ? main : L;
    lua_pushvalue(L, index);
    ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
}

void lua_event_slot::release() {
    // A closed host's state is gone with its registry.
    if (ref_ != LUA_NOREF && KQLRT_GetMainState(state_) != nullptr) {
        luaL_unref(state_, LUA_REGISTRYINDEX, ref_);
    }
    state_ = nullptr;
    ref_ = LUA_NOREF;
}

bool lua_event_slot::call(const std::function<int(lua_State *)> &push_arguments, bool *truthy) {
    if (ref_ == LUA_NOREF || KQLRT_GetMainState(state_) == nullptr) {
        return false;
    }
    lua_State *L = state_;
    int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
    int count = push_arguments(L);
    bool ok = KQLRT_LuaCall(L, count, 1, nullptr) == 0;
    if (ok && truthy != nullptr) {
        *truthy = lua_toboolean(L, -1) != 0;
    }
    lua_settop(L, top);
    return ok;
}

}  // namespace kq::script
