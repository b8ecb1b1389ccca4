// Readiness of many sockets at once, with an event that ends the wait early.
#pragma once

#include <cstdint>

#include "platform/vx_handle.h"

enum {
    VX_POLL_IN = 0x1,
    VX_POLL_OUT = 0x4,
    VX_POLL_ERR = 0x8,
    VX_POLL_HUP = 0x10,
    VX_POLL_NVAL = 0x20,  // not an open descriptor
};

typedef struct vx_pollfd {
    int32_t fd;
    uint16_t events;   // VX_POLL_IN and/or VX_POLL_OUT
    uint16_t revents;  // any VX_POLL_* bits
} vx_pollfd;

// Waits up to timeout_ms until one of the count entries is ready or wake
// (an event, may be NULL) is set; wake is left as it is. *ready = entries
// with revents. Interrupted waits go on with the time left.
int vx_poll(vx_pollfd *fds, uint32_t count, vx_handle wake, uint32_t timeout_ms, uint32_t *ready);
