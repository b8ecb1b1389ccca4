// The kernel lock, events, mutexes and the Wait* calls.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/sleep.h"
#include "kqwin32/threads.h"

namespace compat {

namespace {

// Shared by every waitable object: its mutex guards all event and mutex state, and changed is
// broadcast after any change that could satisfy a waiter.
struct Kernel {
    std::mutex mutex;
    std::condition_variable changed;
};

Kernel &kernel() {
    static Kernel *k = new Kernel;  // waits may run during static destruction
    return *k;
}

// How long a wait that includes a descriptor-backed object sleeps between
// looks at the descriptors: they cannot wake the condition.
constexpr std::chrono::milliseconds kFdSlice{5};

// Polls one descriptor for input and restarts when a signal interrupts the call. It returns true
// when poll reports any event on the descriptor, and false on time-out or any other error. A
// timeout_ms of -1 blocks with no limit.
bool fd_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeout_ms);
        if (n >= 0) {
            return n > 0;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

// Callers of the signalled and acquire methods below must already hold this lock, because those
// methods take no lock themselves.
std::unique_lock<std::mutex> kernel_lock() {
    return std::unique_lock<std::mutex>(kernel().mutex);
}

void kernel_notify() {
    kernel().changed.notify_all();
}

std::condition_variable &kernel_condition() {
    return kernel().changed;
}

// Runs under the kernel lock once a wait is satisfied. An auto-reset event is consumed here, so
// only one waiter gets it; a manual-reset event stays signalled.
void EventObject::acquire(DWORD) {
    if (!state_->manual_reset) {
        state_->signalled = false;
    }
}

// The notify comes after the unlock, so woken waiters do not at once block on a mutex that is
// still held here.
void EventObject::set() {
    {
        auto lock = kernel_lock();
        state_->signalled = true;
    }
    kernel_notify();
}

void EventObject::reset() {
    auto lock = kernel_lock();
    state_->signalled = false;
}

// A mutex counts as signalled when it is free or already held by the asking thread, so a thread
// may take the same mutex again; each acquire raises count by one.
bool MutexObject::signalled(DWORD thread_id) const {
    return state_->owner == 0 || state_->owner == thread_id;
}

void MutexObject::acquire(DWORD thread_id) {
    state_->owner = thread_id;
    ++state_->count;
}

// Fails for a thread that is not the owner, or when the mutex is unowned. Ownership is dropped
// only when count falls to zero: after two acquires, the first release leaves count at 1 and the
// owner unchanged.
bool MutexObject::release(DWORD thread_id) {
    {
        auto lock = kernel_lock();
        if (state_->owner != thread_id || state_->count == 0) {
            return false;
        }
        if (--state_->count == 0) {
            state_->owner = 0;
        }
    }
    kernel_notify();
    return true;
}

}  // namespace compat

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    using Clock = std::chrono::steady_clock;
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<compat::Waitable>> objects;
    bool has_fd = false;
    for (DWORD i = 0; i < nCount; ++i) {
        auto object = compat::lookup_handle_as<compat::Waitable>(lpHandles[i]);
        if (!object) {
            return WAIT_FAILED;
        }
        has_fd = has_fd || object->wait_fd() >= 0;
        objects.push_back(std::move(object));
    }
    compat::park_if_terminated();
    const DWORD timeout = compat::scaled_timeout(dwMilliseconds);
    // With INFINITE the deadline is never used, because every later check tests timeout against
    // INFINITE first.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // One process alone: its descriptor gives the exact moment.
    if (nCount == 1 && has_fd) {
        int fd = objects[0]->wait_fd();
        if (timeout == INFINITE) {
            // This path returns without calling acquire on the object.
            return compat::fd_readable(fd, -1) ? WAIT_OBJECT_0 : WAIT_FAILED;
        }
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The time left is clamped at 0, so a passed deadline becomes a non-blocking poll
            // rather than -1, which would block forever.
            if (compat::fd_readable(fd, static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
                return WAIT_OBJECT_0;
            }
            if (Clock::now() >= deadline) {
                return WAIT_TIMEOUT;
            }
        }
    }
    const DWORD self = GetCurrentThreadId();
    // The lock is held across every check and is released only inside the condition wait, so no
    // change can slip in between a check and the wait.
    auto lock = compat::kernel_lock();
    for (;;) {
        // Wait-all acquires nothing until every object is signalled at the same time. Wait-any
        // takes the lowest-indexed signalled object: if handles 0 and 2 are both signalled, it
        // returns WAIT_OBJECT_0 + 0.
        if (bWaitAll) {
            bool all = std::all_of(objects.begin(), objects.end(),
                                   [&](const auto &o) { return o->signalled(self); });
            if (all) {
                for (auto &o : objects) {
                    o->acquire(self);
                }
                return WAIT_OBJECT_0;
            }
        } else {
            for (DWORD i = 0; i < nCount; ++i) {
                if (objects[i]->signalled(self)) {
                    objects[i]->acquire(self);
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        auto now = Clock::now();
        if (timeout != INFINITE && now >= deadline) {
            return WAIT_TIMEOUT;
        }
        auto until = timeout == INFINITE ? Clock::time_point::max() : deadline;
        // Descriptor-backed objects never notify the condition, so the wait is cut to kFdSlice and
        // the loop then looks at them again.
        if (has_fd) {
            until = std::min(until, now + compat::kFdSlice);
        }
        if (until == Clock::time_point::max()) {
            compat::kernel().changed.wait(lock);
        } else {
            compat::kernel().changed.wait_until(lock, until);
        }
    }
}

// A single-handle wait-any, so the result is WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}
