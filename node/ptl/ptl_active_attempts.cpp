// Outgoing connections through the super nodes: the UDP hole punch, the
// UDP broker and the TCP broker. An attempt lives in the transport's table
// until it ends; loop messages and look-up answers name it by id, so one
// that comes after the attempt ended finds nothing.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/list.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "ptl/ptl.h"
#include "ptl/ptl_attempts.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_sn_state.h"
#include "ptl/ptl_state.h"
#include "ptl/ptl_udp_cmd.h"
#include "socket_wrapper/socket_interface.h"

namespace {

// Each request or probe round is sent SENDS times, counted from the look-up's answer. A punch
// request goes at 0, 10 and 20 s and fails at 30 s. A broker request goes at 0, 6 and 12 s and
// fails at 18 s. Probe rounds go at 0, 5 and 10 s and fail at 15 s.
enum {
    PUNCH_REQ_MS = 10000,
    PUNCH_ROUND_MS = 5000,
    BROKER_MS = 6000,
    SENDS = 3,
    // punch phases
    LOOKING_UP = 0,
    ASKED = 1,
    PROBING = 2,
};

typedef struct attempt {
    // The key of the table, never 0. Timers and look-ups carry it instead of the pointer.
    uint32_t id;
    uint32_t method;
    // Its connected slot reports the outcome; the record does not own it.
    ptl_connection *conn;
    ptl_peer_id peer;
    // Compared with the hash of a punch answer's sender.
    uint32_t peer_hash;
    // The pending super-node look-up, 0 when none; end cancels it.
    uint32_t lookup_id;
    // The super node named by the look-up: requests go there, and punch info is accepted only from
    // its IP.
    uint32_t sn_ip;
    uint16_t sn_port;
    // The message id of the running repeating timer, 0 when none.
    uint32_t timer;
    // Sends in the current phase, compared with SENDS.
    uint32_t tries;
    uint32_t phase;
    // The broker sequence (methods 9 and 11), never 0.
    uint16_t seq;
    // Punch only: this connection's reliable-UDP id, sent in the request and matched against an
    // answer's own_udt_id.
    uint16_t udt_id;
    uint32_t peer_ip;
    // The distinct non-zero ports from the punch info; each round probes all of them.
    uint16_t ports[3];
    uint32_t nports;
    uint32_t handing;  // TCP broker: the 133 is on its way
} attempt;

typedef struct attempts_state {
    // Cleared by ptl_attempts_stop. Callbacks that come later find no attempt.
    int running;
    list all;
    uint32_t next_id;
} attempts_state;

attempts_state g_att;

list_node *node_of(uint32_t id) {
    for (list_node *n = g_att.all.head.next; n != &g_att.all.head; n = n->next) {
        if (((attempt *)n->data)->id == id) {
            return n;
        }
    }
    return nullptr;
}

attempt *by_id(uint32_t id) {
    list_node *n = node_of(id);
    return n != nullptr ? (attempt *)n->data : nullptr;
}

// ptl_attempt_start keeps at most one attempt per connection, so the first match is the only one.
attempt *by_conn(const ptl_connection *c) {
    for (list_node *n = g_att.all.head.next; n != &g_att.all.head; n = n->next) {
        attempt *a = (attempt *)n->data;
        if (a->conn == c) {
            return a;
        }
    }
    return nullptr;
}

// Out of the table with its timer and look-up; the record is freed.
void end(attempt *a) {
    // The connection is left alone. Callers read a->conn before this call and report to it
    // themselves.
    if (a->timer != 0) {
        asyn_frame_cancel_msg(a->timer);
    }
    if (a->lookup_id != 0) {
        ptl_get_peersn_cancel(a->peer, a->lookup_id);
    }
    list_node *n = node_of(a->id);
    if (n != nullptr) {
        list_erase(n, &g_att.all);
    }
    vx_free(a);
}

void fail(attempt *a, int32_t code) {
    // code only reaches the log; the owner hears PTL_ERR_CONNECT_FAILED. The record is freed
    // before the slot runs, so a handler that closes the connection finds no attempt.
    LOG(VX_LOG_INFO, LOGID_PTL, "connect method %u failed: %d", (unsigned)a->method, code);
    if (a->method < PTL_METHOD_SLOTS) {
        g_ptl.stats.connect_failures[a->method]++;
    }
    ptl_connection *c = a->conn;
    end(a);
    ptl_conn_emit(c, c->slots.connected, PTL_ERR_CONNECT_FAILED, 0);
}

void on_timer(device_op *op, int32_t err, int32_t, uint32_t, uint32_t msg_id);

int start_timer(attempt *a, uint32_t ms) {
    // One timer per attempt: a running timer is cancelled first.
    if (a->timer != 0) {
        asyn_frame_cancel_msg(a->timer);
        a->timer = 0;
    }
    // The id, not the pointer, is the timer's user data, so a tick after end finds nothing.
    return asyn_frame_start_timer(on_timer, ASYN_REPEAT_FOREVER, ms, (void *)(uintptr_t)a->id,
                                  &a->timer);
}

void send_request(attempt *a) {
    uint8_t cmd[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;
    uint32_t local_ip = env_get_local_ip();
    // Punch requests carry both ids, the reliable-UDP id and the NAT type. Broker requests carry
    // the sequence, the local IP and this node's UDP or TCP port.
    if (a->method == PTL_METHOD_PUNCH) {
        ptl_cmd_encode_punch_req(cmd, &len, ptl_sn_own_peer_id(), a->peer, a->udt_id,
                                 ptl_sn_nat_type_wire());
    } else if (a->method == PTL_METHOD_UDP_BROKER) {
        ptl_cmd_encode_udp_broker_req(cmd, &len, a->seq, local_ip, g_ptl.udp_port, a->peer,
                                      ptl_sn_own_peer_id());
    } else {
        ptl_cmd_encode_tcp_broker_req(cmd, &len, a->seq, local_ip, g_ptl.tcp_port, a->peer);
    }
    // Each send counts, including the first one from on_lookup.
    a->tries++;
    ptl_sn_send(cmd, len, a->sn_ip, a->sn_port);
}

void probe_round(attempt *a) {
    // A round sends one probe to each collected port and counts as one try.
    a->tries++;
    for (uint32_t i = 0; i < a->nports; i++) {
        ptl_udt_probe(a->conn, a->peer_ip, a->ports[i]);
    }
}

void on_timer(device_op *op, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    attempt *a = g_att.running ? by_id((uint32_t)(uintptr_t)op->user_data) : nullptr;
    // Ignored here: cancelled ticks, ended attempts, ticks of a timer that start_timer replaced
    // (msg_id no longer current), and TCP broker attempts whose acknowledgement is being sent.
    if (err == -2 || a == nullptr || a->timer != msg_id || a->handing) {
        return;
    }
    if (a->tries < SENDS) {
        if (a->phase == PROBING) {
            probe_round(a);
        } else {
            send_request(a);
        }
        return;
    }
    // Cleared before the cancel, so that end does not cancel the same message again.
    a->timer = 0;
    asyn_frame_cancel_msg(msg_id);
    // A punch that never got its info fails as unanswered; one whose probes brought no answer
    // fails as out of rounds.
    int32_t code = a->method == PTL_METHOD_PUNCH
                       ? (a->phase == PROBING ? PTL_ERR_PUNCH_ROUNDS : PTL_ERR_PUNCH_UNANSWERED)
                   : a->method == PTL_METHOD_UDP_BROKER ? PTL_ERR_UDP_BROKER_UNANSWERED
                                                        : PTL_ERR_TCP_BROKER_UNANSWERED;
    fail(a, code);
}

void on_lookup(int32_t err, uint32_t ip, uint16_t port, void *user) {
    attempt *a = g_att.running ? by_id((uint32_t)(uintptr_t)user) : nullptr;
    if (a == nullptr) {
        return;  // ended (closed or stopped) before the answer came
    }
    // The look-up is over, so end must not cancel it.
    a->lookup_id = 0;
    if (err != 0) {
        fail(a, err);
        return;
    }
    a->sn_ip = ip;
    a->sn_port = port;
    a->phase = ASKED;
    send_request(a);
    if (start_timer(a, a->method == PTL_METHOD_PUNCH ? PUNCH_REQ_MS : BROKER_MS) != VX_OK) {
        fail(a, VX_ERR_NO_MEMORY);
    }
}

// 16-bit broker sequences, never 0: a receiver id of 0 means none.
uint16_t next_sequence(uint32_t method) {
    // The UDP and TCP brokers count separately. A candidate is skipped when it is 0 or used by an
    // attempt of the same method, so a counter at 0xFFFF yields 1. After 65536 candidates 0 is
    // returned, and ptl_attempt_start fails with VX_ERR_NO_MEMORY.
    uint16_t *seed = method == PTL_METHOD_UDP_BROKER ? &g_ptl.seed_a : &g_ptl.seed_b;
    for (uint32_t i = 0; i < 0x10000; i++) {
        uint16_t s = ++*seed;
        bool used = s == 0;
        for (list_node *n = g_att.all.head.next; n != &g_att.all.head && !used; n = n->next) {
            attempt *o = (attempt *)n->data;
            used = o->method == method && o->seq == s;
        }
        if (!used) {
            return s;
        }
    }
    return 0;
}

attempt *find_by_seq(uint32_t method, uint32_t seq) {
    for (list_node *n = g_att.all.head.next; n != &g_att.all.head; n = n->next) {
        attempt *a = (attempt *)n->data;
        // Only attempts whose request has gone (ASKED) and that are not handing over take an
        // answer, so a second answer for the same sequence is refused.
        if (a->method == method && a->seq == seq && a->phase == ASKED && !a->handing) {
            return a;
        }
    }
    return nullptr;
}

// ---- the UDP broker's claim ----

ptl_connection *claim(uint16_t receiver_id, uint32_t, uint16_t) {
    // The sequence sent in this node's UDP broker request comes back as the receiver id. The
    // address arguments are not used.
    attempt *a = g_att.running ? find_by_seq(PTL_METHOD_UDP_BROKER, receiver_id) : nullptr;
    if (a == nullptr) {
        return nullptr;
    }
    ptl_connection *c = a->conn;
    // The attempt ends without any report; the caller takes the connection over.
    end(a);
    return c;  // connected once the reliable-UDP handshake ends
}

// ---- punch datagrams ----

int on_punch_info(uint8_t *buf, uint32_t len, const vx_sockaddr *from) {
    ptl_cmd_punch_info p;
    // Every return is 0: this handler never keeps the buffer.
    if (ptl_cmd_decode_punch_info(buf, len, &p) != VX_OK) {
        g_sn.stats.bad++;
        return 0;
    }
    // Info addressed to another node, or any info while stopped, counts as unsolicited.
    if (!g_att.running || std::memcmp(p.receiver, ptl_sn_own_peer_id(), PTL_CMD_PEER_ID_LEN) != 0) {
        g_sn.stats.unsolicited++;
        return 0;
    }
    for (list_node *n = g_att.all.head.next; n != &g_att.all.head; n = n->next) {
        attempt *a = (attempt *)n->data;
        // Matches a punch that asked this super node (by source IP) about this target. Only the
        // first match is served.
        if (a->method != PTL_METHOD_PUNCH || a->phase != ASKED || a->sn_ip != from->ip ||
            std::memcmp(a->peer, p.target, PTL_CMD_PEER_ID_LEN) != 0) {
            continue;
        }
        // A flag of 0 means the peer cannot be reached.
        if (p.flag == 0) {
            fail(a, PTL_ERR_PEER_UNREACHABLE);
            return 0;
        }
        a->peer_ip = p.ip;
        a->nports = 0;
        // Zero ports and repeats are dropped, so 5000, 0, 5000 gives one port, 5000.
        for (uint16_t port : p.ports) {
            bool seen = port == 0;
            for (uint32_t i = 0; i < a->nports && !seen; i++) {
                seen = a->ports[i] == port;
            }
            if (!seen) {
                a->ports[a->nports++] = port;
            }
        }
        if (a->nports == 0 || a->peer_ip == 0) {
            fail(a, PTL_ERR_PEER_UNREACHABLE);
            return 0;
        }
        // Probing restarts the try count, sends the first round now and repeats it every
        // PUNCH_ROUND_MS.
        a->phase = PROBING;
        a->tries = 0;
        probe_round(a);
        if (start_timer(a, PUNCH_ROUND_MS) != VX_OK) {
            fail(a, VX_ERR_NO_MEMORY);
        }
        return 0;
    }
    g_sn.stats.unsolicited++;
    return 0;
}

void punch_connect(attempt *a, uint32_t ip, uint16_t port) {
    ptl_connection *c = a->conn;
    // The attempt ends first, which stops its timer. A connect that cannot start is reported at
    // once.
    end(a);
    if (ptl_udt_connect_addr(c, ip, port) != VX_OK) {
        g_ptl.stats.connect_failures[PTL_METHOD_PUNCH]++;
        ptl_conn_emit(c, c->slots.connected, PTL_ERR_CONNECT_FAILED, 0);
    }
}

int on_punch_answer(uint8_t *buf, uint32_t len, const vx_sockaddr *from) {
    ptl_cmd_punch_answer p;
    if (ptl_cmd_decode_punch_answer(buf, len, &p) != VX_OK) {
        g_sn.stats.bad++;
        return 0;
    }
    uint32_t hash = 0;
    // The sender is matched by hash against each punch's peer_hash.
    str_hash(PTL_CMD_PEER_ID_LEN, (const char *)p.sender, &hash);
    // While stopped the loop starts at null, and every answer counts as unsolicited.
    for (list_node *n = g_att.running ? g_att.all.head.next : nullptr;
         n != nullptr && n != &g_att.all.head; n = n->next) {
        attempt *a = (attempt *)n->data;
        // A punch past its look-up, asked or probing, takes an answer that names no remote id and
        // echoes its own reliable-UDP id.
        if (a->method == PTL_METHOD_PUNCH && a->phase != LOOKING_UP && p.remote_id == 0 &&
            a->udt_id == p.own_udt_id && a->peer_hash == hash) {
            // The source port is put in host order, as ptl_udt_connect_addr takes it.
            punch_connect(a, from->ip, vx_ntohs(from->port));
            return 0;
        }
    }
    g_sn.stats.unsolicited++;
    return 0;
}

// ---- the TCP broker's answer ----

typedef struct hello_ctx {
    // The acknowledgement bytes live here until the send completes; the attempt is named by id, so
    // it may have ended meanwhile.
    ptl_connection *accepted;
    uint32_t attempt_id;
    uint8_t ack[PTL_TCP_ACK_SIZE];
} hello_ctx;

void on_ack_sent(int32_t err, uint32_t, uint8_t *, uint32_t, void *user) {
    hello_ctx *h = (hello_ctx *)user;
    ptl_connection *acc = h->accepted;
    attempt *a = g_att.running ? by_id(h->attempt_id) : nullptr;
    vx_free(h);
    // True means the accepted socket went while the acknowledgement was out. The attempt, if it
    // still exists, fails, and its -2 only reaches the log.
    if (ptl_conn_op_done(acc)) {
        if (a != nullptr) {
            fail(a, -2);  // the accepted socket went first
        }
        return;
    }
    // Either the attempt ended meanwhile or the send failed, so the accepted socket is dropped.
    if (a == nullptr || err != 0) {
        ptl_accept_drop(acc);
        if (a != nullptr) {
            fail(a, err);
        }
        return;
    }
    // The attempt's connection takes the socket; the accepted record goes.
    ptl_connection *c = a->conn;
    // The attempt ends before the connected slot runs. The accepted record leaves the accepting
    // set without being closed.
    end(a);
    ptl_accept_release(acc);
    c->kind = PTL_KIND_TCP;
    c->transport.socket = acc->transport.socket;
    c->method = PTL_METHOD_TCP_BROKER;
    c->peer_ip = acc->peer_ip;
    // Kind 0 marks the accepted record as holding no transport, since its socket now belongs to c.
    acc->kind = PTL_KIND_NONE;
    ptl_connection_destroy(acc);
    ptl_conn_emit(c, c->slots.connected, 0, 0);
}

}  // namespace

void ptl_tcp_broker_hello(ptl_connection *acc) {
    uint32_t seq = 0;
    // The whole command, preread.length bytes as ptl_accept_header set them, carries the broker
    // sequence.
    int rc = ptl_cmd_decode_tcp_hello(acc->preread.data, acc->preread.length, &seq);
    attempt *a = rc == VX_OK && g_att.running ? find_by_seq(PTL_METHOD_TCP_BROKER, seq) : nullptr;
    hello_ctx *h = nullptr;
    // With no matching attempt or no memory, only the accepted socket is dropped; an attempt keeps
    // waiting.
    if (a == nullptr || vx_malloc(sizeof *h, &h) != VX_OK) {
        LOG(VX_LOG_INFO, LOGID_PTL, "tcp broker answer refused: %d", PTL_ERR_BROKER_SEQUENCE);
        ptl_accept_drop(acc);
        return;
    }
    h->accepted = acc;
    h->attempt_id = a->id;
    ptl_cmd_encode_tcp_ack(h->ack, 1);
    if (socket_wrapper_send(acc->transport.socket, h->ack, PTL_TCP_ACK_SIZE, on_ack_sent, h) !=
        VX_OK) {
        vx_free(h);
        ptl_accept_drop(acc);
        return;
    }
    // handing stops timer ticks from resending or failing the attempt and keeps find_by_seq from
    // matching it again. The send is counted on the accepted record so that its close waits.
    a->handing = 1;
    ptl_conn_op_posted(acc);
}

void ptl_punch_early_answer(ptl_connection *c, uint32_t ip, uint16_t port) {
    attempt *a = g_att.running ? by_conn(c) : nullptr;
    // Only a punch past its look-up connects; in every other case the call does nothing.
    if (a != nullptr && a->method == PTL_METHOD_PUNCH && a->phase != LOOKING_UP) {
        punch_connect(a, ip, port);
    }
}

int ptl_attempt_start(ptl_connection *c, uint32_t method, const uint8_t *peer_id) {
    // Refused while stopped, or when the connection already has an attempt.
    if (c == nullptr || peer_id == nullptr || !g_att.running || by_conn(c) != nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    attempt *a = nullptr;
    int rc = vx_malloc(sizeof *a, &a);
    if (rc != VX_OK) {
        return rc;
    }
    std::memset(a, 0, sizeof *a);
    // Ids wrap past 0 to 1, so 0 never names an attempt.
    if (++g_att.next_id == 0) {
        g_att.next_id = 1;
    }
    a->id = g_att.next_id;
    a->method = method;
    a->conn = c;
    std::memcpy(a->peer, peer_id, sizeof a->peer);
    str_hash(PTL_CMD_PEER_ID_LEN, (const char *)a->peer, &a->peer_hash);
    if (method == PTL_METHOD_PUNCH) {
        rc = ptl_udt_local_id(c, &a->udt_id);
    } else {
        a->seq = next_sequence(method);
        rc = a->seq != 0 ? VX_OK : VX_ERR_NO_MEMORY;
    }
    if (rc == VX_OK) {
        rc = list_insert(&g_att.all.head, &g_att.all, a);
    }
    if (rc != VX_OK) {
        vx_free(a);
        return rc;
    }
    // The attempt stays in LOOKING_UP (0, from the memset) until on_lookup names the super node.
    rc = ptl_get_peersn(a->peer, on_lookup, (void *)(uintptr_t)a->id, &a->lookup_id);
    if (rc != VX_OK) {
        // Cleared so that end does not cancel a look-up that never started.
        a->lookup_id = 0;
        end(a);
        return rc;
    }
    c->method = method;
    // Broker attempts count as connects when they start; punches are not counted here.
    if (method != PTL_METHOD_PUNCH) {
        g_ptl.stats.connects[method]++;
    }
    return VX_OK;
}

int ptl_attempt_close(ptl_connection *c) {
    attempt *a = g_att.running ? by_conn(c) : nullptr;
    if (a != nullptr) {
        // The owner closed, so it hears nothing. Later ticks, look-up answers and datagrams find
        // no attempt.
        a->conn = nullptr;
        end(a);
    }
    return VX_OK;
}

int ptl_attempts_start(void) {
    list_init(&g_att.all);
    g_att.running = 1;
    ptl_udp_set_handler(PTL_CMD_PUNCH_INFO, on_punch_info);
    ptl_udp_set_handler(PTL_CMD_PUNCH_ANSWER, on_punch_answer);
    ptl_udt_set_claim_hook(claim);
    return ptl_passive_start();
}

int ptl_attempts_stop(void) {
    if (!g_att.running) {
        return VX_OK;
    }
    // Handlers and the claim hook go first, so no datagram reaches an attempt while the table
    // empties.
    ptl_passive_stop();
    ptl_udp_set_handler(PTL_CMD_PUNCH_INFO, nullptr);
    ptl_udp_set_handler(PTL_CMD_PUNCH_ANSWER, nullptr);
    ptl_udt_set_claim_hook(nullptr);
    // Each owner hears -2 once, as for a pending TCP connect.
    while (g_att.all.count > 0) {
        // end frees the head record, so each pass takes the new head; the owner is read before the
        // record goes.
        attempt *a = (attempt *)g_att.all.head.next->data;
        ptl_connection *c = a->conn;
        end(a);
        if (c != nullptr) {
            ptl_conn_emit(c, c->slots.connected, -2, 0);
        }
    }
    // Cleared only after the last owner has heard -2.
    g_att.running = 0;
    return VX_OK;
}
