#pragma once

#include <lua.hpp>

#include <functional>

namespace kq::script {

// One script function kept in the registry against the main Lua state, so
// it never runs on a coroutine that has ended.
class lua_event_slot {
  public:
    lua_event_slot() = default;
    lua_event_slot(const lua_event_slot &) = delete;
    lua_event_slot &operator=(const lua_event_slot &) = delete;
    ~lua_event_slot() { release(); }

    bool attached() const { return ref_ != LUA_NOREF; }
    // Keeps the function at index (replacing an earlier one).
    void attach(lua_State *L, int index);
    void release();
    // Calls the function with what push_arguments pushes (it gives the
    // count); *truthy (optional) receives the first result's truth. The
    // stack top is restored. False when nothing was called or it failed.
    bool call(const std::function<int(lua_State *)> &push_arguments, bool *truthy = nullptr);

  private:
    lua_State *state_ = nullptr;
    int ref_ = LUA_NOREF;
};

}  // namespace kq::script
