// The node's UDP socket: drained by the kernel loop after every wait, each
// datagram dispatched by its type to the module that registered it.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "log/logger.h"
#include "platform/vx_platform_errors.h"
#include "ptl/ptl.h"
#include "ptl/ptl_state.h"
#include "socket_wrapper/socket_interface.h"

#include <cerrno>

enum { MIN_VERSION = 50, MIN_DATAGRAM = 5 };

// Types that other transport modules handle once they registered.
static bool routed_type(uint8_t t) {
    // Registration and dispatch both go through this one list, so a type missing from it can never
    // get a handler or reach one.
    switch (t) {
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 11:
        case 17:
        case 18:
        case 20:
        case 131:
        case 135:
        case 252:
        case 253:
        case 254:
        case 255:
            return true;
        default:
            return false;
    }
}

int ptl_udp_set_handler(uint8_t type, ptl_udp_handler fn) {
    if (!routed_type(type)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The table is indexed by the raw type byte. A later registration for the same type replaces
    // the earlier one. Registering nullptr makes dispatch count that type as unhandled.
    g_ptl.handlers[type] = fn;
    return VX_OK;
}

static void update_low_flag(void) {
    // Counts the buffers still free under the budget. The scratch buffer is never counted, because
    // poll does not increment for it and release skips it, so it stays usable when this reaches
    // zero.
    uint32_t free_buffers = PTL_UDP_BUFFER_BUDGET - g_ptl.stats.udp_buffers_out;
    if (free_buffers < PTL_UDP_LOW_BUFFERS) {
        g_ptl.stats.udp_low_buffer = 1;
    } else if (free_buffers > PTL_UDP_LOW_BUFFERS - 1) {
        g_ptl.stats.udp_low_buffer = 0;
    }
}

int ptl_udp_scratch_active(void) {
    // True only while poll is dispatching a datagram held in the shared scratch buffer. That
    // buffer is reused for the next datagram rather than freed.
    return g_ptl.udp_scratch_active ? 1 : 0;
}

int ptl_udp_buffer_release(uint8_t *buf) {
    // The scratch buffer belongs to start and stop, so releasing it does nothing and leaves the
    // counter untouched. The counter is also kept from going below zero.
    if (buf == nullptr || buf == g_ptl.udp_scratch) {
        return VX_OK;
    }
    vx_free(buf);
    if (g_ptl.stats.udp_buffers_out > 0) {
        g_ptl.stats.udp_buffers_out--;
    }
    update_low_flag();
    return VX_OK;
}

// 0 dispatched or ignored; 10244 / 10245 dropped.
int ptl_udp_dispatch(uint8_t *buf, uint32_t len, const vx_sockaddr *from) {
    // The first four bytes are read without a length check, because both callers in this file drop
    // anything shorter than MIN_DATAGRAM first.
    uint32_t version = 0;
    std::memcpy(&version, buf, 4);
    if (version < MIN_VERSION) {
        g_ptl.stats.udp_dropped_version++;
        ptl_udp_buffer_release(buf);
        return PTL_ERR_LOW_VERSION;
    }
    uint8_t type = buf[4];
    if (type == 9 || type == 111) {
        g_ptl.stats.udp_ignored++;
        ptl_udp_buffer_release(buf);
        return VX_OK;
    }
    if (!routed_type(type)) {
        g_ptl.stats.udp_dropped_unknown++;
        ptl_udp_buffer_release(buf);
        return PTL_ERR_UNKNOWN_TYPE;
    }
    ptl_udp_handler fn = g_ptl.handlers[type];
    if (fn == nullptr) {
        g_ptl.stats.udp_dropped_unhandled++;
        ptl_udp_buffer_release(buf);
        return VX_OK;
    }
    // A handler returning 0 is done with the buffer, and it is released here. Any other result
    // leaves the buffer with the handler, still counted in udp_buffers_out until
    // ptl_udp_buffer_release is called on it.
    if (fn(buf, len, from) == 0) {
        ptl_udp_buffer_release(buf);
    }
    return VX_OK;
}

void ptl_udp_poll(void) {
    if (!g_ptl.initialised || g_ptl.udp_socket == VX_INVALID_SOCKET) {
        return;
    }
    // A pass is bounded so that a flood cannot starve the loop's timers.
    for (uint32_t i = 0; i < PTL_UDP_PASS_MAX; i++) {
        uint8_t *buf = nullptr;
        if (g_ptl.stats.udp_buffers_out >= PTL_UDP_BUFFER_BUDGET) {
            // Held buffers are freed by acknowledgements and gap fills that
            // only arrive if reading goes on: the scratch buffer serves the
            // datagrams that need no keeping.
            buf = g_ptl.udp_scratch;
        } else if (vx_malloc(PTL_UDP_BUFFER_SIZE, &buf) != VX_OK) {
            // An allocation failure ends the pass before reading, so pending datagrams stay queued
            // in the socket for the next pass.
            return;
        } else {
            g_ptl.stats.udp_buffers_out++;
            update_low_flag();
        }
        vx_sockaddr from;
        uint32_t n = 0;
        int rc = vx_socket_recvfrom(buf, &from, &n, g_ptl.udp_socket, PTL_UDP_BUFFER_SIZE);
        // A datagram larger than PTL_UDP_BUFFER_SIZE is counted and skipped, and reading goes on
        // because the next one may fit.
        if (rc == VX_SOCKET_MSG_SIZE) {
            g_ptl.stats.udp_dropped_truncated++;
            ptl_udp_buffer_release(buf);
            continue;
        }
        if (rc != VX_OK) {
            ptl_udp_buffer_release(buf);
            return;  // would block, or an error the next pass meets again
        }
        if (n < MIN_DATAGRAM) {
            g_ptl.stats.udp_dropped_short++;
            ptl_udp_buffer_release(buf);
            continue;
        }
        // Set just before dispatch and cleared right after it, so ptl_udp_scratch_active answers
        // for the current datagram only.
        g_ptl.udp_scratch_active = buf == g_ptl.udp_scratch;
        if (g_ptl.udp_scratch_active) {
            g_ptl.stats.udp_refusals++;
            // Every datagram served from scratch is counted, but only every tenth is logged, so a
            // long shortage does not flood the log.
            if (g_ptl.stats.udp_refusals % 10 == 0) {
                LOG(VX_LOG_WARN, LOGID_PTL, "g_udp_buffer_left_zero_count:%u",
                    g_ptl.stats.udp_refusals);
            }
        }
        ptl_udp_dispatch(buf, n, &from);
        g_ptl.udp_scratch_active = 0;
    }
}

int ptl_udp_inject(const uint8_t *bytes, uint32_t len, const vx_sockaddr *from) {
    // Unlike poll, injection has no scratch fallback: with the budget used up it fails with -1.
    if (!g_ptl.initialised || bytes == nullptr || from == nullptr || len > PTL_UDP_BUFFER_SIZE ||
        g_ptl.stats.udp_buffers_out >= PTL_UDP_BUFFER_BUDGET) {
        return -1;
    }
    uint8_t *buf = nullptr;
    if (vx_malloc(PTL_UDP_BUFFER_SIZE, &buf) != VX_OK) {
        return -1;
    }
    g_ptl.stats.udp_buffers_out++;
    update_low_flag();
    // The bytes are copied into a full-size, budgeted buffer, so a handler can keep it exactly as
    // it keeps a received one.
    std::memcpy(buf, bytes, len);
    if (len < MIN_DATAGRAM) {
        g_ptl.stats.udp_dropped_short++;
        ptl_udp_buffer_release(buf);
        return VX_OK;
    }
    ptl_udp_dispatch(buf, len, from);
    return VX_OK;
}

int ptl_udp_start(void) {
    // The scratch buffer is allocated before the socket, and every later failure frees it again,
    // so the poll hook is never installed without it.
    int rc = vx_malloc(PTL_UDP_BUFFER_SIZE, &g_ptl.udp_scratch);
    if (rc != VX_OK) {
        return rc;
    }
    vx_socket s = VX_INVALID_SOCKET;
    rc = vx_socket_create(VX_SOCK_DGRAM, &s);
    if (rc != VX_OK) {
        vx_free(g_ptl.udp_scratch);
        g_ptl.udp_scratch = nullptr;
        return rc;
    }
    rc = vx_socket_set_buffer_sizes(s, PTL_UDP_SOCKET_BUFFER, PTL_UDP_SOCKET_BUFFER);
    vx_sockaddr a = {VX_AF_INET, vx_htons(g_ptl.udp_port), 0};
    if (rc == VX_OK) {
        rc = socket_wrapper_bind((uint32_t)s, &a);
    }
    if (rc != VX_OK) {
        vx_socket_close(&s);
        vx_free(g_ptl.udp_scratch);
        g_ptl.udp_scratch = nullptr;
        return rc;
    }
    g_ptl.udp_socket = s;
    g_ptl.udp_port = vx_ntohs(a.port);
    // The hooks are installed only after the socket is bound and stored, so the kernel loop never
    // polls a socket that is not ready.
    asyn_frame_set_udp_poll_hook(ptl_udp_poll);
    asyn_frame_set_udp_wake_socket(s);
    return VX_OK;
}

int ptl_udp_stop(void) {
    // The hooks are removed before the socket is closed and the scratch buffer freed, so no poll
    // can run against either after they are gone.
    asyn_frame_set_udp_poll_hook(nullptr);
    asyn_frame_set_udp_wake_socket(VX_INVALID_SOCKET);
    ptl_send_queue_clear();
    vx_socket_close(&g_ptl.udp_socket);
    vx_free(g_ptl.udp_scratch);
    g_ptl.udp_scratch = nullptr;
    return VX_OK;
}
