#pragma once

#include <lua.hpp>

#include "kqwin32/windows.h"

// One script function, kept in the Lua registry.
class CLuaEvent {
  public:
    CLuaEvent() = default;
    CLuaEvent(const CLuaEvent &) = delete;
    CLuaEvent &operator=(const CLuaEvent &) = delete;

    // E_FAIL unless the value at index is a function; else keeps state and a
    // registry reference to the function.
    HRESULT SetFunction(lua_State *state, int index);
    // Pushes the function onto state.
    void Push();
    void SaveTop();
    // Back to the saved top, once.
    void RestoreTop();
    // Drops the registry reference.
    void Release();

    lua_State *state() const { return m_state; }

  private:
    lua_State *m_state = nullptr;
    int m_ref = 0;
    int m_saved_top = -1;
};
