/*
 * Turns socket requests into asynchronous operations posted on the frame's message loop. Each
 * operation is paired with a pooled callback record holding the caller's callback, user pointer
 * and op code. post_op links the record into the live list before posting.
 * socket_wrapper_on_complete later finds it through the operation's user_data, calls back with the
 * error and the count still pending on the socket, then frees it. All state lives in g_sw, which
 * init must set up before any post succeeds; uninit completes every still-live record with -2 and
 * destroys the pools.
 */
#include "socket_wrapper/socket_interface.h"

#include <cerrno>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "socket_wrapper/socket_wrapper_internal.h"

// As a global it starts zeroed, and uninit zeroes it again, so initialised is 0 whenever the pools
// are absent.
socket_wrapper_state g_sw;

// Orders look-up entries by socket alone; it compares rather than subtracts, because the
// difference of two uint32_t values carries no sign.
int socket_wrapper_compare_socket(const void *a, const void *b) {
    uint32_t x = ((const sw_lookup_entry *)a)->socket;
    uint32_t y = ((const sw_lookup_entry *)b)->socket;
    return x == y ? 0 : (x > y ? 1 : -1);
}

int socket_wrapper_init(void) {
    // A repeated init is a no-op that returns VX_OK.
    if (g_sw.initialised) {
        return VX_OK;
    }
    // The pools hold 256 callback records and 16 each of TCP look-ups, UDP look-ups and entries;
    // each creation runs only if the previous one succeeded.
    int rc = mempool_create(&g_sw.callbacks, sizeof(sw_callback), 256);
    if (rc == VX_OK) {
        rc = mempool_create(&g_sw.tcp_lookups, sizeof(sw_tcp_lookup), 16);
    }
    if (rc == VX_OK) {
        rc = mempool_create(&g_sw.udp_lookups, sizeof(sw_udp_lookup), 16);
    }
    if (rc == VX_OK) {
        rc = mempool_create(&g_sw.entries, sizeof(sw_lookup_entry), 16);
    }
    // The entries pool is created last, so on any failure it was never made; zeroing the state
    // lets a later init start over.
    if (rc != VX_OK) {
        mempool_destroy(g_sw.callbacks);
        mempool_destroy(g_sw.tcp_lookups);
        mempool_destroy(g_sw.udp_lookups);
        std::memset(&g_sw, 0, sizeof g_sw);
        return rc;
    }
    map_init(&g_sw.tcp_map, socket_wrapper_compare_socket);
    map_init(&g_sw.udp_map, socket_wrapper_compare_socket);
    // This is set only after all four pools and both maps exist; post_op refuses every post until
    // then.
    g_sw.initialised = 1;
    return VX_OK;
}

static void link_live(sw_callback *rec) {
    // New records go to the head of the doubly linked live list. A record with no prev is the
    // head, so free_record moves g_sw.live on past it.
    rec->prev = nullptr;
    rec->next = g_sw.live;
    if (g_sw.live != nullptr) {
        g_sw.live->prev = rec;
    }
    g_sw.live = rec;
}

static void free_record(sw_callback *rec) {
    if (rec->prev != nullptr) {
        rec->prev->next = rec->next;
    } else {
        g_sw.live = rec->next;
    }
    if (rec->next != nullptr) {
        rec->next->prev = rec->prev;
    }
    mempool_free(g_sw.callbacks, rec);
}

static void call_back(sw_callback *rec, int32_t error, uint32_t pending, const device_op *op);

int socket_wrapper_uninit(void) {
    if (!g_sw.initialised) {
        return VX_OK;
    }
    // The wrapper stops last, just before the frame ends: operations still
    // pending would never complete, so their owners hear -2 now and can free
    // what the operations used. Nothing new is posted meanwhile.
    g_sw.initialised = 0;
    // The loop always takes the current head, and free_record unlinks it, so the loop ends once
    // every record has been completed.
    while (g_sw.live != nullptr) {
        sw_callback *rec = g_sw.live;
        // With no op, callbacks get pending 0, null buffers, zero counts and an accepted socket of
        // 0.
        call_back(rec, -2, 0, nullptr);
        free_record(rec);
    }
    sw_clear_lookups(1);
    mempool_destroy(g_sw.callbacks);
    mempool_destroy(g_sw.tcp_lookups);
    mempool_destroy(g_sw.udp_lookups);
    mempool_destroy(g_sw.entries);
    std::memset(&g_sw, 0, sizeof g_sw);
    return VX_OK;
}

static bool retryable_bind_error(int rc) {
    return rc == VX_SOCKET_ADDR_IN_USE || rc == VX_SOCKET_NO_ACCESS;
}

int socket_wrapper_bind(uint32_t s, vx_sockaddr *addr) {
    if (addr == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    vx_sockaddr a = *addr;
    // The port is kept in host order so it can be incremented; the cast below wraps 65535 to 0.
    uint16_t port = vx_ntohs(a.port);
    int rc = VX_OK;
    // Only a taken or reserved port moves on; any other failure would fail
    // the same way on every port.
    for (uint32_t tries = 0; tries <= SOCKET_WRAPPER_BIND_RETRIES; tries++) {
        a.port = vx_htons(port);
        rc = vx_socket_bind(&a, (vx_socket)s);
        if (rc == VX_OK || !retryable_bind_error(rc)) {
            break;
        }
        port = (uint16_t)(port + 1);
    }
    // Only success writes back, so the caller learns the port actually bound; on failure *addr is
    // unchanged and the last attempt's code is returned.
    if (rc == VX_OK) {
        *addr = a;
    }
    return rc;
}

// Calls the record's callback as its op code wants; op is NULL when the
// operation never reached the loop's completion (uninit).
static void call_back(sw_callback *rec, int32_t error, uint32_t pending, const device_op *op) {
    const void *params = op != nullptr ? op->params : nullptr;
    switch (rec->op_code) {
        case ASYN_OP_ACCEPT: {
            const asyn_accept_params *p = (const asyn_accept_params *)params;
            // The new socket is reported only on success with params present; otherwise it is 0.
            uint32_t accepted = error == 0 && p != nullptr ? p->new_socket : 0;
            ((socket_wrapper_accept_cb)rec->callback)(error, pending, accepted, rec->user);
            break;
        }
        case ASYN_OP_RECV:
        case ASYN_OP_SEND: {
            const asyn_stream_params *p = (const asyn_stream_params *)params;
            uint32_t done = p != nullptr ? p->done : 0;
            // A receive that ended with nothing, though bytes were asked
            // for, means the peer closed.
            if (rec->op_code == ASYN_OP_RECV && error == 0 && done == 0 && p != nullptr &&
                p->len > 0) {
                error = ASYN_ERR_PEER_CLOSED;
            }
            // Send may be posted without a callback; the record is still freed on completion.
            if (rec->callback != nullptr) {
                ((socket_wrapper_io_cb)rec->callback)(
                    error, pending, p != nullptr ? p->buf : nullptr, done, rec->user);
            }
            break;
        }
        case ASYN_OP_RECVFROM: {
            const asyn_dgram_params *p = (const asyn_dgram_params *)params;
            uint32_t count = p != nullptr ? p->count : 0;
            // Any completion with no error and no bytes, including an empty datagram, is reported
            // as ASYN_ERR_PEER_CLOSED; the -2 from uninit is left as it is.
            if (error == 0 && count == 0) {
                error = ASYN_ERR_PEER_CLOSED;
            }
            ((socket_wrapper_recvfrom_cb)rec->callback)(
                error, pending, p != nullptr ? p->buf : nullptr, count,
                p != nullptr ? &p->addr : nullptr, rec->user);
            break;
        }
        case ASYN_OP_SENDTO: {
            const asyn_dgram_params *p = (const asyn_dgram_params *)params;
            if (rec->callback != nullptr) {
                ((socket_wrapper_io_cb)rec->callback)(error, pending,
                                                      p != nullptr ? p->buf : nullptr,
                                                      p != nullptr ? p->count : 0, rec->user);
            }
            break;
        }
        // Connect, accept and recvfrom refuse a null callback when posted, which is why these
        // calls skip the check.
        case ASYN_OP_CONNECT:
            ((socket_wrapper_connect_cb)rec->callback)(error, pending, rec->user);
            break;
        default:
            break;
    }
}

void socket_wrapper_on_complete(device_op *op, int32_t error, int32_t, uint32_t, uint32_t) {
    sw_callback *rec = (sw_callback *)op->user_data;
    // The socket's name look-ups are pending on it too.
    uint32_t pending = op->socket_pending + sw_lookup_count(op->handle, op->device_type);
    // The callback runs before the free, so the record stays linked while it runs.
    call_back(rec, error, pending, op);
    free_record(rec);
}

// Posts one socket operation with a pooled callback record; the record is
// freed again when the post fails. no_memory: the code pool exhaustion gives.
static int post_op(uint32_t s, uint16_t device_type, uint16_t op_code, void *params,
                   uint32_t timeout_ms, void *callback, void *user, int no_memory) {
    if (!g_sw.initialised) {
        return VX_ERR_BAD_ARGUMENT;
    }
    sw_callback *rec = nullptr;
    if (mempool_alloc(g_sw.callbacks, (void **)&rec) != VX_OK) {
        // Pool exhaustion returns the caller's chosen code: VX_ERR_NO_MEMORY everywhere except
        // sendto, which passes VX_ERR_BAD_ARGUMENT.
        return no_memory;
    }
    rec->callback = callback;
    rec->user = user;
    rec->op_code = op_code;
    // The record is linked before posting, so an uninit that comes before the completion still
    // finds it.
    link_live(rec);
    device_op op;
    std::memset(&op, 0, sizeof op);
    op.handle = s;
    op.kind = 2;
    op.device_type = device_type;
    op.op_code = op_code;
    op.params = params;
    op.user_data = rec;
    int rc = asyn_frame_post_msg(socket_wrapper_on_complete, &op, 1, timeout_ms, nullptr);
    // A failed post never completes, so its record is freed here and its callback is never called.
    if (rc != VX_OK) {
        free_record(rec);
    }
    return rc;
}

int socket_wrapper_accept(uint32_t s, socket_wrapper_accept_cb cb, void *user) {
    if (cb == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    asyn_accept_params p;
    std::memset(&p, 0, sizeof p);
    return post_op(s, ASYN_DEVICE_TCP, ASYN_OP_ACCEPT, &p, ASYN_NO_TIMEOUT, (void *)cb, user,
                   VX_ERR_NO_MEMORY);
}

int socket_wrapper_connect_addr(uint32_t s, const vx_sockaddr *addr, socket_wrapper_connect_cb cb,
                                void *user) {
    if (addr == nullptr || cb == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    asyn_connect_params p;
    p.addr = *addr;
    // The family is forced to VX_AF_INET, and the connect runs under
    // SOCKET_WRAPPER_CONNECT_TIMEOUT_MS.
    p.addr.family = VX_AF_INET;
    return post_op(s, ASYN_DEVICE_TCP, ASYN_OP_CONNECT, &p, SOCKET_WRAPPER_CONNECT_TIMEOUT_MS,
                   (void *)cb, user, VX_ERR_NO_MEMORY);
}

int socket_wrapper_send(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_io_cb cb,
                        void *user) {
    // The fourth field is the one-shot flag that recv_ex sets; a send has no timeout.
    asyn_stream_params p = {buf, len, 0, 0};
    return post_op(s, ASYN_DEVICE_TCP, ASYN_OP_SEND, &p, ASYN_NO_TIMEOUT, (void *)cb, user,
                   VX_ERR_NO_MEMORY);
}

int socket_wrapper_recv_ex(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_io_cb cb,
                           void *user, uint32_t one_shot, uint32_t timeout_ms) {
    if (cb == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    asyn_stream_params p = {buf, len, 0, one_shot ? 1u : 0u};
    return post_op(s, ASYN_DEVICE_TCP, ASYN_OP_RECV, &p, timeout_ms, (void *)cb, user,
                   VX_ERR_NO_MEMORY);
}

int socket_wrapper_recv(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_io_cb cb,
                        void *user) {
    // recv posts with one_shot 0 and recv_some with 1, both using SOCKET_WRAPPER_RECV_TIMEOUT_MS.
    return socket_wrapper_recv_ex(s, buf, len, cb, user, 0, SOCKET_WRAPPER_RECV_TIMEOUT_MS);
}

int socket_wrapper_recv_some(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_io_cb cb,
                             void *user) {
    return socket_wrapper_recv_ex(s, buf, len, cb, user, 1, SOCKET_WRAPPER_RECV_TIMEOUT_MS);
}

int socket_wrapper_sendto(uint32_t s, const vx_sockaddr *to, uint8_t *buf, uint32_t len,
                          socket_wrapper_io_cb cb, void *user) {
    if (to == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    asyn_dgram_params p;
    std::memset(&p, 0, sizeof p);
    p.buf = buf;
    p.len = len;
    p.addr = *to;
    p.addr.family = VX_AF_INET;
    return post_op(s, ASYN_DEVICE_UDP, ASYN_OP_SENDTO, &p, ASYN_NO_TIMEOUT, (void *)cb, user,
                   VX_ERR_BAD_ARGUMENT);
}

int socket_wrapper_recvfrom(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_recvfrom_cb cb,
                            void *user) {
    if (cb == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    asyn_dgram_params p;
    std::memset(&p, 0, sizeof p);
    p.buf = buf;
    p.len = len;
    // Until a datagram names its sender, the address is the socket's own.
    vx_socket_get_name((vx_socket)s, &p.addr);
    return post_op(s, ASYN_DEVICE_UDP, ASYN_OP_RECVFROM, &p, ASYN_NO_TIMEOUT, (void *)cb, user,
                   VX_ERR_NO_MEMORY);
}

int socket_wrapper_cancel_tcp(uint32_t s) {
    if (!g_sw.initialised) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Both cancels run even when the first fails, and the loop's error takes precedence.
    int rc = asyn_frame_cancel_socket_ops(s, ASYN_DEVICE_TCP);
    int rc2 = sw_cancel_lookups(s);
    return rc != VX_OK ? rc : rc2;
}

int socket_wrapper_pending_ops(uint32_t s, uint16_t device_type, uint32_t *count) {
    if (count == nullptr || !g_sw.initialised) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t n = 0;
    // Adds the socket's name look-ups to the loop's count, the same sum on_complete reports as
    // pending.
    int rc = asyn_frame_get_socket_pending(s, device_type, &n);
    if (rc != VX_OK) {
        return rc;
    }
    *count = n + sw_lookup_count(s, device_type);
    return VX_OK;
}
