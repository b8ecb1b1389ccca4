#pragma once

#include <map>
#include <string>
#include <string_view>

#include "events/event_container.h"

// Event lists by name; names are ordered and compared as UTF-16 units, with
// case.
template <class T>
class CMultiEventContainer {
  public:
    virtual ~CMultiEventContainer() = default;

    // E_FAIL when nothing was ever attached under the name.
    virtual HRESULT GetEventEnum(std::u16string_view name, IEventEnum<T> **out) {
        CEventContainer<T> *container = Find(name);
        return container == nullptr ? E_FAIL : container->GetEnum(out);
    }

    virtual HRESULT Reserved(void * /*a*/, void * /*b*/, void * /*c*/) { return S_OK; }

    HRESULT AttachByName(std::u16string_view name, T *event, int32_t *cookie) {
        return m_events[std::u16string(name)].Attach(event, cookie);
    }

    // E_FAIL when nothing was ever attached under the name; else 0, also for
    // an unknown cookie (event then stays as the caller set it).
    HRESULT DetachByName(std::u16string_view name, int32_t cookie, T **event) {
        CEventContainer<T> *container = Find(name);
        if (container == nullptr) {
            return E_FAIL;
        }
        container->Detach(cookie, event);
        return S_OK;
    }

  protected:
    CEventContainer<T> *Find(std::u16string_view name) {
        auto it = m_events.find(name);
        return it == m_events.end() ? nullptr : &it->second;
    }

    std::map<std::u16string, CEventContainer<T>, std::less<>> m_events;
};
