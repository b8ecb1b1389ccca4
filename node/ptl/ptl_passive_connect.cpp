// The passive halves of punching and brokers: what the own super node
// relays when another node asks for this one. Relays are taken only from
// the own super node's address, each table is bounded, and a repeated
// relay changes nothing.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/list.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "log/logger.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_attempts.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_sn_state.h"
#include "ptl/ptl_state.h"
#include "ptl/ptl_udp_cmd.h"
#include "socket_wrapper/socket_interface.h"

namespace {

// Answers a node's own super node when it relays another node's request to reach this one. There
// are three kinds of relay, and each is checked against the super node's address and then
// deduplicated against its own bounded table. A punch relay is answered with up to PUNCH_SENDS UDP
// answers on a repeating timer. A UDP broker relay opens a connect-back transport and leaves a
// guard behind. A TCP broker relay connects, sends a hello and waits for an ack, then hands the
// socket to a new connection. ptl_passive_start must run before relays are handled, and
// ptl_passive_stop empties every table.
enum {
    PUNCH_MAX = 64,
    GUARD_MAX = 64,
    TCP_MAX = 16,
    PUNCH_MS = 5000,
    PUNCH_SENDS = 3,
    GUARD_LIFE_S = 600,
};

// One punch in progress. The timer carries id rather than the pointer, so a timer that fires after
// the record is freed finds nothing. requester_udt_id together with requester_hash (a hash of the
// requester's peer id) identifies a repeated relay, and tries counts the answers already sent.
typedef struct passive_punch {
    uint32_t id;
    uint16_t requester_udt_id;
    uint32_t requester_hash;
    ptl_cmd_addr addr;
    uint32_t timer;
    uint32_t tries;
} passive_punch;

// Remembers one handled UDP broker relay for GUARD_LIFE_S seconds after time, so that the same
// seq, address and requester arriving again within that window is ignored. The guard is kept
// whatever the connect-back's outcome.
typedef struct udp_guard {
    uint32_t seq;
    ptl_cmd_addr addr;
    uint32_t time;  // seconds
    ptl_peer_id requester;
} udp_guard;

// One TCP connect-back. ops counts socket operations still outstanding. Once stopping is set, the
// record is freed only when the last of them comes back. hello and ack live here because the
// asynchronous send and receive use these buffers until their callbacks run.
typedef struct tcp_passive {
    uint32_t socket;
    ptl_cmd_addr addr;
    uint32_t seq;
    uint32_t ops;
    uint32_t stopping;
    uint8_t hello[PTL_TCP_HELLO_SIZE];
    uint8_t ack[PTL_TCP_ACK_SIZE];
} tcp_passive;

typedef struct passive_state {
    int running;
    list punches;
    list guards;
    list tcps;
    // Source of punch ids. Zero is skipped, so an id is never 0.
    uint32_t next_id;
} passive_state;

// Shared by every handler and timer below. running gates all of them after ptl_passive_stop.
passive_state g_pass;

// Whole seconds from vx_time_ms. Guard ages are computed by unsigned subtraction of these values.
uint32_t now_s() {
    uint32_t ms = 0;
    vx_time_ms(&ms);
    return ms / 1000;
}

// Relays come from the own super node; with none known nobody may relay.
bool from_own_sn(const vx_sockaddr *from) {
    // ptl_sn_own_ip gives 0 until a super node answer is accepted, so every relay is refused
    // before then.
    uint32_t sn = ptl_sn_own_ip();
    if (sn == 0 || from->ip != sn) {
        g_sn.stats.unsolicited++;
        return false;
    }
    return true;
}

// ---- passive punch ----

list_node *punch_node(uint32_t id) {
    // Linear scan of at most PUNCH_MAX records.
    for (list_node *n = g_pass.punches.head.next; n != &g_pass.punches.head; n = n->next) {
        if (((passive_punch *)n->data)->id == id) {
            return n;
        }
    }
    return nullptr;
}

// tries is counted even when the send fails, so a failing send still moves the punch toward being
// dropped.
void send_punch_answer(passive_punch *p) {
    uint8_t cmd[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;
    ptl_cmd_encode_punch_answer(cmd, &len, ptl_sn_own_peer_id(), p->requester_udt_id);
    p->tries++;
    ptl_sn_send(cmd, len, p->addr.ip, p->addr.port);
}

// The timer is cancelled before the record is freed, so a repeating timer does not outlive its
// record.
void drop_punch(list_node *n) {
    passive_punch *p = (passive_punch *)n->data;
    if (p->timer != 0) {
        asyn_frame_cancel_msg(p->timer);
    }
    list_erase(n, &g_pass.punches);
    vx_free(p);
}

// The record's timer id must equal msg_id, so a fire that belongs to some other or older timer is
// ignored. An err of -2 returns at once. Worked example: the relay sends answer 1 (tries 1); at 5
// s and 10 s the timer sends answers 2 and 3; at 15 s tries is 3, not below PUNCH_SENDS, so the
// punch is dropped.
void on_punch_timer(device_op *op, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    list_node *n = g_pass.running ? punch_node((uint32_t)(uintptr_t)op->user_data) : nullptr;
    if (err == -2 || n == nullptr || ((passive_punch *)n->data)->timer != msg_id) {
        return;
    }
    passive_punch *p = (passive_punch *)n->data;
    if (p->tries < PUNCH_SENDS) {
        send_punch_answer(p);
    } else {
        drop_punch(n);
    }
}

// Always returns 0. Every refusal is silent apart from the counters.
int on_punch_relay(uint8_t *buf, uint32_t len, const vx_sockaddr *from) {
    ptl_cmd_punch_relay r;
    if (ptl_cmd_decode_punch_relay(buf, len, &r) != VX_OK) {
        g_sn.stats.bad++;
        return 0;
    }
    if (!g_pass.running || !from_own_sn(from) || r.addr.ip == 0 || r.addr.port == 0) {
        return 0;
    }
    // The requester is hashed over exactly PTL_CMD_PEER_ID_LEN bytes, because the id field need
    // not be NUL-terminated.
    uint32_t hash = 0;
    str_hash(PTL_CMD_PEER_ID_LEN, (const char *)r.requester, &hash);
    for (list_node *n = g_pass.punches.head.next; n != &g_pass.punches.head; n = n->next) {
        passive_punch *p = (passive_punch *)n->data;
        if (p->requester_udt_id == r.requester_udt_id && p->requester_hash == hash) {
            return 0;  // already answering it
        }
    }
    passive_punch *p = nullptr;
    // The table check comes before allocation, so a full table costs nothing.
    if (g_pass.punches.count >= PUNCH_MAX || vx_malloc(sizeof *p, &p) != VX_OK) {
        return 0;
    }
    std::memset(p, 0, sizeof *p);
    // If ++next_id wraps to 0, it is incremented again to 1. This keeps ids non-zero.
    p->id = ++g_pass.next_id != 0 ? g_pass.next_id : ++g_pass.next_id;
    p->requester_udt_id = r.requester_udt_id;
    p->requester_hash = hash;
    p->addr = r.addr;
    if (list_insert(&g_pass.punches.head, &g_pass.punches, p) != VX_OK) {
        vx_free(p);
        return 0;
    }
    send_punch_answer(p);
    // The first answer goes out at once, and the timer supplies the remaining ones.
    if (asyn_frame_start_timer(on_punch_timer, ASYN_REPEAT_FOREVER, PUNCH_MS,
                               (void *)(uintptr_t)p->id, &p->timer) != VX_OK) {
        // If no timer can be started, the answer already sent stands. The record is removed so
        // that it does not block a later relay from the same requester.
        drop_punch(g_pass.punches.head.prev);
    }
    return 0;
}

// ---- passive UDP broker ----

void sweep_guards(uint32_t now) {
    // The next node is taken before any erase, so freeing the current one does not break the walk.
    for (list_node *n = g_pass.guards.head.next; n != &g_pass.guards.head;) {
        list_node *next = n->next;
        udp_guard *g = (udp_guard *)n->data;
        if (now - g->time >= GUARD_LIFE_S) {
            list_erase(n, &g_pass.guards);
            vx_free(g);
        }
        n = next;
    }
}

// seq must lie in 1..65535 because it is narrowed to uint16_t for ptl_udt_create. Zero is refused
// as well.
int on_udp_broker_relay(uint8_t *buf, uint32_t len, const vx_sockaddr *from) {
    ptl_cmd_broker_relay r;
    if (ptl_cmd_decode_udp_broker_relay(buf, len, &r) != VX_OK) {
        g_sn.stats.bad++;
        return 0;
    }
    if (!g_pass.running || !from_own_sn(from) || r.addr.ip == 0 || r.addr.port == 0 || r.seq == 0 ||
        r.seq > 0xFFFF) {
        return 0;
    }
    uint32_t now = now_s();
    // Expired guards are swept first, so they neither block a repeat nor count toward GUARD_MAX.
    sweep_guards(now);
    for (list_node *n = g_pass.guards.head.next; n != &g_pass.guards.head; n = n->next) {
        udp_guard *g = (udp_guard *)n->data;
        if (g->seq == r.seq && g->addr.ip == r.addr.ip && g->addr.port == r.addr.port &&
            std::memcmp(g->requester, r.requester, sizeof g->requester) == 0) {
            return 0;
        }
    }
    udp_guard *g = nullptr;
    if (g_pass.guards.count >= GUARD_MAX || vx_malloc(sizeof *g, &g) != VX_OK) {
        return 0;
    }
    *g = {r.seq, r.addr, now, {}};
    std::memcpy(g->requester, r.requester, sizeof g->requester);
    ptl_connection *c = nullptr;
    // The guard is inserted before the connect-back starts. A repeat that arrives while the
    // connect-back is still running is therefore already ignored.
    int rc = list_insert(&g_pass.guards.head, &g_pass.guards, g);
    if (rc != VX_OK) {
        vx_free(g);
        return 0;
    }
    rc = ptl_connection_create(&c);
    if (rc == VX_OK) {
        // The transport's own until its first command is handed over.
        c->accepting = 1;
        rc = ptl_udt_create(c, (const char *)r.requester, (uint16_t)r.seq);
        if (rc == VX_OK) {
            rc = ptl_udt_connect_addr(c, r.addr.ip, r.addr.port);
            if (rc != VX_OK) {
                // Once ptl_udt_create has succeeded, a failed connect goes through ptl_accept_drop
                // rather than ptl_connection_destroy. The connection was marked accepting above.
                ptl_accept_drop(c);
            }
        } else {
            ptl_connection_destroy(c);
        }
    }
    if (rc != VX_OK) {
        // A failed connect-back is only logged. Its guard stays, so the same relay is not retried
        // within the guard's life.
        LOG(VX_LOG_INFO, LOGID_PTL, "udp broker connect-back failed: %d", rc);
    }
    return 0;
}

// ---- passive TCP broker ----

void tcp_forget(tcp_passive *t) {
    // Unlinks only and does not free. It does nothing if the record is no longer listed, as
    // happens after ptl_passive_stop has popped it.
    for (list_node *n = g_pass.tcps.head.next; n != &g_pass.tcps.head; n = n->next) {
        if (n->data == t) {
            list_erase(n, &g_pass.tcps);
            return;
        }
    }
}

// One operation came back; false when the record is done with.
bool tcp_op_back(tcp_passive *t, int32_t err) {
    // On success with no stop pending, the caller continues. On the first failure, the record
    // leaves the table, is marked stopping and has its socket cancelled. Whichever operation comes
    // back last closes the socket and frees the record. Example: a stop during a pending connect
    // pops the record and cancels; when the connect callback then returns, ops goes from 1 to 0
    // and the record is freed.
    t->ops--;
    if (err == 0 && !t->stopping) {
        return true;
    }
    if (!t->stopping) {
        tcp_forget(t);
        t->stopping = 1;
        socket_wrapper_cancel_tcp(t->socket);
    }
    if (t->ops == 0) {
        vx_socket s = (vx_socket)t->socket;
        vx_socket_close(&s);
        vx_free(t);
    }
    return false;
}

void on_tcp_ack(int32_t err, uint32_t, uint8_t *, uint32_t, void *user) {
    tcp_passive *t = (tcp_passive *)user;
    uint32_t result = 0;
    // A transport success still fails unless the ack decodes and carries result 1.
    if (err == 0 &&
        (ptl_cmd_decode_tcp_ack(t->ack, PTL_TCP_ACK_SIZE, &result) != VX_OK || result != 1)) {
        err = -1;
    }
    if (!tcp_op_back(t, err)) {
        return;
    }
    // On success ops is already 0 here. The record leaves the table, and its socket passes to the
    // connection instead of being closed.
    tcp_forget(t);
    ptl_connection *c = nullptr;
    if (ptl_connection_create(&c) != VX_OK) {
        // ops is counted back up so that tcp_op_back can take the failure path, which closes the
        // socket and frees the record as ops drops from 1 to 0.
        t->ops++;
        tcp_op_back(t, -1);
        return;
    }
    c->kind = PTL_KIND_TCP;
    c->transport.socket = t->socket;
    c->method = PTL_METHOD_PASSIVE_TCP_BROKER;
    c->peer_ip = t->addr.ip;
    g_ptl.stats.connects[PTL_METHOD_PASSIVE_TCP_BROKER]++;
    vx_free(t);
    ptl_accept_first_command(c);
}

void on_tcp_hello_sent(int32_t err, uint32_t, uint8_t *, uint32_t, void *user) {
    tcp_passive *t = (tcp_passive *)user;
    if (!tcp_op_back(t, err)) {
        return;
    }
    // The answer follows at once or not at all: the slot is not held for
    // the usual receive time-out.
    if (socket_wrapper_recv_ex(t->socket, t->ack, PTL_TCP_ACK_SIZE, on_tcp_ack, t, 0,
                               SOCKET_WRAPPER_CONNECT_TIMEOUT_MS) != VX_OK) {
        t->ops++;
        tcp_op_back(t, -1);
        return;
    }
    // Counts the receive just registered, so that on_tcp_ack's tcp_op_back balances it.
    t->ops++;
}

void on_tcp_connected(int32_t err, uint32_t, void *user) {
    tcp_passive *t = (tcp_passive *)user;
    if (!tcp_op_back(t, err)) {
        return;
    }
    // The hello carries the relayed seq, which lets the requester match this connection to its
    // request.
    ptl_cmd_encode_tcp_hello(t->hello, t->seq);
    if (socket_wrapper_send(t->socket, t->hello, PTL_TCP_HELLO_SIZE, on_tcp_hello_sent, t) !=
        VX_OK) {
        t->ops++;
        tcp_op_back(t, -1);
        return;
    }
    t->ops++;
}

int on_tcp_broker_relay(uint8_t *buf, uint32_t len, const vx_sockaddr *from) {
    ptl_cmd_broker_relay r;
    if (ptl_cmd_decode_tcp_broker_relay(buf, len, &r) != VX_OK) {
        g_sn.stats.bad++;
        return 0;
    }
    if (!g_pass.running || !from_own_sn(from) || r.addr.ip == 0 || r.addr.port == 0) {
        return 0;
    }
    // A repeat is matched on seq and address only. Unlike the UDP guard, it stays matched only
    // while a connect-back is in flight.
    for (list_node *n = g_pass.tcps.head.next; n != &g_pass.tcps.head; n = n->next) {
        tcp_passive *t = (tcp_passive *)n->data;
        if (t->seq == r.seq && t->addr.ip == r.addr.ip && t->addr.port == r.addr.port) {
            return 0;
        }
    }
    tcp_passive *t = nullptr;
    if (g_pass.tcps.count >= TCP_MAX || vx_malloc(sizeof *t, &t) != VX_OK) {
        return 0;
    }
    std::memset(t, 0, sizeof *t);
    t->addr = r.addr;
    t->seq = r.seq;
    vx_socket s = VX_INVALID_SOCKET;
    if (vx_socket_create(VX_SOCK_STREAM, &s) != VX_OK) {
        vx_free(t);
        return 0;
    }
    t->socket = (uint32_t)s;
    // The port is converted to network order. The ip field is used as the relay carried it.
    vx_sockaddr to = {VX_AF_INET, vx_htons(r.addr.port), r.addr.ip};
    if (list_insert(&g_pass.tcps.head, &g_pass.tcps, t) != VX_OK ||
        socket_wrapper_connect_addr(t->socket, &to, on_tcp_connected, t) != VX_OK) {
        tcp_forget(t);
        vx_socket_close(&s);
        vx_free(t);
        return 0;
    }
    // The single outstanding operation is the connect whose callback is on_tcp_connected.
    t->ops = 1;
    return 0;
}

}  // namespace

// The lists are initialised before the handlers are registered, so no relay can reach an
// uninitialised table.
int ptl_passive_start(void) {
    list_init(&g_pass.punches);
    list_init(&g_pass.guards);
    list_init(&g_pass.tcps);
    g_pass.running = 1;
    ptl_udp_set_handler(PTL_CMD_PUNCH_RELAY, on_punch_relay);
    ptl_udp_set_handler(PTL_CMD_UDP_BROKER_RELAY, on_udp_broker_relay);
    ptl_udp_set_handler(PTL_CMD_TCP_BROKER_RELAY, on_tcp_broker_relay);
    return VX_OK;
}

int ptl_passive_stop(void) {
    if (!g_pass.running) {
        return VX_OK;
    }
    // Handlers are removed first, so no new relay can arrive while the tables are emptied.
    ptl_udp_set_handler(PTL_CMD_PUNCH_RELAY, nullptr);
    ptl_udp_set_handler(PTL_CMD_UDP_BROKER_RELAY, nullptr);
    ptl_udp_set_handler(PTL_CMD_TCP_BROKER_RELAY, nullptr);
    while (g_pass.punches.count > 0) {
        drop_punch(g_pass.punches.head.next);
    }
    void *item = nullptr;
    while (list_pop_front(&g_pass.guards, &item) == VX_OK && item != nullptr) {
        vx_free(item);
        item = nullptr;
    }
    // Connect-backs still running end when their operation comes back.
    while (list_pop_front(&g_pass.tcps, &item) == VX_OK && item != nullptr) {
        tcp_passive *t = (tcp_passive *)item;
        t->stopping = 1;
        socket_wrapper_cancel_tcp(t->socket);
        item = nullptr;
    }
    // Cleared last. Timer and socket callbacks that arrive after this see running at 0 or find no
    // record.
    g_pass.running = 0;
    return VX_OK;
}
