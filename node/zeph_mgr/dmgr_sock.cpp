/*
 * Keeps the manager's sockets on one intrusive list, each named by a generation number that
 * completions carry as their user pointer. A late completion is therefore looked up by number, not
 * by a pointer that may be gone. Closing cancels pending operations first. The socket is unlinked,
 * closed and released only once none remain: at close, when a completion settles it, or on a reap
 * pass.
 */
#include "asyn_frame/asyn_frame.h"
#include "platform/vx_socket.h"
#include "socket_wrapper/socket_interface.h"
#include "zeph_mgr/dmgr_internal.h"

// Every socket of the manager, live or closing. Process-wide so that a
// completion after the manager's uninit still finds its closing socket.
static dmgr_sock *g_socks;
static uint32_t g_next_gen = 1;

// The generation travels through the void* user argument as an integer, never as an address;
// dmgr_ptr_gen reverses it.
void *dmgr_gen_ptr(uint32_t gen) {
    return (void *)(uintptr_t)gen;
}

uint32_t dmgr_ptr_gen(void *user) {
    return (uint32_t)(uintptr_t)user;
}

int dmgr_sock_open(dmgr_sock *s, uint16_t device_type, dmgr_sock_release_fn release) {
    vx_socket fd = VX_INVALID_SOCKET;
    int rc = vx_socket_create(device_type == ASYN_DEVICE_TCP ? VX_SOCK_STREAM : VX_SOCK_DGRAM, &fd);
    if (rc != 0) {
        return rc;
    }
    // Generations skip 0 on wrap, because finish sets gen to 0 to mark a released socket.
    s->gen = g_next_gen++;
    if (g_next_gen == 0) {
        g_next_gen = 1;
    }
    s->socket = (uint32_t)fd;
    s->device_type = device_type;
    s->closing = 0;
    s->release = release;
    s->next = g_socks;
    g_socks = s;
    return 0;
}

int dmgr_sock_find(uint32_t gen, dmgr_sock **out) {
    for (dmgr_sock *s = g_socks; s != nullptr; s = s->next) {
        if (s->gen == gen) {
            *out = s;
            return 0;
        }
    }
    *out = nullptr;
    return -1;
}

static void finish(dmgr_sock *s) {
    for (dmgr_sock **p = &g_socks; *p != nullptr; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            break;
        }
    }
    vx_socket fd = (vx_socket)s->socket;
    vx_socket_close(&fd);
    s->gen = 0;
    s->release(s);
}

static uint32_t pending_of(const dmgr_sock *s) {
    uint32_t n = 0;
    // A failed count reads as 0 pending, so the socket is finished rather than kept on the list.
    if (socket_wrapper_pending_ops(s->socket, s->device_type, &n) != 0) {
        return 0;
    }
    return n;
}

int dmgr_sock_close(dmgr_sock *s) {
    if (s->closing) {
        return 0;
    }
    s->closing = 1;
    if (s->device_type == ASYN_DEVICE_TCP) {
        socket_wrapper_cancel_tcp(s->socket);
    } else {
        asyn_frame_cancel_socket_ops(s->socket, s->device_type);
    }
    if (pending_of(s) == 0) {
        finish(s);
    }
    return 0;
}

int dmgr_sock_settle(dmgr_sock *s, uint32_t pending) {
    if (!s->closing) {
        return 0;
    }
    if (pending == 0) {
        finish(s);
    }
    return 1;
}

int dmgr_sock_reap(void) {
    dmgr_sock *s = g_socks;
    while (s != nullptr) {
        // next is read before finish, which unlinks s and hands it to release.
        dmgr_sock *next = s->next;
        if (s->closing && pending_of(s) == 0) {
            finish(s);
        }
        s = next;
    }
    return 0;
}

int dmgr_sock_count(uint32_t *count) {
    uint32_t n = 0;
    for (dmgr_sock *s = g_socks; s != nullptr; s = s->next) {
        n++;
    }
    *count = n;
    return 0;
}
