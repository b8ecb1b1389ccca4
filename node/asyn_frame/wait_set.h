// A set of up to 64 events waited on together, each with a value of its own.
#pragma once

#include <cstdint>

#include "platform/vx_event.h"

enum { WAIT_SET_MAX = VX_WAIT_MAX_EVENTS };

typedef struct wait_set {
    vx_handle events[WAIT_SET_MAX];
    void *values[WAIT_SET_MAX];
    uint32_t count;
} wait_set;

int wait_set_init(wait_set *ws);
// 2349 when full, 2350 when the event is present already.
int wait_set_add(wait_set *ws, vx_handle event, void *value);
// 1624 when the event is not in the set.
int wait_set_remove(wait_set *ws, vx_handle event);
// 0 with the fired entry's index, VX_WAIT_TIMED_OUT, or the wait's error.
int wait_set_wait(wait_set *ws, uint32_t timeout_ms, uint32_t *fired);
// As wait_set_wait, checking without sleeping for at most spin_us microseconds.
int wait_set_spin(wait_set *ws, uint32_t spin_us, uint32_t *fired);
// Resets every event of the set.
int wait_set_reset_all(wait_set *ws);
// Forgets the events (their owners close them).
int wait_set_clear(wait_set *ws);
