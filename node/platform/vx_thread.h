// Threads, locks and sleeping.
#pragma once

#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "platform/vx_handle.h"

// Every thread gets at least this much stack: the target's stack sizes are
// commit sizes, and the node's code was sized for its larger reserve.
enum { VX_THREAD_MIN_STACK = 1024 * 1024 };

typedef uint32_t (*vx_thread_entry)(void *arg);

// Starts entry(arg) on a new thread. On failure *out is cleared and the
// system error returned. Closing the handle lets the thread run on.
int vx_thread_create(vx_handle *out, vx_thread_entry entry, uint32_t stack_size, void *arg);

// Waits for the thread to end, then closes the handle. 1624 for a handle
// that is not a thread's.
int vx_thread_join(vx_handle *thread);

// A lock that its owner may take again (as the target's critical sections);
// the caller owns the record.
typedef struct vx_lock {
#if defined(_WIN32)
    void *critical_section[6];  // a CRITICAL_SECTION, kept out of the node's includes
#else
    pthread_mutex_t mutex;
#endif
} vx_lock;

int vx_lock_init(vx_lock *lock);
int vx_lock_enter(vx_lock *lock);
int vx_lock_leave(vx_lock *lock);
int vx_lock_destroy(vx_lock *lock);

// Sleeps ms milliseconds, resuming after signals.
int vx_sleep(uint32_t ms);
