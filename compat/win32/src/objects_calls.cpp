// CreateMutexW, CreateEventW and their Open/Set/Reset/Release calls. A name's
// signal state is kept once per process, shared by all its handles here.
#include <map>
#include <mutex>
#include <string>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/objects.h"
#include "kqwin32/text.h"
#include "objects_internal.h"

namespace compat {

namespace {

struct NamedState {
    std::weak_ptr<EventState> event;
    std::weak_ptr<MutexState> mutex;
};

struct Registry {
    std::mutex mutex;
    // Keyed by root and name: a name in another root is another object.
    std::map<std::u16string, NamedState> names;
};

Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

std::u16string state_key(std::u16string_view name) {
    return to_utf16(machine_root().value_or("")) + u'\0' + std::u16string(name);
}

// The process's state for a name, made when no handle here has it yet.
template <class State>
std::shared_ptr<State> shared_state(std::u16string_view name,
                                    std::weak_ptr<State> NamedState::*slot, bool *fresh) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto &weak = r.names[state_key(name)].*slot;
    auto state = weak.lock();
    *fresh = !state;
    if (!state) {
        state = std::make_shared<State>();
        weak = state;
    }
    return state;
}

bool named(LPCWSTR name) {
    return name != nullptr && name[0] != 0;
}

bool open_arguments_valid(DWORD access, BOOL inherit, LPCWSTR name, DWORD allowed) {
    if (inherit || name == nullptr || (access & ~allowed) != 0 || access == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// A handle's state and name hold: the name's shared state here (fresh when
// no handle of this process had it), or a state of its own when unnamed.
// False with the last error set when the name is refused.
template <class State>
struct Opened {
    std::shared_ptr<State> state;
    std::shared_ptr<void> hold;
    DWORD error = ERROR_SUCCESS;  // 0, or 183 when create found the name
    bool fresh = true;
};

template <class State>
bool open_state(LPCWSTR name, ObjectKind kind, bool create, std::weak_ptr<State> NamedState::*slot,
                Opened<State> *out) {
    if (!named(name)) {
        out->state = std::make_shared<State>();
        return true;
    }
    NameHold held = hold_object_name(name, kind, create);
    if (!held.hold) {
        SetLastError(held.error);
        return false;
    }
    out->error = held.error;
    out->hold = std::move(held.hold);
    out->state = shared_state(name, slot, &out->fresh);
    return true;
}

HANDLE make_mutex(LPCWSTR name, bool create, BOOL initial_owner) {
    Opened<MutexState> o;
    if (!open_state(name, ObjectKind::mutex, create, &NamedState::mutex, &o)) {
        return nullptr;
    }
    // Only the creator gets the initial ownership, as on Windows.
    if (create && initial_owner && o.error == ERROR_SUCCESS) {
        auto lock = kernel_lock();
        if (o.state->owner == 0) {
            o.state->owner = GetCurrentThreadId();
            o.state->count = 1;
        }
    }
    HANDLE h = insert_handle(std::make_shared<MutexObject>(std::move(o.state), std::move(o.hold)));
    SetLastError(o.error);
    return h;
}

HANDLE make_event(LPCWSTR name, bool create, BOOL manual_reset, BOOL initial_state) {
    Opened<EventState> o;
    if (!open_state(name, ObjectKind::event, create, &NamedState::event, &o)) {
        return nullptr;
    }
    if (o.fresh) {
        // An event first opened here takes the caller's settings (an open
        // gives none: auto-reset, not signalled).
        auto lock = kernel_lock();
        o.state->manual_reset = manual_reset != FALSE;
        o.state->signalled = initial_state != FALSE;
    }
    HANDLE h = insert_handle(std::make_shared<EventObject>(std::move(o.state), std::move(o.hold)));
    SetLastError(o.error);
    return h;
}

}  // namespace

}  // namespace compat

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    return compat::make_mutex(lpName, true, bInitialOwner);
}

HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    if (!compat::open_arguments_valid(dwDesiredAccess, bInheritHandle, lpName,
                                      MUTEX_ALL_ACCESS | SYNCHRONIZE)) {
        return nullptr;
    }
    return compat::make_mutex(lpName, false, FALSE);
}

BOOL ReleaseMutex(HANDLE hMutex) {
    auto mutex = compat::lookup_handle_as<compat::MutexObject>(hMutex);
    if (!mutex) {
        return FALSE;
    }
    if (!mutex->release(GetCurrentThreadId())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    return compat::make_event(lpName, true, bManualReset, bInitialState);
}

HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    if (!compat::open_arguments_valid(dwDesiredAccess, bInheritHandle, lpName,
                                      EVENT_ALL_ACCESS | SYNCHRONIZE)) {
        return nullptr;
    }
    return compat::make_event(lpName, false, FALSE, FALSE);
}

BOOL SetEvent(HANDLE hEvent) {
    auto event = compat::lookup_handle_as<compat::EventObject>(hEvent);
    if (!event) {
        return FALSE;
    }
    event->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto event = compat::lookup_handle_as<compat::EventObject>(hEvent);
    if (!event) {
        return FALSE;
    }
    event->reset();
    return TRUE;
}
