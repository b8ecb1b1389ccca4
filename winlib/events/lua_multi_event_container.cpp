#include "events/lua_multi_event_container.h"

#include <memory>

#include "events/main_state.h"
#include "kqui.h"

// The events made here go with the container. Their registry references are
// left to the Lua state: the programs close the script host before their
// scripting objects go, and the state's end frees them all.
CLuaMultiEventContainer::~CLuaMultiEventContainer() {
    for (auto &[name, container] : m_events) {
        for (const auto &entry : container.entries()) {
            delete entry.event;
        }
    }
    for (CLuaEvent *event : m_detached) {
        delete event;
    }
}

HRESULT CLuaMultiEventContainer::AttachLuaFunction(lua_State *L, std::u16string_view name,
                                                   int32_t *cookie) {
    if (lua_type(L, 3) != LUA_TFUNCTION) {
        return S_FALSE;
    }
    lua_State *main = kq::lua_main_state(L);
    if (main == nullptr || !lua_checkstack(main, 1)) {
        return S_FALSE;
    }
    // The registry is shared by every thread: move the function over and
    // reference it against the main thread.
    lua_pushvalue(L, 3);
    if (main != L) {
        lua_xmove(L, main, 1);
    }
    auto event = std::make_unique<CLuaEvent>();
    event->SetFunction(main, -1);
    lua_pop(main, 1);
    HRESULT result = AttachByName(name, event.get(), cookie);
    event.release();
    return result;
}

HRESULT CLuaMultiEventContainer::DetachLuaFunction(std::u16string_view name, int32_t cookie) {
    CLuaEvent *event = nullptr;
    HRESULT result = DetachByName(name, cookie, &event);
    if (event != nullptr) {
        m_detached.push_back(event);
        if (m_firing == 0) {
            ReleaseDetached();
        }
    }
    return result;
}

void CLuaMultiEventContainer::Fire(std::u16string_view name,
                                   const std::function<int(lua_State *)> &push_arguments,
                                   int results,
                                   const std::function<void(lua_State *)> &take_results) {
    CEventContainer<CLuaEvent> *container = Find(name);
    if (container == nullptr) {
        return;
    }
    using Entry = CEventContainer<CLuaEvent>::Entry;
    const std::vector<Entry> snapshot(container->entries().begin(), container->entries().end());
    ++m_firing;
    for (const Entry &entry : snapshot) {
        // Detached by an earlier callback: not called again.
        if (!container->Contains(entry.cookie)) {
            continue;
        }
        lua_State *state = entry.event->state();
        if (!lua_checkstack(state, LUA_MINSTACK)) {
            continue;
        }
        // A local top, not the event's: a nested Fire may call the same event.
        int top = lua_gettop(state);
        entry.event->Push();
        int count = push_arguments ? push_arguments(state) : 0;
        if (KQLRT_LuaCall(state, count, results, u"CLuaEvent::Call") == 0 && results > 0 &&
            take_results) {
            take_results(state);
        }
        lua_settop(state, top);
    }
    if (--m_firing == 0) {
        ReleaseDetached();
    }
}

void CLuaMultiEventContainer::ReleaseDetached() {
    std::vector<CLuaEvent *> detached;
    detached.swap(m_detached);
    for (CLuaEvent *event : detached) {
        event->Release();
        delete event;
    }
}
