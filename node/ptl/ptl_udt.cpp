// Reliable UDP joined to the transport: the core's datagrams go out through
// the UDP send queue, its timers and completions run as loop messages, and
// its owner events reach the connection's slots.
//
// Loop messages that come back after their connection or the whole module
// is gone must find nothing: every timer and completion is kept in a table
// by message id, and a message whose id is not there is ignored.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/map.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_state.h"
#include "ptl/udt/udt_interface.h"

namespace {

enum { POSTED_TIMER = 0, POSTED_COMPLETION = 1 };

// A repeating timer of a core connection, or a posted sent/received
// completion waiting for its zero-time message.
typedef struct udt_posted {
    uint32_t msg_id;
    uint32_t what;  // POSTED_TIMER or POSTED_COMPLETION
    udt_conn *uc;
    uint32_t kind;  // timer kind, or event kind
    ptl_connection *conn;
    int32_t error;
    uint32_t bytes;
} udt_posted;

typedef struct udt_shim {
    int running;
    udt_module mod;
    mempool *posted_pool;
    map by_id;              // every udt_posted, by message id
    map by_timer;           // timers, by (connection, kind)
    ptl_connection *conns;  // every connection of kind 2
    ptl_udt_claim_fn claim;
} udt_shim;

udt_shim g_udt;

uint32_t now_ms() {
    uint32_t ms = 0;
    vx_time_ms(&ms);
    return ms;
}

int compare_id(const void *key, const void *node) {
    uint32_t a = ((const udt_posted *)key)->msg_id;
    uint32_t b = ((const udt_posted *)node)->msg_id;
    return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_timer(const void *key, const void *node) {
    const udt_posted *a = (const udt_posted *)key;
    const udt_posted *b = (const udt_posted *)node;
    if (a->uc != b->uc) {
        return a->uc < b->uc ? -1 : 1;
    }
    return a->kind < b->kind ? -1 : (a->kind > b->kind ? 1 : 0);
}

udt_posted *find_posted(uint32_t msg_id) {
    udt_posted key = {};
    key.msg_id = msg_id;
    void *found = nullptr;
    map_find(&g_udt.by_id, &found, &key);
    return (udt_posted *)found;
}

void forget_posted(udt_posted *p) {
    map_erase(&g_udt.by_id, p);
    if (p->what == POSTED_TIMER) {
        map_erase(&g_udt.by_timer, p);
    }
    mempool_free(g_udt.posted_pool, p);
}

int keep_posted(const udt_posted *src) {
    udt_posted *p = nullptr;
    int rc = mempool_alloc(g_udt.posted_pool, (void **)&p);
    if (rc != VX_OK) {
        return rc;
    }
    *p = *src;
    rc = map_insert(&g_udt.by_id, p);
    if (rc == VX_OK && p->what == POSTED_TIMER) {
        rc = map_insert(&g_udt.by_timer, p);
        if (rc != VX_OK) {
            map_erase(&g_udt.by_id, p);
        }
    }
    if (rc != VX_OK) {
        mempool_free(g_udt.posted_pool, p);
    }
    return rc;
}

// ---- the connection list ----

void link_conn(ptl_connection *c) {
    c->udt_prev = nullptr;
    c->udt_next = g_udt.conns;
    if (g_udt.conns != nullptr) {
        g_udt.conns->udt_prev = c;
    }
    g_udt.conns = c;
}

// counted: 0 for a broker attempt's connection, counted when it started.
void take_over(ptl_connection *c, udt_conn *uc, uint32_t method, uint32_t ip,
               uint32_t counted = 1) {
    c->kind = PTL_KIND_UDT;
    c->transport.udt = uc;
    c->method = method;
    c->peer_ip = ip;
    g_ptl.stats.connects[method] += counted;
    link_conn(c);
}

// ---- owner events ----

void deliver(ptl_connection *c, uint32_t kind, int32_t err, uint32_t bytes) {
    if (kind == UDT_EV_SENT) {
        ptl_conn_emit(c, c->slots.sent, err, bytes);
        return;
    }
    if (c->read_done != nullptr) {
        auto done = c->read_done;
        c->read_done = nullptr;
        done(c, err, bytes);
        return;
    }
    ptl_conn_emit_received(c, err, bytes);
}

void on_completion(device_op *, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    udt_posted *p = g_udt.running ? find_posted(msg_id) : nullptr;
    if (p == nullptr) {
        return;  // its connection or the module went first
    }
    udt_posted done = *p;
    forget_posted(p);
    ptl_connection *c = done.conn;
    // A closed owner hears nothing more; the close may end in event_done.
    bool to_owner = err != -2 && !c->closing;
    udt_on_event_done(&g_udt.mod, done.uc, msg_id);
    if (to_owner) {
        deliver(c, done.kind, done.error, done.bytes);
    }
}

int post_completion(udt_conn *uc, ptl_connection *c, uint32_t kind, int32_t err, uint32_t bytes,
                    uint32_t *msg_id) {
    device_op op;
    std::memset(&op, 0, sizeof op);
    op.kind = 2;
    uint32_t id = 0;
    int rc = asyn_frame_post_msg(on_completion, &op, 1, 0, &id);
    if (rc != VX_OK) {
        return rc;
    }
    udt_posted p = {id, POSTED_COMPLETION, uc, kind, c, err, bytes};
    rc = keep_posted(&p);
    if (rc != VX_OK) {
        asyn_frame_cancel_msg(id);
        return rc;
    }
    *msg_id = id;
    return VX_OK;
}

int sink_event(void *, udt_conn *uc, void *owner, uint32_t kind, int error, uint32_t bytes,
               uint32_t *msg_id) {
    ptl_connection *c = (ptl_connection *)owner;
    if (c == nullptr) {
        return VX_OK;
    }
    switch (kind) {
        case UDT_EV_CONNECTED:
            if (c->accepting) {
                ptl_udt_accepted(c, error);
            } else {
                ptl_conn_emit(c, c->slots.connected, error, 0);
            }
            return VX_OK;
        case UDT_EV_CLOSED:
            if (c->accepting) {
                ptl_accept_drop(c);
            } else {
                ptl_conn_emit(c, c->slots.connected, error, 0);
            }
            return VX_OK;
        case UDT_EV_SENT:
        case UDT_EV_RECEIVED:
            // Completions run from the loop, as socket completions do; when
            // none can be posted the owner hears it now.
            if (post_completion(uc, c, kind, error, bytes, msg_id) != VX_OK) {
                *msg_id = 0;
                deliver(c, kind, error, bytes);
            }
            return VX_OK;
        case UDT_EV_CLOSE_DONE:
            ptl_conn_op_done(c);
            return VX_OK;
        case UDT_EV_EARLY_ANSWER: {
            uint32_t ip = 0;
            uint16_t port = 0;
            udt_get_peer(uc, &ip, &port);
            ptl_punch_early_answer(c, ip, vx_ntohs(port));
            return VX_OK;
        }
        default:
            return VX_OK;
    }
}

// ---- datagrams ----

void on_datagram_sent(int32_t, uint32_t, uint8_t *, uint32_t, void *user) {
    udt_on_sent(&g_udt.mod, (udt_packet *)user);
}

int sink_datagram(void *, const uint8_t *bytes, uint32_t len, uint32_t ip, uint16_t port,
                  udt_packet *held) {
    uint16_t host_port = vx_ntohs(port);
    if (held != nullptr) {
        // Data packets go out from UDT's own buffer, which stays put until
        // the queue's completion says the socket is done with it.
        if (ptl_udp_send_ex((uint8_t *)bytes, len, ip, host_port, on_datagram_sent, held) ==
            VX_OK) {
            return UDT_HELD;
        }
        return 0;  // lost on the way: retransmission repairs it
    }
    uint8_t *copy = nullptr;
    if (vx_malloc(len, &copy) != VX_OK) {
        return 0;
    }
    std::memcpy(copy, bytes, len);
    if (ptl_udp_send_addr(copy, len, ip, host_port) != VX_OK) {
        vx_free(copy);
    }
    return 0;
}

int handle_datagram(uint8_t *buf, uint32_t len, const vx_sockaddr *from) {
    if (!g_udt.running) {
        return 0;
    }
    int rc = udt_on_datagram(&g_udt.mod, buf, len, from->ip, from->port, now_ms());
    return rc == UDT_KEPT ? 1 : 0;
}

int sink_release(void *, uint8_t *buffer) {
    return ptl_udp_buffer_release(buffer);
}

int sink_budget(void *) {
    if (ptl_udp_scratch_active()) {
        return UDT_BUDGET_OUT;
    }
    return g_ptl.stats.udp_low_buffer ? UDT_BUDGET_LOW : UDT_BUDGET_OK;
}

// ---- timers ----

void on_timer(device_op *, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    udt_posted *p = g_udt.running ? find_posted(msg_id) : nullptr;
    if (p == nullptr) {
        return;  // cancelled
    }
    if (err != -1) {
        forget_posted(p);  // the loop ended it
        return;
    }
    if (p->kind == UDT_TIMER_RETRY) {
        udt_on_retry(&g_udt.mod, p->uc, now_ms());
    } else {
        udt_on_tick(&g_udt.mod, p->uc, now_ms());
    }
}

int sink_timer(void *, udt_conn *uc, uint32_t kind, uint32_t period_ms) {
    udt_posted key = {};
    key.uc = uc;
    key.kind = kind;
    void *found = nullptr;
    if (map_find(&g_udt.by_timer, &found, &key) == VX_OK && found != nullptr) {
        udt_posted *old = (udt_posted *)found;
        asyn_frame_cancel_msg(old->msg_id);
        forget_posted(old);
    }
    if (period_ms == 0) {
        return VX_OK;
    }
    uint32_t id = 0;
    int rc = asyn_frame_start_timer(on_timer, ASYN_REPEAT_FOREVER, period_ms, nullptr, &id);
    if (rc != VX_OK) {
        LOG(VX_LOG_ERROR, LOGID_PTL, "udt timer not started: %d", rc);
        return rc;
    }
    udt_posted p = {id, POSTED_TIMER, uc, kind, nullptr, 0, 0};
    rc = keep_posted(&p);
    if (rc != VX_OK) {
        asyn_frame_cancel_msg(id);
    }
    return rc;
}

int sink_cancel(void *, uint32_t msg_id) {
    // The entry stays: the cancelled message still comes back and ends it.
    return asyn_frame_cancel_msg(msg_id);
}

// ---- passive connections ----

int sink_accept(void *, udt_conn *uc, uint32_t ip, uint16_t port, uint16_t receiver_id,
                void **owner) {
    if (receiver_id != 0) {
        ptl_connection *c =
            g_udt.claim != nullptr ? g_udt.claim(receiver_id, ip, vx_ntohs(port)) : nullptr;
        if (c == nullptr || c->kind != PTL_KIND_NONE) {
            return -1;
        }
        take_over(c, uc, PTL_METHOD_UDP_BROKER, ip, 0);
        *owner = c;
        return VX_OK;
    }
    ptl_connection *c = nullptr;
    if (ptl_connection_create(&c) != VX_OK) {
        return -1;
    }
    uint32_t method = env_is_private_address() ? PTL_METHOD_PASSIVE_PUNCH : PTL_METHOD_PASSIVE_UDT;
    take_over(c, uc, method, ip);
    c->accepting = 1;  // the transport's own until the first command is handed over
    *owner = c;
    return VX_OK;
}

// The connection is usable for the owner's reads and writes.
int open_udt(ptl_connection *c, udt_conn **out) {
    if (c == nullptr || c->kind != PTL_KIND_UDT || !g_udt.running) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (c->transport.udt == nullptr) {
        return PTL_ERR_RESET;  // the transport stopped under it
    }
    *out = (udt_conn *)c->transport.udt;
    return VX_OK;
}

}  // namespace

int ptl_udt_start(void) {
    std::memset((void *)&g_udt.mod, 0, sizeof g_udt.mod);
    g_udt.conns = nullptr;
    int rc = mempool_create(&g_udt.posted_pool, sizeof(udt_posted), 256);
    if (rc != VX_OK) {
        return rc;
    }
    map_init(&g_udt.by_id, compare_id);
    map_init(&g_udt.by_timer, compare_timer);
    char peer_id[UDT_PEER_ID_LEN + 1] = {};
    env_get_peerid(peer_id, UDT_PEER_ID_LEN);
    udt_sink sink = {nullptr,     sink_datagram, sink_timer,   sink_event,
                     sink_cancel, sink_accept,   sink_release, sink_budget};
    rc = udt_init(&g_udt.mod, peer_id, ptl_next_random(), &sink);
    if (rc != VX_OK) {
        mempool_destroy(g_udt.posted_pool);
        g_udt.posted_pool = nullptr;
        return rc;
    }
    static const uint8_t TYPES[] = {6, 7, 8, 17, 18};
    for (uint8_t t : TYPES) {
        ptl_udp_set_handler(t, handle_datagram);
    }
    g_udt.running = 1;
    return VX_OK;
}

// After the UDP send queue was dropped: its completions gave the held
// packets back already.
int ptl_udt_stop(void) {
    if (!g_udt.running) {
        return VX_OK;
    }
    static const uint8_t TYPES[] = {6, 7, 8, 17, 18};
    for (uint8_t t : TYPES) {
        ptl_udp_set_handler(t, nullptr);
    }
    // Messages still out come back to an empty table.
    for (map_node *n = g_udt.by_id.header.left; n != &g_udt.by_id.header;) {
        udt_posted *p = (udt_posted *)n->item;
        map_next_node(n, &g_udt.by_id, &n);
        asyn_frame_cancel_msg(p->msg_id);
        mempool_free(g_udt.posted_pool, p);
    }
    map_clear(&g_udt.by_id);
    map_clear(&g_udt.by_timer);
    mempool_destroy(g_udt.posted_pool);
    g_udt.posted_pool = nullptr;
    g_udt.running = 0;
    // Connections outlive the core: they fail from now on, closes waiting
    // for the core finish, and the ones nobody took are freed.
    while (g_udt.conns != nullptr) {
        ptl_connection *c = g_udt.conns;
        ptl_udt_forget(c);
        c->transport.udt = nullptr;
        c->read_done = nullptr;
        if (c->accepting) {
            c->accepting = 0;
            c->free_on_close = 1;
            c->closing = 1;
            ptl_conn_op_posted(c);
        }
        if (c->closing && c->ops_pending > 0) {
            ptl_conn_op_done(c);
        }
    }
    udt_uninit(&g_udt.mod);
    return VX_OK;
}

void ptl_udt_forget(ptl_connection *c) {
    if (c->udt_prev != nullptr) {
        c->udt_prev->udt_next = c->udt_next;
    } else if (g_udt.conns == c) {
        g_udt.conns = c->udt_next;
    }
    if (c->udt_next != nullptr) {
        c->udt_next->udt_prev = c->udt_prev;
    }
    c->udt_prev = c->udt_next = nullptr;
}

static int create_with_method(ptl_connection *c, const char *peer_id, uint16_t remote_id,
                              uint32_t method) {
    if (c == nullptr || peer_id == nullptr || c->kind != PTL_KIND_NONE || c->closing) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (!g_udt.running) {
        return -1;
    }
    udt_conn *uc = nullptr;
    int rc = udt_create(&g_udt.mod, c, peer_id, remote_id, &uc);
    if (rc != VX_OK) {
        return rc;
    }
    take_over(c, uc, method, 0);
    return VX_OK;
}

int ptl_udt_create(ptl_connection *c, const char *peer_id, uint16_t remote_id) {
    // A punch (no id named yet), or the answer to a UDP broker request.
    return create_with_method(c, peer_id, remote_id,
                              remote_id != 0 ? PTL_METHOD_PASSIVE_UDP_BROKER : PTL_METHOD_PUNCH);
}

int ptl_udt_local_id(ptl_connection *c, uint16_t *id) {
    udt_conn *uc =
        (udt_conn *)(c != nullptr && c->kind == PTL_KIND_UDT ? c->transport.udt : nullptr);
    return uc == nullptr || id == nullptr ? VX_ERR_BAD_ARGUMENT : udt_get_local_id(uc, id);
}

int ptl_udt_probe(ptl_connection *c, uint32_t ip, uint16_t port) {
    udt_conn *uc =
        (udt_conn *)(c != nullptr && c->kind == PTL_KIND_UDT ? c->transport.udt : nullptr);
    if (uc == nullptr || !g_udt.running) {
        return VX_ERR_BAD_ARGUMENT;
    }
    return udt_send_request_to(&g_udt.mod, uc, ip, vx_htons(port), now_ms());
}

int ptl_udt_connect_addr(ptl_connection *c, uint32_t ip, uint16_t port) {
    udt_conn *uc = nullptr;
    int rc = open_udt(c, &uc);
    if (rc != VX_OK) {
        return rc;
    }
    rc = udt_connect(&g_udt.mod, uc, ip, vx_htons(port), now_ms());
    if (rc == VX_OK) {
        c->peer_ip = ip;
    }
    return rc;
}

int ptl_udt_connect(ptl_connection *c, const p2p_pipe_peer *peer, uint32_t ip, uint16_t udp_port) {
    if (peer == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = create_with_method(c, (const char *)peer->peer_id, 0, PTL_METHOD_UDT);
    if (rc != VX_OK) {
        return rc;
    }
    rc = ptl_udt_connect_addr(c, ip, udp_port);
    if (rc != VX_OK) {
        // Back to a fresh connection record the caller may use again.
        udt_close(&g_udt.mod, (udt_conn *)c->transport.udt, now_ms());
        ptl_udt_forget(c);
        g_ptl.stats.connects[c->method]--;
        c->kind = PTL_KIND_NONE;
        c->transport.udt = nullptr;
        c->method = 0;
    }
    return rc;
}

int ptl_udt_recv(ptl_connection *c, uint8_t *buf, uint32_t len) {
    udt_conn *uc = nullptr;
    int rc = open_udt(c, &uc);
    return rc != VX_OK ? rc : udt_recv(&g_udt.mod, uc, buf, len, now_ms());
}

int ptl_udt_send(ptl_connection *c, uint8_t *buf, uint32_t len) {
    udt_conn *uc = nullptr;
    int rc = open_udt(c, &uc);
    return rc != VX_OK ? rc : udt_send(&g_udt.mod, uc, buf, len, now_ms());
}

int ptl_udt_close(ptl_connection *c) {
    udt_conn *uc = (udt_conn *)c->transport.udt;
    if (uc == nullptr || !g_udt.running) {
        return VX_OK;
    }
    c->transport.udt = nullptr;
    return udt_close(&g_udt.mod, uc, now_ms());
}

int ptl_udt_set_claim_hook(ptl_udt_claim_fn fn) {
    g_udt.claim = fn;
    return VX_OK;
}

int ptl_udt_set_counters(uint16_t next_id, uint32_t next_isn) {
    return g_udt.running ? udt_set_counters(&g_udt.mod, next_id, next_isn) : -1;
}
