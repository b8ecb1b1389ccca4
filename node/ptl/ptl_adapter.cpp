/*
 * Puts a transport connection behind a table of operation pointers and a buffer allocator, so a
 * peer pipe can connect, send, receive and close through it. An active adapter makes its own
 * connection. A passive one wraps an accepted connection and is offered to the registered upload
 * or monitor handler, which keeps or refuses it. Connection events come back through static
 * trampolines: each finds the adapter through the connection's owner and calls the stored callback
 * with the adapter's one user. Buffers to be sent must come from the adapter's allocator, because
 * both send paths step back over the header room reserved in front of each buffer.
 */
#include "ptl/ptl_adapter.h"

#include <cstring>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "ptl/ptl_state.h"

typedef struct adapter_handlers {
    ptl_adapter_accept_fn upload;
    ptl_adapter_accept_fn monitor;
} adapter_handlers;

static adapter_handlers g_handlers;

// Replaces any earlier handler; a null handler makes later connections of this kind be refused
// with -1.
int ptl_adapter_set_upload_handler(ptl_adapter_accept_fn fn) {
    g_handlers.upload = fn;
    return VX_OK;
}

int ptl_adapter_set_monitor_handler(ptl_adapter_accept_fn fn) {
    g_handlers.monitor = fn;
    return VX_OK;
}

static ptl_adapter *owner_of(ptl_connection *c) {
    return (ptl_adapter *)c->owner;
}

// The room is known only once the connection has its kind; fixing it then
// keeps every buffer's start where free looks for it.
static int fix_room(ptl_adapter *a) {
    // Fails while the connection has no kind, so allocating or sending before connect or accept
    // returns BAD_ARGUMENT. UDT gets PTL_ADAPTER_UDT_ROOM (33) bytes of room and every other kind
    // gets none.
    if (a->room_fixed) {
        return VX_OK;
    }
    if (a->connection == nullptr || a->connection->kind == PTL_KIND_NONE) {
        return VX_ERR_BAD_ARGUMENT;
    }
    a->allocator.header_room = a->connection->kind == PTL_KIND_UDT ? PTL_ADAPTER_UDT_ROOM : 0;
    a->room_fixed = 1;
    return VX_OK;
}

// Hands out a pointer past the header room. For UDT with *len = 100 it allocates 133 bytes and
// returns p + 33, leaving 33 bytes for the send path to reclaim; *len itself is not changed.
static int alloc_buffer(ptl_connection *c, uint8_t **out, uint32_t *len) {
    if (c == nullptr || out == nullptr || len == nullptr || owner_of(c) == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    ptl_adapter *a = owner_of(c);
    int rc = fix_room(a);
    if (rc != VX_OK) {
        return rc;
    }
    uint32_t room = a->allocator.header_room;
    if (*len > UINT32_MAX - room) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint8_t *p = nullptr;
    rc = vx_malloc(*len + room, &p);
    if (rc != VX_OK) {
        return rc;
    }
    *out = p + room;
    return VX_OK;
}

// Steps back by the same room to reach the start vx_malloc returned, which holds only because the
// room cannot change once fixed; a null buffer is a no-op.
static int free_buffer(ptl_connection *c, uint8_t *buf) {
    if (buf == nullptr) {
        return VX_OK;
    }
    if (c == nullptr || owner_of(c) == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    return vx_free(buf - owner_of(c)->allocator.header_room);
}

// One owner for all operations: the first user to call.
static int claim(ptl_adapter *a, void *user) {
    // A null user leaves the adapter unclaimed, so a later non-null user can still take it.
    if (a->user == nullptr) {
        a->user = user;
    }
    return a->user == user ? VX_OK : VX_ERR_BAD_ARGUMENT;
}

static void on_connected(ptl_connection *c, int32_t err, uint32_t) {
    ptl_adapter *a = owner_of(c);
    if (a->connect_done != nullptr) {
        a->connect_done(a, err, a->user);
    }
}

// The connection counts the room it was handed, so it is subtracted here: 1033 bytes sent on UDT
// report 1000, and a count below the room reports 0.
static void on_sent(ptl_connection *c, int32_t err, uint32_t bytes) {
    ptl_adapter *a = owner_of(c);
    uint32_t room = a->allocator.header_room;
    if (a->send_done != nullptr) {
        a->send_done(a, err, bytes >= room ? bytes - room : 0, a->user);
    }
}

static void on_received(ptl_connection *c, int32_t err, uint32_t bytes) {
    ptl_adapter *a = owner_of(c);
    if (a->recv_done != nullptr) {
        a->recv_done(a, err, bytes, a->user);
    }
}

static void on_closed(ptl_connection *c, int32_t, uint32_t) {
    ptl_adapter *a = owner_of(c);
    if (a->close_done != nullptr) {
        a->close_done(a, a->user);
    }
}

// The three middle slots all route to on_received, so every receive completion reaches recv_done
// the same way.
static const ptl_event_slots TRAMPOLINES = {on_connected, on_sent,     on_received,
                                            on_received,  on_received, on_closed};

static int op_connect(ptl_adapter *a, uint8_t capability, const p2p_pipe_peer *peer, uint32_t ip,
                      uint16_t tcp_port, uint16_t udp_port, ptl_adapter_connect_cb cb, void *user) {
    int rc = claim(a, user);
    if (rc != VX_OK) {
        return rc;
    }
    a->connect_done = cb;
    return ptl_connect(capability, a->connection, peer, ip, tcp_port, udp_port);
}

static int op_close(ptl_adapter *a, ptl_adapter_close_cb cb, void *user) {
    int rc = claim(a, user);
    if (rc != VX_OK) {
        return rc;
    }
    a->close_done = cb;
    return ptl_close(a->connection);
}

// The adapter is freed only after its connection record is gone; for a passive adapter this
// destroys the accepted connection too.
static int op_destroy(ptl_adapter *a) {
    int rc = ptl_connection_destroy(a->connection);
    if (rc != VX_OK) {
        return rc;  // the close has not finished: its callback still comes
    }
    vx_free(a);
    return VX_OK;
}

static int op_is_passive(ptl_adapter *a, uint32_t *out) {
    *out = a->passive;
    return VX_OK;
}

// Both send paths: claim the adapter, fix the header room, then hand the
// span with its room in front to the connection.
static int send_span(ptl_adapter *a, uint8_t *buf, uint32_t len, ptl_adapter_io_cb cb, void *user,
                     int (*send)(ptl_connection *, uint8_t *, uint32_t)) {
    // The claim comes before the room is fixed, so a call from a foreign user leaves the adapter
    // untouched. buf must come from alloc_buffer, since buf - room is handed on as the span's
    // start.
    int rc = claim(a, user);
    if (rc == VX_OK) {
        rc = fix_room(a);
    }
    if (rc != VX_OK || buf == nullptr) {
        return rc != VX_OK ? rc : VX_ERR_BAD_ARGUMENT;
    }
    a->send_done = cb;
    uint32_t room = a->allocator.header_room;
    return send(a->connection, buf - room, len + room);
}

static int op_send(ptl_adapter *a, uint8_t *buf, uint32_t len, ptl_adapter_io_cb cb, void *user) {
    return send_span(a, buf, len, cb, user, ptl_send);
}

static int op_send_data(ptl_adapter *a, uint8_t *buf, uint32_t len, ptl_adapter_io_cb cb,
                        void *user) {
    return send_span(a, buf, len, cb, user, ptl_send_direct);
}

// The capacity argument is ignored, and receive buffers carry no header room, so received byte
// counts pass through unchanged.
static int op_recv(ptl_adapter *a, uint8_t *buf, uint32_t len, uint32_t, ptl_adapter_io_cb cb,
                   void *user) {
    int rc = claim(a, user);
    if (rc != VX_OK) {
        return rc;
    }
    a->recv_done = cb;
    return ptl_recv(a->connection, buf, len);
}

static int op_local_tcp_port(ptl_adapter *, uint16_t *out) {
    return ptl_get_tcp_port(out);
}

static int op_get_allocator(ptl_adapter *a, p2p_allocator **out) {
    *out = &a->allocator;
    return VX_OK;
}

// Always returns VX_OK, so 0 means the address is unknown: a closed TCP socket, a failed peer
// lookup or a kind with no connection.
static int op_get_peer_ip(ptl_adapter *a, uint32_t *out) {
    ptl_connection *c = a->connection;
    *out = 0;
    if (c->kind == PTL_KIND_TCP && !c->closed) {
        vx_sockaddr peer;
        if (vx_socket_get_peer_name((vx_socket)c->transport.socket, &peer) == VX_OK) {
            *out = peer.ip;
        }
    } else if (c->kind == PTL_KIND_UDT) {
        *out = c->peer_ip;
    }
    return VX_OK;
}

static int op_get_connection(ptl_adapter *a, ptl_connection **out) {
    *out = a->connection;
    return VX_OK;
}

// Zeroing leaves callbacks, user and room_fixed empty. A passive adapter's connection gets no
// owner or slots here, since ptl_adapter_on_passive_connect sets them; an active one is wired to
// the trampolines at once.
int ptl_adapter_create(ptl_adapter **out, ptl_connection *conn) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    ptl_adapter *a = nullptr;
    int rc = vx_malloc(sizeof *a, &a);
    if (rc != VX_OK) {
        return rc;
    }
    std::memset(a, 0, sizeof *a);
    a->connect = op_connect;
    a->close = op_close;
    a->destroy = op_destroy;
    a->is_passive = op_is_passive;
    a->send = op_send;
    a->send_data = op_send_data;
    a->recv = op_recv;
    a->get_local_tcp_port = op_local_tcp_port;
    a->get_allocator = op_get_allocator;
    a->get_peer_ip = op_get_peer_ip;
    a->get_connection = op_get_connection;
    a->allocator.alloc = alloc_buffer;
    a->allocator.free = free_buffer;
    if (conn != nullptr) {
        a->passive = 1;
        a->connection = conn;
    } else {
        rc = ptl_connection_create(&a->connection);
        if (rc != VX_OK) {
            vx_free(a);
            return rc;
        }
        a->connection->owner = a;
        a->connection->slots = TRAMPOLINES;
    }
    a->allocator.connection = a->connection;
    *out = a;
    return VX_OK;
}

int ptl_adapter_on_passive_connect(ptl_connection *conn) {
    if (conn == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The handler is chosen by the connection's monitor flag; with none registered the connection
    // stays with the caller.
    ptl_adapter_accept_fn handler = conn->monitor ? g_handlers.monitor : g_handlers.upload;
    if (handler == nullptr) {
        return -1;
    }
    ptl_adapter *a = nullptr;
    int rc = ptl_adapter_create(&a, conn);
    if (rc != VX_OK) {
        return rc;
    }
    // Owner and slots are set before the handler runs, which may already
    // start a receive; a refusal hands the connection back.
    conn->owner = a;
    conn->slots = TRAMPOLINES;
    rc = handler(a);
    if (rc != VX_OK) {
        // On refusal the connection is restored as it came in, with no owner and empty slots. Only
        // the adapter struct is freed, because destroy would also take the connection.
        conn->owner = nullptr;
        std::memset(&conn->slots, 0, sizeof conn->slots);
        vx_free(a);
    }
    return rc;
}
