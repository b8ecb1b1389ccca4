// Events: auto-reset (a set releases one waiter, then clears) and
// manual-reset (stays set until reset). A set with no waiter is kept.
#pragma once

#include <cstdint>

#include "platform/vx_handle.h"
#include "platform/vx_socket.h"
#include "platform/vx_thread.h"

enum {
    VX_WAIT_MAX_EVENTS = 64,
    VX_WAIT_INFINITE = 0xFFFFFFFFu,
};

// Both start clear. Release with vx_handle_close.
int vx_event_create(vx_handle *out);
int vx_event_create_manual(vx_handle *out);

// An event that is set exactly while the socket has data to read, as a
// network event object selected for reading on Windows. Set and reset do
// nothing to it; the socket stays the caller's and must outlive it.
int vx_event_create_socket_readable(vx_socket s, vx_handle *out);

int vx_event_set(vx_handle event);
int vx_event_reset(vx_handle event);

// Waits until one of count (1..64) events is set, at most timeout_ms
// (VX_WAIT_INFINITE: without limit). 0 with the lowest set index in *fired,
// which an auto-reset event gives up; VX_WAIT_TIMED_OUT; or the system error.
int vx_event_wait_any(const vx_handle *events, uint32_t count, uint32_t timeout_ms,
                      uint32_t *fired);

// Checks count (1..64) events without sleeping for at most spin_us
// microseconds: 0 with the lowest set index in *fired (an auto-reset event is
// given up), or VX_WAIT_TIMED_OUT. For a waiter that expects a set within
// less than the cost of being woken.
int vx_event_spin_any(const vx_handle *events, uint32_t count, uint32_t spin_us, uint32_t *fired);

// Leaves lock, waits for event without limit, enters lock again.
int vx_event_wait_unlocked(vx_handle event, vx_lock *lock);
