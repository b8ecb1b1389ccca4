// The listening socket and the first command of every accepted connection.
#include <cerrno>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "log/logger.h"
#include "ptl/ptl.h"
#include "ptl/ptl_adapter.h"
#include "ptl/ptl_attempts.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_first_cmd.h"
#include "ptl/ptl_state.h"
#include "socket_wrapper/socket_interface.h"

// ACCEPT_RETRY_MS delays the next accept after a failed one. The two type values are compared with
// byte 8 of the first command. LISTEN_RETRIES bounds the port search: with a configured port of
// 4593, the ports 4593 to 4657 (65 in all) are tried.
enum {
    ACCEPT_RETRY_MS = 100,
    TYPE_TCP_BROKER_ANSWER = 132,
    TYPE_MONITOR_QUERY = 130,
    LISTEN_RETRIES = 64,
};

static void post_accept(ptl_listener *l);

// A linear search of the accepting set by record, which erases the first match only. The flag is
// cleared and the count stat refreshed even when the record was never in the set, as happens for
// connections of kind 2.
static void forget_accepting(ptl_connection *c) {
    for (list_node *n = g_ptl.accepting.head.next; n != &g_ptl.accepting.head; n = n->next) {
        if (n->data == c) {
            list_erase(n, &g_ptl.accepting);
            break;
        }
    }
    c->accepting = 0;
    g_ptl.stats.accepting = g_ptl.accepting.count;
}

// Ends an accepted connection nobody owns: closed unanswered, freed once its
// operations came back.
void ptl_accept_drop(ptl_connection *c) {
    // read_done is cleared so that a late reliable-UDP receive no longer reaches the first-command
    // handlers. With free_on_close set, a close that must wait (11267) leaves the freeing to the
    // close; only an immediate close (VX_OK) destroys the record here.
    if (c->accepting) {
        forget_accepting(c);
    }
    c->read_done = nullptr;
    c->free_on_close = 1;
    if (ptl_close(c) == VX_OK) {
        ptl_connection_destroy(c);
    }
}

// Leaves the accepting set without closing, because the socket goes on to another record.
void ptl_accept_release(ptl_connection *c) {
    if (c->accepting) {
        forget_accepting(c);
    }
}

void ptl_accept_hand_over(ptl_connection *c) {
    // Byte 8 is the command's type. A TCP broker answer stays in the accepting set while its
    // acknowledgement is sent; the broker code later releases it or drops it.
    if (c->preread.data[8] == TYPE_TCP_BROKER_ANSWER) {
        // Only a TCP socket can be handed to a TCP broker attempt.
        if (c->kind == PTL_KIND_TCP && c->method == PTL_METHOD_PASSIVE_TCP) {
            ptl_tcp_broker_hello(c);
        } else {
            ptl_accept_drop(c);
        }
        return;
    }
    // Out of the set before the adapter takes it, so that a failed hand-off drops the record
    // without another search.
    forget_accepting(c);
    if (ptl_adapter_on_passive_connect(c) != VX_OK) {
        ptl_accept_drop(c);
    }
}

int ptl_accept_header(ptl_connection *c, uint32_t *rest) {
    uint32_t length = 0;
    // Checks the fixed header already read and yields its length field. The whole command is then
    // length + 8 bytes, and rest = length - 1 bytes still follow the header; a length of 1 gives
    // rest 0, and the command is handed over at once.
    int rc = ptl_first_cmd_check(c->preread.data, P2P_FIRST_HEADER_SIZE, &length);
    if (rc != VX_OK) {
        return rc;
    }
    c->monitor = c->preread.data[8] == TYPE_MONITOR_QUERY;
    c->preread.length = length + 8;
    *rest = length - 1;
    return VX_OK;
}

static void on_first_body(int32_t err, uint32_t, uint8_t *, uint32_t, void *user);

static void on_first_header(int32_t err, uint32_t, uint8_t *, uint32_t, void *user) {
    ptl_connection *c = (ptl_connection *)user;
    // Balances ptl_conn_op_posted. A true result means the connection went while the receive was
    // out, so it is not touched again.
    if (ptl_conn_op_done(c)) {
        return;
    }
    uint32_t rest = 0;
    // A close asked during the receive (closing) ends the first command too.
    if (err != 0 || c->closing || ptl_accept_header(c, &rest) != VX_OK) {
        ptl_accept_drop(c);
        return;
    }
    if (rest == 0) {
        ptl_accept_hand_over(c);
        return;
    }
    // The body lands right after the header in the same pre-read buffer.
    int rc = socket_wrapper_recv(c->transport.socket, c->preread.data + P2P_FIRST_HEADER_SIZE, rest,
                                 on_first_body, c);
    if (rc != VX_OK) {
        ptl_accept_drop(c);
        return;
    }
    // Counted so that a close waits for this receive to come back.
    ptl_conn_op_posted(c);
}

static void on_first_body(int32_t err, uint32_t, uint8_t *, uint32_t, void *user) {
    ptl_connection *c = (ptl_connection *)user;
    if (ptl_conn_op_done(c)) {
        return;
    }
    if (err != 0 || c->closing) {
        ptl_accept_drop(c);
        return;
    }
    ptl_accept_hand_over(c);
}

// Reliable UDP: the same first-command step once the connection is
// established, read through the core.
static void on_udt_first_body(ptl_connection *c, int32_t err, uint32_t) {
    if (err != 0) {
        ptl_accept_drop(c);
        return;
    }
    ptl_accept_hand_over(c);
}

static void on_udt_first_header(ptl_connection *c, int32_t err, uint32_t) {
    uint32_t rest = 0;
    if (err != 0 || ptl_accept_header(c, &rest) != VX_OK) {
        ptl_accept_drop(c);
        return;
    }
    if (rest == 0) {
        on_udt_first_body(c, 0, 0);
        return;
    }
    // Set before the read, so that its completion reaches the body step rather than the header
    // step again.
    c->read_done = on_udt_first_body;
    if (ptl_udt_recv(c, c->preread.data + P2P_FIRST_HEADER_SIZE, rest) != VX_OK) {
        ptl_accept_drop(c);
    }
}

void ptl_udt_accepted(ptl_connection *c, int32_t err) {
    // An existing pre-read buffer is reused. These connections never enter the accepting set, so
    // the PTL_MAX_ACCEPTING bound does not count them.
    if (err != 0 ||
        (c->preread.data == nullptr && vx_malloc(PTL_PREREAD_SIZE, &c->preread.data) != VX_OK)) {
        ptl_accept_drop(c);
        return;
    }
    c->read_done = on_udt_first_header;
    if (ptl_udt_recv(c, c->preread.data, P2P_FIRST_HEADER_SIZE) != VX_OK) {
        ptl_accept_drop(c);
    }
}

static void accept_step(uint32_t s) {
    vx_socket sock = (vx_socket)s;
    // Idle connections hold descriptors for the whole receive time-out:
    // the set is bounded.
    if (g_ptl.accepting.count >= PTL_MAX_ACCEPTING) {
        vx_socket_close(&sock);
        return;
    }
    // A socket without a record is closed at once.
    ptl_connection *c = nullptr;
    if (ptl_connection_create(&c) != VX_OK) {
        vx_socket_close(&sock);
        return;
    }
    c->kind = PTL_KIND_TCP;
    c->transport.socket = s;
    c->method = PTL_METHOD_PASSIVE_TCP;
    // Counted as a passive TCP connect as soon as the socket is accepted, whether or not its first
    // command arrives.
    g_ptl.stats.connects[PTL_METHOD_PASSIVE_TCP]++;
    ptl_accept_first_command(c);
}

// Needs conn of kind 1 with its socket set. The accepting flag follows the insert, so that
// ptl_accept_drop searches the set only for records that are in it.
void ptl_accept_first_command(ptl_connection *c) {
    uint32_t s = c->transport.socket;
    int rc = vx_malloc(PTL_PREREAD_SIZE, &c->preread.data);
    if (rc == VX_OK) {
        rc = list_insert(&g_ptl.accepting.head, &g_ptl.accepting, c);
    }
    if (rc != VX_OK) {
        ptl_connection_destroy(c);
        return;
    }
    c->accepting = 1;
    g_ptl.stats.accepting = g_ptl.accepting.count;
    // Only the fixed header is read first; ptl_accept_header decides how much more follows.
    rc = socket_wrapper_recv(s, c->preread.data, P2P_FIRST_HEADER_SIZE, on_first_header, c);
    if (rc != VX_OK) {
        ptl_accept_drop(c);
        return;
    }
    ptl_conn_op_posted(c);
}

// Frees a stopped listener once its last operation came back.
static bool release_if_done(ptl_listener *l) {
    // A listener is freed only when it is stopping and no accept or retry timer is outstanding.
    // True means it is gone, and callers must not touch it.
    if (!l->stopping || l->ops > 0) {
        return false;
    }
    vx_socket_close(&l->socket);
    vx_free(l);
    return true;
}

static void on_retry_timer(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    ptl_listener *l = (ptl_listener *)op->user_data;
    l->ops--;
    l->retry_timer = 0;
    if (err == -2 || l->stopping) {
        release_if_done(l);
        return;
    }
    post_accept(l);
}

static void on_accept(int32_t err, uint32_t, uint32_t accepted, void *user) {
    ptl_listener *l = (ptl_listener *)user;
    l->ops--;
    // -2 is a cancellation. An accept that still succeeded is closed rather than served, and g_ptl
    // drops the listener only if it is still the current one.
    if (err == -2 || l->stopping) {
        if (err == 0) {
            vx_socket s = (vx_socket)accepted;
            vx_socket_close(&s);
        }
        // Cancelled: this listener is done, whoever asked.
        l->stopping = 1;
        if (g_ptl.listener == l) {
            g_ptl.listener = nullptr;
        }
        release_if_done(l);
        return;
    }
    if (err == 0) {
        // Only one accept is outstanding at a time: the next is posted after this one is served.
        accept_step(accepted);
        post_accept(l);
        return;
    }
    // EMFILE and the like leave the listener readable: posting again at once
    // would spin.
    LOG(VX_LOG_WARN, LOGID_PTL, "accept failed: %d", err);
    // The retry timer counts as an operation, so a stop in between waits for it.
    if (asyn_frame_start_timer(on_retry_timer, 1, ACCEPT_RETRY_MS, l, &l->retry_timer) == VX_OK) {
        l->ops++;
    }
}

static void post_accept(ptl_listener *l) {
    if (socket_wrapper_accept((uint32_t)l->socket, on_accept, l) == VX_OK) {
        l->ops++;
    } else {
        LOG(VX_LOG_ERROR, LOGID_PTL, "accept could not be posted");
    }
}

int ptl_listen_start(void) {
    ptl_listener *l = nullptr;
    int rc = vx_malloc(sizeof *l, &l);
    if (rc != VX_OK) {
        return rc;
    }
    *l = {VX_INVALID_SOCKET, 0, 0, 0};
    // Address 0 with the port in network order. Each bind or listen that finds the port in use
    // moves it up by one; any other error ends the search at once.
    vx_sockaddr a = {VX_AF_INET, vx_htons(g_ptl.tcp_port), 0};
    // Reusable addresses let a second node bind a port that another is
    // about to listen on; its listen then fails and the next port is tried.
    for (uint32_t tries = 0;; tries++) {
        rc = vx_socket_create(VX_SOCK_STREAM, &l->socket);
        if (rc == VX_OK) {
            rc = socket_wrapper_bind((uint32_t)l->socket, &a);
        }
        if (rc == VX_OK) {
            rc = vx_socket_listen(l->socket, PTL_LISTEN_BACKLOG);
        }
        if (rc != VX_SOCKET_ADDR_IN_USE || tries >= LISTEN_RETRIES) {
            break;
        }
        vx_socket_close(&l->socket);
        a.port = vx_htons((uint16_t)(vx_ntohs(a.port) + 1));
    }
    if (rc == VX_OK) {
        rc = socket_wrapper_accept((uint32_t)l->socket, on_accept, l);
    }
    if (rc != VX_OK) {
        vx_socket_close(&l->socket);
        vx_free(l);
        return rc;
    }
    // The first accept is the one outstanding operation.
    l->ops = 1;
    g_ptl.listener = l;
    // The port actually bound, for example 4595 when 4593 and 4594 were in use.
    g_ptl.tcp_port = vx_ntohs(a.port);
    return VX_OK;
}

int ptl_listen_stop(void) {
    // Each drop removes the head from the set, because its accepting flag is set, so the loop ends
    // once every record is dropped.
    while (g_ptl.accepting.count > 0) {
        ptl_accept_drop((ptl_connection *)g_ptl.accepting.head.next->data);
    }
    ptl_listener *l = g_ptl.listener;
    g_ptl.listener = nullptr;
    if (l == nullptr) {
        return VX_OK;
    }
    l->stopping = 1;
    // The cancelled timer's completion sees stopping and frees the listener instead of posting
    // again.
    if (l->retry_timer != 0) {
        asyn_frame_cancel_msg(l->retry_timer);
    }
    if (release_if_done(l)) {
        return VX_OK;
    }
    // The listener closes when its accept came back cancelled.
    return socket_wrapper_cancel_tcp((uint32_t)l->socket);
}
