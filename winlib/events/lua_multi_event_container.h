#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "events/lua_event.h"
#include "events/multi_event_container.h"

// Script functions by event name, for scripting objects whose scripts call
// object:AttachEvent(name, function).
class CLuaMultiEventContainer : public CMultiEventContainer<CLuaEvent> {
  public:
    CLuaMultiEventContainer() = default;
    ~CLuaMultiEventContainer() override;
    CLuaMultiEventContainer(const CLuaMultiEventContainer &) = delete;
    CLuaMultiEventContainer &operator=(const CLuaMultiEventContainer &) = delete;

    // Attaches the function at stack index 3. 1 with cookie untouched when
    // that is no function, or when it comes from a coroutine and the main
    // thread is unknown; else 0.
    HRESULT AttachLuaFunction(lua_State *L, std::u16string_view name, int32_t *cookie);

    // Detaches at once; the function itself is released when no Fire is
    // running. E_FAIL when nothing was attached under the name.
    HRESULT DetachLuaFunction(std::u16string_view name, int32_t cookie);

    // Calls each function attached under name, in attach order, with the
    // arguments push_arguments pushes (it returns their count). Callbacks may
    // attach, detach or fire again: this call walks its own snapshot and
    // skips entries detached meanwhile. The stack top is restored after each.
    // With results > 0 each function is called for that many results, and
    // take_results sees them on top of the stack after each successful call.
    void Fire(std::u16string_view name, const std::function<int(lua_State *)> &push_arguments,
              int results = 0, const std::function<void(lua_State *)> &take_results = {});

  private:
    void ReleaseDetached();

    int m_firing = 0;
    std::vector<CLuaEvent *> m_detached;
};
