// Connections: connect, receive (pre-read bytes first), send and close.
// Every operation posted for a connection is counted; a close with
// operations pending cancels them and finishes when the last came back.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "ptl/ptl.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_state.h"
#include "ptl/ptl_tcp_io.h"
#include "socket_wrapper/socket_interface.h"

// The record starts zeroed, so ops_pending, closing, closed and the pre-read fields all begin at
// 0.
int ptl_connection_create(ptl_connection **out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    ptl_connection *c = nullptr;
    int rc = vx_malloc(sizeof *c, &c);
    if (rc != VX_OK) {
        return rc;
    }
    std::memset(c, 0, sizeof *c);
    *out = c;
    return VX_OK;
}

// Resets length and consumed along with the data, so a later ptl_recv finds no pre-read bytes.
static void release_preread(ptl_connection *c) {
    ptl_tcp_io_free(c);
    vx_free(c->preread.data);
    c->preread.data = nullptr;
    c->preread.length = 0;
    c->preread.consumed = 0;
}

// The closed flag makes this run once per transport. It is set even for a connection that never
// got a kind, which also mutes ptl_conn_emit from then on.
static void close_descriptor(ptl_connection *c) {
    if (c->kind == PTL_KIND_TCP && !c->closed) {
        vx_socket s = (vx_socket)c->transport.socket;
        vx_socket_close(&s);
    }
    if (c->kind == PTL_KIND_UDT && !c->closed) {
        ptl_udt_close(c);
        ptl_udt_forget(c);
    }
    c->closed = 1;
}

// A UDT connection not yet closing is closed here first, with its slots cleared so no callback
// reaches a vanished owner. If ptl_close finishes at once, the recursion sees closed and frees the
// record. If the close is pending, VX_OK is returned and ptl_conn_op_done frees the record later.
int ptl_connection_destroy(ptl_connection *c) {
    if (c == nullptr) {
        return VX_OK;
    }
    if (c->kind == PTL_KIND_UDT && !c->closed && !c->closing) {
        // Nobody is left to hear the close: it frees the record when done.
        std::memset(&c->slots, 0, sizeof c->slots);
        c->free_on_close = 1;
        return ptl_close(c) == VX_OK ? ptl_connection_destroy(c) : VX_OK;
    }
    // Its operations still point at it.
    if (c->ops_pending > 0) {
        return PTL_ERR_CLOSE_PENDING;
    }
    close_descriptor(c);
    release_preread(c);
    vx_free(c);
    return VX_OK;
}

// Drops the event when the slot is empty or the connection is already closed.
void ptl_conn_emit(ptl_connection *c, ptl_event_fn slot, int32_t err, uint32_t bytes) {
    if (slot != nullptr && !c->closed) {
        slot(c, err, bytes);
    }
}

void ptl_conn_op_posted(ptl_connection *c) {
    c->ops_pending++;
}

// Never drops below zero. Returns 1 only when this completion finishes a pending close. The closed
// slot is read before the close and called directly, because ptl_conn_emit would drop it once
// closed is set. With free_on_close the record is freed and no callback runs.
int ptl_conn_op_done(ptl_connection *c) {
    if (c->ops_pending > 0) {
        c->ops_pending--;
    }
    if (!c->closing || c->ops_pending > 0 || c->closed) {
        return 0;
    }
    // The last operation came back: now the descriptor may go.
    ptl_event_fn closed = c->slots.closed;
    close_descriptor(c);
    release_preread(c);
    if (c->free_on_close) {
        vx_free(c);
    } else if (closed != nullptr) {
        closed(c, 0, 0);
    }
    return 1;
}

// The result is emitted before the count drops, because ptl_conn_op_done may free the record;
// while a close is pending, connected still fires, since only closed mutes events.
static void on_connected(int32_t err, uint32_t, void *user) {
    ptl_connection *c = (ptl_connection *)user;
    ptl_conn_emit(c, c->slots.connected, err, 0);
    ptl_conn_op_done(c);
}

// Methods 7, 9 and 11: the attempt runs on the super nodes; a punch first
// makes the reliable-UDP connection it will connect later.
static int connect_through_sn(ptl_connection *c, uint32_t method, const p2p_pipe_peer *peer) {
    // A failed punch attempt is undone in full (reliable-UDP link, connect count, kind and
    // method), so the connection again meets ptl_connect's precondition of having no kind.
    if (peer == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (method == PTL_METHOD_PUNCH) {
        int rc = ptl_udt_create(c, (const char *)peer->peer_id, 0);
        if (rc != VX_OK) {
            return rc;
        }
        rc = ptl_attempt_start(c, method, peer->peer_id);
        if (rc != VX_OK) {
            ptl_udt_close(c);
            ptl_udt_forget(c);
            g_ptl.stats.connects[method]--;
            c->kind = PTL_KIND_NONE;
            c->method = 0;
        }
        return rc;
    }
    return ptl_attempt_start(c, method, peer->peer_id);
}

int ptl_connect(uint8_t capability, ptl_connection *c, const p2p_pipe_peer *peer, uint32_t ip,
                uint16_t tcp_port, uint16_t udp_port) {
    // Refused when the connection already has a kind or is closing, so each record connects at
    // most once.
    if (c == nullptr || !g_ptl.initialised || c->kind != PTL_KIND_NONE || c->closing) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int32_t method = PTL_METHOD_NONE;
    ptl_choose_method(capability, env_is_private_address() != 0, &method);
    if (method == PTL_METHOD_NONE) {
        return -1;
    }
    if (method == PTL_METHOD_UDT) {
        return ptl_udt_connect(c, peer, ip, udp_port);
    }
    if (method == PTL_METHOD_PUNCH || method == PTL_METHOD_UDP_BROKER ||
        method == PTL_METHOD_TCP_BROKER) {
        return connect_through_sn(c, (uint32_t)method, peer);
    }
    // Plain TCP: the kind and counters are set only after the asynchronous connect is posted, so a
    // failure closes the socket and leaves the connection untouched. The posted count makes a
    // close wait for on_connected.
    vx_socket s = VX_INVALID_SOCKET;
    int rc = vx_socket_create(VX_SOCK_STREAM, &s);
    if (rc != VX_OK) {
        return rc;
    }
    vx_sockaddr to = {VX_AF_INET, vx_htons(tcp_port), ip};
    rc = socket_wrapper_connect_addr((uint32_t)s, &to, on_connected, c);
    if (rc != VX_OK) {
        vx_socket_close(&s);
        return rc;
    }
    c->kind = PTL_KIND_TCP;
    c->transport.socket = (uint32_t)s;
    c->method = (uint32_t)method;
    c->peer_ip = ip;
    g_ptl.stats.connects[method]++;
    ptl_conn_op_posted(c);
    return VX_OK;
}

int ptl_close(ptl_connection *c) {
    if (c == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (c->closed) {
        return VX_OK;
    }
    // closing makes ptl_recv and ptl_send refuse at once, before the pending operations come back.
    c->closing = 1;
    ptl_attempt_close(c);
    if (c->preread_msg_id != 0) {
        asyn_frame_cancel_msg(c->preread_msg_id);
    }
    // A UDT close finishing later is counted as an operation, so ptl_conn_op_done completes the
    // close when the core reports it.
    if (c->kind == PTL_KIND_UDT && ptl_udt_close(c) == PTL_ERR_CLOSE_PENDING) {
        ptl_conn_op_posted(c);  // done when the core's close_done comes
    }
    // Sends already reported done go out before the other operations end.
    if (c->kind == PTL_KIND_TCP && c->ops_pending > 0 && !ptl_tcp_linger(c)) {
        socket_wrapper_cancel_tcp(c->transport.socket);
    }
    // With operations pending, the close finishes in ptl_conn_op_done, which calls the closed
    // slot. An immediate close below calls no slot.
    if (c->ops_pending > 0) {
        return PTL_ERR_CLOSE_PENDING;
    }
    close_descriptor(c);
    release_preread(c);
    return VX_OK;
}

// On success the bytes served from the pre-read are added to the socket's: 10 pre-read plus 90
// received report 100. On error only the socket's value is passed on.
void ptl_conn_emit_received(ptl_connection *c, int32_t err, uint32_t bytes) {
    uint32_t before = c->recv_from_preread;
    c->recv_from_preread = 0;
    ptl_conn_emit(c, c->slots.received, err, err == 0 ? before + bytes : bytes);
}

static void on_received(int32_t err, uint32_t, uint8_t *, uint32_t bytes, void *user) {
    ptl_connection *c = (ptl_connection *)user;
    ptl_conn_emit_received(c, err, bytes);
    ptl_conn_op_done(c);
}

// The zero-time message that delivers a receive served from the pre-read.
static void on_preread_msg(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    ptl_connection *c = (ptl_connection *)op->user_data;
    uint32_t bytes = c->recv_from_preread;
    c->recv_from_preread = 0;
    c->preread_msg_id = 0;
    // A zero-time message reports its expiry (-1): that is its success.
    int32_t result = err == -1 ? 0 : err;
    ptl_conn_emit(c, c->slots.received, result, result == 0 ? bytes : 0);
    ptl_conn_op_done(c);
}

// Example: pre-read length 20, consumed 5, len 40 gives k = 15 copied. TCP then takes up to 25
// more from its buffer. If all 40 are there, a message delivers them; otherwise the rest is read
// from the transport. A len of 0 never takes the message path.
int ptl_recv(ptl_connection *c, uint8_t *buf, uint32_t len) {
    if (c == nullptr || (buf == nullptr && len > 0) || c->closing) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t avail = c->preread.data != nullptr ? c->preread.length - c->preread.consumed : 0;
    uint32_t k = avail < len ? avail : len;
    if (k > 0) {
        std::memcpy(buf, c->preread.data + c->preread.consumed, k);
        c->preread.consumed += k;
    }
    uint32_t buffered = 0;
    if (c->kind == PTL_KIND_TCP && k < len) {
        buffered = ptl_tcp_take_buffered(c, buf + k, len - k);
        k += buffered;
    }
    if (k == len && k > 0) {
        device_op op;
        std::memset(&op, 0, sizeof op);
        op.kind = 2;
        op.user_data = c;
        uint32_t id = 0;
        int rc = asyn_frame_post_msg(on_preread_msg, &op, 1, 0, &id);
        if (rc != VX_OK) {
            // Only the pre-read part is un-consumed; the bytes taken from the TCP buffer are given
            // back to it separately.
            c->preread.consumed -= k - buffered;
            ptl_tcp_give_back(c, buffered);
            return rc;
        }
        c->recv_from_preread = k;
        c->preread_msg_id = id;
        ptl_conn_op_posted(c);
        if (buffered > 0) {
            ptl_tcp_read_ahead(c);
        }
        return VX_OK;
    }
    // A connection with no kind leaves rc at -1 and fails after restoring the pre-read.
    int rc = -1;
    bool through_buffer = false;
    if (c->kind == PTL_KIND_TCP) {
        through_buffer = ptl_tcp_recv_rest(c, buf, len, k, &rc);
        if (!through_buffer) {
            rc = socket_wrapper_recv(c->transport.socket, buf + k, len - k, on_received, c);
        }
    } else if (c->kind == PTL_KIND_UDT) {
        rc = ptl_udt_recv(c, buf + k, len - k);
    }
    if (rc != VX_OK) {
        c->preread.consumed -= k - buffered;
        ptl_tcp_give_back(c, buffered);
        return rc;
    }
    // Bytes already copied ride along with the socket's completion. Only a direct socket receive
    // is counted here; the buffered TCP path and UDT are not.
    c->recv_from_preread = through_buffer ? 0 : k;
    if (c->kind == PTL_KIND_TCP && !through_buffer) {
        ptl_conn_op_posted(c);
    }
    return VX_OK;
}

// Refused once closing; a connection with no kind returns -1.
int ptl_send(ptl_connection *c, uint8_t *buf, uint32_t len) {
    if (c == nullptr || buf == nullptr || c->closing) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (c->kind == PTL_KIND_UDT) {
        return ptl_udt_send(c, buf, len);
    }
    if (c->kind != PTL_KIND_TCP) {
        return -1;
    }
    return ptl_tcp_send(c, buf, len);
}

int ptl_send_direct(ptl_connection *c, uint8_t *buf, uint32_t len) {
    // TCP has no queue of its own to bypass; reliable UDP cuts a long span
    // into packets either way (upload pipes pass 16406-byte spans).
    return ptl_send(c, buf, len);
}
