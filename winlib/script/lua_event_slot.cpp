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

namespace {

struct call_args {
    int ref;
    const std::function<int(lua_State *)> *push_arguments;
    bool called;
    bool truthy;
};

// Inside lua_cpcall: a push that raises unwinds to there, and the caller's
// C++ objects (the response, the texts) are still destroyed.
int run_call(lua_State *L) {
    auto *a = static_cast<call_args *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, a->ref);
    int count = (*a->push_arguments)(L);
    a->called = KQLRT_LuaCall(L, count, 1, nullptr) == 0;
    a->truthy = a->called && lua_toboolean(L, -1) != 0;
    return 0;
}

}  // namespace

bool lua_event_slot::call(const std::function<int(lua_State *)> &push_arguments, bool *truthy) {
    if (ref_ == LUA_NOREF || KQLRT_GetMainState(state_) == nullptr) {
        return false;
    }
    lua_State *L = state_;
    int top = lua_gettop(L);
    call_args args{ref_, &push_arguments, false, false};
    lua_cpcall(L, run_call, &args);
    lua_settop(L, top);
    if (args.called && truthy != nullptr) {
        *truthy = args.truthy;
    }
    return args.called;
}

}  // namespace kq::script
