/*
 * Holds one Lua function as a registry reference. SetFunction stores it, Push puts it back on the
 * stack, and SaveTop and RestoreTop bracket a call's stack use.
 */
#include "events/lua_event.h"

HRESULT CLuaEvent::SetFunction(lua_State *state, int index) {
    if (lua_type(state, index) != LUA_TFUNCTION) {
        return E_FAIL;
    }
    m_state = state;
    lua_pushvalue(state, index);
    m_ref = luaL_ref(state, LUA_REGISTRYINDEX);
    return S_OK;
}

void CLuaEvent::Push() {
    lua_rawgeti(m_state, LUA_REGISTRYINDEX, m_ref);
}

void CLuaEvent::SaveTop() {
    m_saved_top = lua_gettop(m_state);
}

void CLuaEvent::RestoreTop() {
    if (m_saved_top != -1) {
        lua_settop(m_state, m_saved_top);
        m_saved_top = -1;
    }
}

void CLuaEvent::Release() {
    // An m_ref of 0 means nothing is held, so a repeated Release does nothing.
    if (m_ref != 0) {
        luaL_unref(m_state, LUA_REGISTRYINDEX, m_ref);
        m_state = nullptr;
        m_ref = 0;
    }
}
