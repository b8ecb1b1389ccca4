// Which super node serves a peer: asked of the NAT server, retried on a
// timer, answered from a cache of recent found answers.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "log/logger.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_sn_state.h"
#include "ptl/ptl_udp_cmd.h"

namespace {

// Looks up which super node serves a given peer. Each request either gets a fresh cached address,
// delivered through a posted message so the callback never runs inside ptl_get_peersn, or sends a
// query to the NAT server. on_request_timer resends queries that have not been answered and fails
// requests after PTL_PEERSN_SENDS sends. on_answer collects every request for the answered peer
// and caches addresses that were found. Every callback runs through answer_chain after the request
// has left g_sn.requests. ptl_peersn_start must precede requests, and ptl_peersn_stop answers each
// pending one with -2.
enum { ASKED = 0, FROM_CACHE = 1, CANCELLED = 2 };

// state is ASKED, FROM_CACHE or CANCELLED. sends counts queries sent and starts at 1 for the
// first. ip and port are used only for a FROM_CACHE answer.
typedef struct peersn_request {
    uint32_t id;
    ptl_peer_id peer;
    ptl_peersn_cb cb;
    void *user;
    uint32_t state;
    uint32_t last_send;
    uint32_t sends;
    uint32_t msg_id;  // a posted cache answer or cancel
    uint32_t ip;      // the cached answer
    uint16_t port;
    peersn_request *next;  // answers collected before the callbacks run
} peersn_request;

// tick is the now_ms value of the last store. Entries older than g_sn.cache_timeout are neither
// served nor kept by the sweep.
typedef struct peersn_cache {
    ptl_peer_id peer;  // first: the map compares it
    uint32_t ip;
    uint16_t port;
    uint32_t tick;
} peersn_cache;

uint32_t now_ms() {
    uint32_t ms = 0;
    vx_time_ms(&ms);
    return ms;
}

// Compares the leading PTL_CMD_PEER_ID_LEN bytes. Because peer comes first in each entry, the same
// function serves for entry-to-entry comparison and for lookups keyed by a bare peer id.
int compare_peer(const void *a, const void *b) {
    return std::memcmp(a, b, PTL_CMD_PEER_ID_LEN);
}

void send_query(peersn_request *r) {
    uint8_t cmd[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;
    ptl_cmd_encode_get_peersn(cmd, &len, r->peer);
    // The datagram goes out from a heap copy, which is freed here only when the send fails.
    uint8_t *b = ptl_sn_copy(cmd, len);
    if (b != nullptr && ptl_udp_send_host(b, len, g_sn.nat_host, g_sn.nat_port) != VX_OK) {
        vx_free(b);
    }
    // last_send is set even when the send failed. The timer then retries after the usual wait.
    r->last_send = now_ms();
    g_sn.stats.peersn_sent++;
}

list_node *find_node(uint32_t id) {
    for (list_node *n = g_sn.requests.head.next; n != &g_sn.requests.head; n = n->next) {
        if (((peersn_request *)n->data)->id == id) {
            return n;
        }
    }
    return nullptr;
}

// Runs the callbacks of a chain of requests already out of the list.
void answer_chain(peersn_request *head, int32_t err, uint32_t ip, uint16_t port) {
    while (head != nullptr) {
        peersn_request *r = head;
        head = r->next;
        int32_t e = r->state == CANCELLED ? -2 : err;
        if (r->msg_id != 0) {
            asyn_frame_cancel_msg(r->msg_id);
        }
        ptl_peersn_cb cb = r->cb;
        void *user = r->user;
        vx_free(r);
        cb(e, e == 0 ? ip : 0, e == 0 ? port : 0, user);
    }
}

void on_posted(device_op *op, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    if (!g_sn.lookups_running) {
        return;
    }
    // The message carries the request id, not the pointer, so a request answered earlier is simply
    // not found.
    list_node *n = find_node((uint32_t)(uintptr_t)op->user_data);
    if (n == nullptr) {
        return;
    }
    peersn_request *r = (peersn_request *)n->data;
    // A msg_id that does not match belongs to a message already superseded, and is ignored.
    if (r->msg_id != msg_id) {
        return;
    }
    r->msg_id = 0;
    if (err == -2 && r->state != CANCELLED) {
        return;  // stopped: the stop answers it
    }
    // The request reaches here either as a cache hit, answered with 0 and the cached address, or
    // as a cancel, answered with -2.
    list_erase(n, &g_sn.requests);
    r->next = nullptr;
    answer_chain(r, r->state == CANCELLED ? -2 : 0, r->ip, r->port);
}

int post_answer(peersn_request *r) {
    device_op op;
    std::memset(&op, 0, sizeof op);
    // The posted op carries only the request's id.
    op.kind = 2;
    op.user_data = (void *)(uintptr_t)r->id;
    return asyn_frame_post_msg(on_posted, &op, 1, 0, &r->msg_id);
}

void on_request_timer(device_op *, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    // An err of -2, a stopped module or a foreign timer id all return at once.
    if (err == -2 || !g_sn.lookups_running || msg_id != g_sn.request_timer) {
        return;
    }
    uint32_t now = now_ms();
    peersn_request *failed = nullptr;
    for (list_node *n = g_sn.requests.head.next; n != &g_sn.requests.head;) {
        peersn_request *r = (peersn_request *)n->data;
        list_node *next = n->next;
        // The timer period equals req_timeout. A request sent just after a tick is therefore not
        // old enough at the next tick, and is retried a tick later, nearly two periods after it
        // was sent.
        if (r->state == ASKED && now - r->last_send >= g_sn.req_timeout) {
            if (r->sends < PTL_PEERSN_SENDS) {
                r->sends++;
                send_query(r);
            } else {
                list_erase(n, &g_sn.requests);
                r->next = failed;
                failed = r;
            }
        }
        n = next;
    }
    // Failures are gathered during the walk and answered after it, so callbacks cannot change the
    // list being walked. Prepending reverses their order.
    answer_chain(failed, -1, 0, 0);
}

void on_sweep_timer(device_op *, int32_t err, int32_t, uint32_t, uint32_t msg_id) {
    // Nothing is swept until the cache holds PTL_PEERSN_SWEEP_AT entries.
    if (err == -2 || !g_sn.lookups_running || msg_id != g_sn.sweep_timer ||
        g_sn.cache.count < PTL_PEERSN_SWEEP_AT) {
        return;
    }
    uint32_t now = now_ms();
    for (map_node *n = g_sn.cache.header.left; n != &g_sn.cache.header;) {
        peersn_cache *e = (peersn_cache *)n->item;
        map_node *next = nullptr;
        map_next_node(n, &g_sn.cache, &next);
        if (now - e->tick >= g_sn.cache_timeout) {
            map_erase_node(&g_sn.cache, n);
            vx_free(e);
        }
        n = next;
    }
}

// An existing entry is updated in place and its tick refreshed. If allocation or insertion fails,
// the answer goes uncached but callers are still answered.
void cache_store(const uint8_t *peer, uint32_t ip, uint16_t port) {
    void *found = nullptr;
    map_find(&g_sn.cache, &found, peer);
    peersn_cache *e = (peersn_cache *)found;
    if (e == nullptr) {
        if (vx_malloc(sizeof *e, &e) != VX_OK) {
            return;
        }
        std::memcpy(e->peer, peer, sizeof e->peer);
        if (map_insert(&g_sn.cache, e) != VX_OK) {
            vx_free(e);
            return;
        }
    }
    e->ip = ip;
    e->port = port;
    e->tick = now_ms();
}

void cache_clear(void) {
    // The next node is fetched before its item is freed. map_clear then releases the nodes
    // themselves.
    for (map_node *n = g_sn.cache.header.left; n != &g_sn.cache.header;) {
        void *item = n->item;
        map_next_node(n, &g_sn.cache, &n);
        vx_free(item);
    }
    map_clear(&g_sn.cache);
}

int on_answer(uint8_t *buf, uint32_t len, const vx_sockaddr *) {
    ptl_cmd_sn_answer a;
    int rc = ptl_cmd_decode_peersn_answer(buf, len, &a);
    if (rc != VX_OK) {
        if (rc == PTL_ERR_LOOKUP_TAIL) {
            LOG(VX_LOG_WARN, LOGID_PTL, "peer sn answer without its tail: %d", rc);
        }
        g_sn.stats.bad++;
        return 0;
    }
    if (!g_sn.lookups_running) {
        return 0;
    }
    // A reply that names the queried peer is matched by that id.
    const uint8_t *peer = a.has_queried ? a.queried : nullptr;
    if (peer == nullptr) {
        // An old server does not say whom it answers: only a lone question
        // can be meant.
        if (g_sn.requests.count != 1) {
            g_sn.stats.unsolicited++;
            return 0;
        }
        peer = ((peersn_request *)g_sn.requests.head.next->data)->peer;
    }
    ptl_peer_id target;
    // The target is copied, so it stays valid however the requests that peer may point into are
    // handled afterwards.
    std::memcpy(target, peer, sizeof target);
    peersn_request *chain = nullptr;
    for (list_node *n = g_sn.requests.head.next; n != &g_sn.requests.head;) {
        peersn_request *r = (peersn_request *)n->data;
        list_node *next = n->next;
        // FROM_CACHE requests are skipped because their posted message answers them. CANCELLED
        // ones are collected and get -2 from answer_chain.
        if (r->state != FROM_CACHE && std::memcmp(r->peer, target, sizeof target) == 0) {
            list_erase(n, &g_sn.requests);
            r->next = chain;
            chain = r;
        }
        n = next;
    }
    if (chain == nullptr) {
        g_sn.stats.unsolicited++;
        return 0;
    }
    // Only result 1 with at least one super node and a full address counts as found, and only a
    // found answer is cached. Every other reply answers the chain with PTL_ERR_PEERSN_NOT_FOUND.
    bool found = a.result == 1 && a.count > 0 && a.sn_addr.ip != 0 && a.sn_addr.port != 0;
    if (found) {
        cache_store(target, a.sn_addr.ip, a.sn_addr.port);
    }
    answer_chain(chain, found ? 0 : PTL_ERR_PEERSN_NOT_FOUND, a.sn_addr.ip, a.sn_addr.port);
    return 0;
}

}  // namespace

// Returns -1 while lookups are stopped. On success request_id, if given, receives the non-zero id
// that ptl_get_peersn_cancel needs.
int ptl_get_peersn(const uint8_t *peer_id, ptl_peersn_cb cb, void *user, uint32_t *request_id) {
    if (peer_id == nullptr || cb == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (!g_sn.lookups_running) {
        return -1;
    }
    peersn_request *r = nullptr;
    int rc = vx_malloc(sizeof *r, &r);
    if (rc != VX_OK) {
        return rc;
    }
    std::memset(r, 0, sizeof *r);
    if (++g_sn.next_request_id == 0) {
        g_sn.next_request_id = 1;
    }
    r->id = g_sn.next_request_id;
    std::memcpy(r->peer, peer_id, sizeof r->peer);
    r->cb = cb;
    r->user = user;
    r->sends = 1;
    r->last_send = now_ms();
    void *found = nullptr;
    map_find(&g_sn.cache, &found, peer_id);
    peersn_cache *e = (peersn_cache *)found;
    // r->last_send serves as the current time. Example: with a 60000 ms cache_timeout, an entry
    // stored 59999 ms ago is served and one stored 60000 ms ago is not.
    if (e != nullptr && r->last_send - e->tick < g_sn.cache_timeout) {
        r->state = FROM_CACHE;
        r->ip = e->ip;
        r->port = e->port;
        rc = post_answer(r);
    }
    if (rc == VX_OK) {
        rc = list_insert(&g_sn.requests.head, &g_sn.requests, r);
    }
    // If insertion fails after a cache hit, the posted message is cancelled before the record is
    // freed.
    if (rc != VX_OK) {
        if (r->msg_id != 0) {
            asyn_frame_cancel_msg(r->msg_id);
        }
        vx_free(r);
        return rc;
    }
    // The query goes out only once the request is listed, so an immediate reply can be matched.
    if (r->state == ASKED) {
        send_query(r);
    }
    if (request_id != nullptr) {
        *request_id = r->id;
    }
    return VX_OK;
}

// Fails with -1 for an unknown id, a peer id that does not match, or a request already cancelled.
// Otherwise the callback still comes later with -2, from the posted message or from an answer that
// arrives first.
int ptl_get_peersn_cancel(const uint8_t *peer_id, uint32_t request_id) {
    if (peer_id == nullptr || !g_sn.lookups_running) {
        return VX_ERR_BAD_ARGUMENT;
    }
    list_node *n = find_node(request_id);
    if (n == nullptr) {
        return -1;
    }
    peersn_request *r = (peersn_request *)n->data;
    if (std::memcmp(r->peer, peer_id, sizeof r->peer) != 0 || r->state == CANCELLED) {
        return -1;
    }
    r->state = CANCELLED;
    // A posted cache answer turns into the -2 when it comes.
    return r->msg_id != 0 ? VX_OK : post_answer(r);
}

int ptl_peersn_start(void) {
    list_init(&g_sn.requests);
    map_init(&g_sn.cache, compare_peer);
    g_sn.lookups_running = 1;
    ptl_udp_set_handler(PTL_CMD_PEERSN_ANSWER, on_answer);
    // Both timers repeat. One runs with the request time-out as its period and the other with the
    // cache life.
    int rc = asyn_frame_start_timer(on_request_timer, ASYN_REPEAT_FOREVER, g_sn.req_timeout,
                                    nullptr, &g_sn.request_timer);
    if (rc == VX_OK) {
        rc = asyn_frame_start_timer(on_sweep_timer, ASYN_REPEAT_FOREVER, g_sn.cache_timeout,
                                    nullptr, &g_sn.sweep_timer);
    }
    return rc;
}

int ptl_peersn_stop(void) {
    if (!g_sn.lookups_running) {
        return VX_OK;
    }
    // Cleared first, so posted messages and timers that still fire return at once.
    g_sn.lookups_running = 0;
    ptl_udp_set_handler(PTL_CMD_PEERSN_ANSWER, nullptr);
    if (g_sn.request_timer != 0) {
        asyn_frame_cancel_msg(g_sn.request_timer);
        g_sn.request_timer = 0;
    }
    if (g_sn.sweep_timer != 0) {
        asyn_frame_cancel_msg(g_sn.sweep_timer);
        g_sn.sweep_timer = 0;
    }
    peersn_request *chain = nullptr;
    void *item = nullptr;
    // Every pending request is marked CANCELLED, so each callback receives -2 with no address.
    while (list_pop_front(&g_sn.requests, &item) == VX_OK && item != nullptr) {
        peersn_request *r = (peersn_request *)item;
        r->state = CANCELLED;
        r->next = chain;
        chain = r;
        item = nullptr;
    }
    answer_chain(chain, -2, 0, 0);
    cache_clear();
    return VX_OK;
}

// The counters are shared with the own super node code and the passive relay handlers.
int ptl_sn_get_stats(ptl_sn_stats *out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = g_sn.stats;
    return VX_OK;
}
