#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <vector>

#include "kqwin32/windows.h"

// Walks the events of one name.
template <class T>
struct IEventEnum {
    virtual ~IEventEnum() = default;
    virtual HRESULT Reset() = 0;
    // 0 with the next event; S_FALSE and null at the end.
    virtual HRESULT Next(T **event) = 0;
};

// The events attached under one name, in attach order, each with its cookie.
// It does not own the events. Reset takes a snapshot, so the list may change
// while it is walked: entries added meanwhile show after the next Reset, and
// entries detached meanwhile are skipped.
template <class T>
class CEventContainer : public IEventEnum<T> {
  public:
    struct Entry {
        int32_t cookie;
        T *event;
    };

    HRESULT Reset() override {
        m_snapshot.assign(m_entries.begin(), m_entries.end());
        m_position = 0;
        return S_OK;
    }

    HRESULT Next(T **event) override {
        while (m_position < m_snapshot.size()) {
            const Entry &entry = m_snapshot[m_position++];
            if (Contains(entry.cookie)) {
                *event = entry.event;
                return S_OK;
            }
        }
        *event = nullptr;
        return S_FALSE;
    }

    // The container itself, after Reset.
    virtual HRESULT GetEnum(IEventEnum<T> **out) {
        Reset();
        *out = this;
        return S_OK;
    }

    virtual HRESULT Reserved(void * /*a*/, void * /*b*/) { return S_OK; }

    // 1 with cookie 0 when the event is listed already; else the next cookie
    // (never one handed out before) and 0.
    HRESULT Attach(T *event, int32_t *cookie) {
        for (const Entry &entry : m_entries) {
            if (entry.event == event) {
                *cookie = 0;
                return S_FALSE;
            }
        }
        *cookie = ++m_last_cookie;
        m_entries.push_back({*cookie, event});
        return S_OK;
    }

    // E_FAIL for an unknown cookie; else the entry goes and its event is
    // handed back when event is not null.
    HRESULT Detach(int32_t cookie, T **event) {
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [cookie](const Entry &e) { return e.cookie == cookie; });
        if (it == m_entries.end()) {
            return E_FAIL;
        }
        if (event != nullptr) {
            *event = it->event;
        }
        m_entries.erase(it);
        return S_OK;
    }

    bool Contains(int32_t cookie) const {
        return std::any_of(m_entries.begin(), m_entries.end(),
                           [cookie](const Entry &e) { return e.cookie == cookie; });
    }

    const std::list<Entry> &entries() const { return m_entries; }

  private:
    std::list<Entry> m_entries;
    std::vector<Entry> m_snapshot;
    size_t m_position = 0;
    // The first cookie handed out is 2.
    int32_t m_last_cookie = 1;
};
