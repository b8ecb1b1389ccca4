// Connection records: allocation, the two maps, state bookkeeping, teardown
// and the events that wait until the core's state is consistent.
#include <cstring>

#include "common/vx_errors.h"
#include "ptl/udt/udt_impl.h"

// Each conditional picks either the neighbour's link or the list end, so the same two lines cover
// head, tail, middle and sole element. p must be in l, or count goes wrong.
int udt_packet_unlink(udt_packet_list *l, udt_packet *p) {
    (p->prev ? p->prev->next : l->head) = p->next;
    (p->next ? p->next->prev : l->tail) = p->prev;
    p->prev = p->next = nullptr;
    l->count--;
    return VX_OK;
}

int udt_packet_append(udt_packet_list *l, udt_packet *p) {
    p->next = nullptr;
    p->prev = l->tail;
    (l->tail ? l->tail->next : l->head) = p;
    l->tail = p;
    l->count++;
    return VX_OK;
}

// A packet the sink still holds (queued) cannot go back to the pool yet. Instead it joins the
// module's orphan list, flagged so the later send completion can free it.
int udt_packet_free(udt_module *mod, udt_packet *p) {
    if (!p->queued) {
        return mempool_free(mod->packet_pool, p);
    }
    // The sink still reads it: udt_on_sent frees it.
    p->orphan = 1;
    p->prev = nullptr;
    p->next = mod->orphans;
    if (mod->orphans) {
        mod->orphans->prev = p;
    }
    mod->orphans = p;
    return VX_OK;
}

// The packet's receive buffer goes back through the sink's release, and the stored count drops
// with it. Every udt_rx that is dropped must come through here so the two stay balanced.
int udt_rx_release(udt_conn *c, udt_rx *rx) {
    udt_module *mod = c->mod;
    mod->sink.release(mod->sink.user, rx->buffer);
    c->stored--;
    return mempool_free(mod->rx_pool, rx);
}

static int compare_key(const void *a, const void *b) {
    const udt_key *x = (const udt_key *)a;
    const udt_key *y = (const udt_key *)b;
    if (x->local_id != y->local_id) {
        return x->local_id < y->local_id ? -1 : 1;
    }
    if (x->remote_id != y->remote_id) {
        return x->remote_id < y->remote_id ? -1 : 1;
    }
    return x->peer_hash < y->peer_hash ? -1 : (x->peer_hash > y->peer_hash ? 1 : 0);
}

// local_id plays no part here, so the passive map is searched by remote id and peer hash alone,
// with local id 0 in the key.
static int compare_peer(const void *a, const void *b) {
    const udt_key *x = (const udt_key *)a;
    const udt_key *y = (const udt_key *)b;
    if (x->remote_id != y->remote_id) {
        return x->remote_id < y->remote_id ? -1 : 1;
    }
    return x->peer_hash < y->peer_hash ? -1 : (x->peer_hash > y->peer_hash ? 1 : 0);
}

// Out-of-order packets lie within the receive window of the expected
// sequence, so the signed difference orders them across the wrap.
static int compare_seq(const void *a, const void *b) {
    int32_t d = udt_seq_diff(((const udt_rx *)a)->seq, ((const udt_rx *)b)->seq);
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

int udt_conn_maps_init(udt_module *mod) {
    map_init(&mod->conns, compare_key);
    return map_init(&mod->passive, compare_peer);
}

int udt_conn_find(udt_module *mod, uint16_t local_id, uint16_t remote_id, uint32_t hash,
                  udt_conn **out) {
    udt_key key = {local_id, remote_id, hash};
    return map_find(&mod->conns, (void **)out, &key);
}

int udt_conn_find_passive(udt_module *mod, uint16_t remote_id, uint32_t hash, udt_conn **out) {
    udt_key key = {0, remote_id, hash};
    return map_find(&mod->passive, (void **)out, &key);
}

static void leave_maps(udt_conn *c) {
    if (c->in_conns) {
        map_erase(&c->mod->conns, &c->key);
        c->in_conns = 0;
    }
    if (c->in_passive) {
        map_erase(&c->mod->passive, &c->key);
        c->in_passive = 0;
    }
}

// The next free local id for (remote id, hash); the counter never gives 0.
static int take_id(udt_module *mod, uint16_t remote_id, uint32_t hash, uint16_t *out) {
    // The 0x10000 limit tries every 16-bit value once before giving up. Worked numbers: next_id
    // 65535 hands out 65535, then the counter wraps and restarts at 1.
    for (uint32_t tries = 0; tries < 0x10000; tries++) {
        uint16_t id = mod->next_id++;
        if (mod->next_id == 0) {
            mod->next_id = 1;
        }
        udt_conn *found = nullptr;
        if (id != 0 && udt_conn_find(mod, id, remote_id, hash, &found) != VX_OK) {
            *out = id;
            return VX_OK;
        }
    }
    // Every id is in use for this remote id and hash.
    return VX_ERR_BAD_ARGUMENT;
}

int udt_conn_new(udt_module *mod, void *owner, uint32_t peer_hash, uint16_t remote_id,
                 udt_conn **out) {
    *out = nullptr;
    uint16_t id = 0;
    int rc = take_id(mod, remote_id, peer_hash, &id);
    if (rc != VX_OK) {
        return rc;
    }
    udt_conn *c = nullptr;
    rc = mempool_alloc(mod->conn_pool, (void **)&c);
    if (rc != VX_OK) {
        return rc;
    }
    memset((void *)c, 0, sizeof(*c));
    c->key = udt_key{id, remote_id, peer_hash};
    c->mod = mod;
    c->owner = owner;
    // Each new connection takes the module's current ISN, and the counter then moves on by
    // UDT_ISN_STEP.
    c->isn = mod->next_isn;
    mod->next_isn += UDT_ISN_STEP;
    // The initial sequence stands for the handshake: data starts after it.
    c->next_seq = c->lowest_unacked = c->isn + 1;
    c->recv_window = UDT_RECV_WINDOW;
    map_init(&c->reorder, compare_seq);
    udt_congestion_init(&c->cc);
    udt_rtt_init(&c->rtt);
    // The map is ordered by key, so the key must be complete before insertion. A failed insert
    // returns the record to the pool before it joins the all list.
    rc = map_insert(&mod->conns, c);
    if (rc != VX_OK) {
        mempool_free(mod->conn_pool, c);
        return rc;
    }
    c->in_conns = 1;
    // The new record goes to the head of the module's doubly linked list of every connection,
    // which udt_conn_free unlinks from.
    c->all_next = mod->all;
    if (mod->all) {
        mod->all->all_prev = c;
    }
    mod->all = c;
    mod->conn_count++;
    *out = c;
    return VX_OK;
}

int udt_conn_add_passive(udt_module *mod, udt_conn *c) {
    int rc = map_insert(&mod->passive, c);
    c->in_passive = rc == VX_OK;
    return rc;
}

// The map orders by key, so the entry must leave before its key changes. If the new key cannot be
// inserted, the old key is restored and reinserted. in_conns then records whether that reinsert
// held, so leave_maps will not erase a missing entry.
int udt_conn_set_remote(udt_module *mod, udt_conn *c, uint16_t remote_id) {
    map_erase(&mod->conns, &c->key);
    uint16_t old = c->key.remote_id;
    c->key.remote_id = remote_id;
    int rc = map_insert(&mod->conns, c);
    if (rc != VX_OK) {
        c->key.remote_id = old;
        c->in_conns = map_insert(&mod->conns, c) == VX_OK;
    }
    return rc;
}

int udt_conn_set_local(udt_module *mod, udt_conn *c, uint16_t local_id) {
    udt_conn *other = nullptr;
    // The same key held by another connection is refused. Being found under it already means there
    // is nothing to do.
    if (udt_conn_find(mod, local_id, c->key.remote_id, c->key.peer_hash, &other) == VX_OK) {
        return other == c ? VX_OK : VX_ERR_BAD_ARGUMENT;
    }
    map_erase(&mod->conns, &c->key);
    uint16_t old = c->key.local_id;
    c->key.local_id = local_id;
    int rc = map_insert(&mod->conns, c);
    if (rc != VX_OK) {
        c->key.local_id = old;
        c->in_conns = map_insert(&mod->conns, c) == VX_OK;
    }
    return rc;
}

// half_open counts connections in the ANSWERED state. Leaving decrements it and entering
// increments it, so setting ANSWERED twice nets zero.
int udt_conn_set_state(udt_conn *c, uint32_t state) {
    if (c->state == UDT_STATE_ANSWERED) {
        c->mod->half_open--;
    }
    if (state == UDT_STATE_ANSWERED) {
        c->mod->half_open++;
    }
    c->state = state;
    return VX_OK;
}

// retry_on and tick_on mirror what the sink was told, so repeated on or off calls do not reach the
// sink. A period of 0 asks it to stop the timer.
int udt_conn_timer(udt_conn *c, uint32_t kind, uint32_t on) {
    uint32_t *flag = kind == UDT_TIMER_RETRY ? &c->retry_on : &c->tick_on;
    if (*flag == on) {
        return VX_OK;
    }
    *flag = on;
    uint32_t period = !on ? 0 : (kind == UDT_TIMER_RETRY ? UDT_RETRY_MS : UDT_TICK_MS);
    return c->mod->sink.timer(c->mod->sink.user, c, kind, period);
}

static void free_packets(udt_module *mod, udt_packet_list *l) {
    while (l->head) {
        udt_packet *p = l->head;
        udt_packet_unlink(l, p);
        udt_packet_free(mod, p);
    }
}

// Timers stop first, so no retry or tick finds a half-freed connection. Packets the sink still
// holds become orphans instead of being freed.
int udt_conn_teardown(udt_conn *c) {
    udt_module *mod = c->mod;
    udt_conn_timer(c, UDT_TIMER_RETRY, 0);
    udt_conn_timer(c, UDT_TIMER_TICK, 0);
    leave_maps(c);
    udt_conn_set_state(c, UDT_STATE_CLOSED);
    free_packets(mod, &c->send_queue);
    free_packets(mod, &c->in_flight);
    while (c->ready_head) {
        udt_rx *rx = c->ready_head;
        c->ready_head = rx->next;
        udt_rx_release(c, rx);
    }
    c->ready_tail = nullptr;
    // Each pass takes the leftmost (lowest-sequence) node, so erasing never upsets the iteration.
    while (c->reorder.count > 0) {
        udt_rx *rx = (udt_rx *)c->reorder.header.left->item;
        map_erase_node(&c->reorder, c->reorder.header.left);
        udt_rx_release(c, rx);
    }
    c->recv_active = c->send_active = 0;
    return VX_OK;
}

// The event queue is singly linked, so the record is found by walking from the head. If it was the
// tail, the tail moves back to the predecessor.
static void unqueue_events(udt_conn *c) {
    udt_module *mod = c->mod;
    if (!c->ev_queued) {
        return;
    }
    udt_conn **link = &mod->events_head;
    udt_conn *prev = nullptr;
    while (*link && *link != c) {
        prev = *link;
        link = &(*link)->ev_next;
    }
    if (*link) {
        *link = c->ev_next;
        if (mod->events_tail == c) {
            mod->events_tail = prev;
        }
    }
    c->ev_queued = 0;
    c->ev_next = nullptr;
}

// A positive flush_refs means deliver_events for this record is still on the stack. Freeing is
// left to udt_events_flush, which checks free_later once delivery returns.
int udt_conn_free(udt_conn *c) {
    udt_module *mod = c->mod;
    if (c->flush_refs > 0) {
        c->free_later = 1;
        return VX_OK;
    }
    udt_conn_teardown(c);
    unqueue_events(c);
    (c->all_prev ? c->all_prev->all_next : mod->all) = c->all_next;
    if (c->all_next) {
        c->all_next->all_prev = c->all_prev;
    }
    mod->conn_count--;
    return mempool_free(mod->conn_pool, c);
}

// Events of one kind merge: one mask bit per kind, and a later error and byte count overwrite an
// earlier one. The connection sits in the module queue at most once.
int udt_conn_event(udt_conn *c, uint32_t kind, int error, uint32_t bytes) {
    udt_module *mod = c->mod;
    if (c->owner_closed && kind != UDT_EV_CLOSE_DONE) {
        return VX_OK;
    }
    c->ev_mask |= 1u << kind;
    c->ev_error[kind] = error;
    c->ev_bytes[kind] = bytes;
    if (!c->ev_queued) {
        c->ev_queued = 1;
        c->ev_next = nullptr;
        (mod->events_tail ? mod->events_tail->ev_next : mod->events_head) = c;
        mod->events_tail = c;
    }
    return VX_OK;
}

// Delivers one connection's events in a fixed order; the owner may call
// back into the core from each, even close the connection.
static void deliver_events(udt_conn *c) {
    udt_module *mod = c->mod;
    for (uint32_t kind = UDT_EV_CONNECTED; kind <= UDT_EV_LAST; kind++) {
        // Once CLOSE_DONE has set free_later, any kinds still pending are skipped, and their bits
        // stay set.
        if (!(c->ev_mask & (1u << kind)) || c->free_later) {
            continue;
        }
        c->ev_mask &= ~(1u << kind);
        if (c->owner_closed && kind != UDT_EV_CLOSE_DONE) {
            continue;
        }
        uint32_t msg_id = 0;
        mod->sink.event(mod->sink.user, c, c->owner, kind, c->ev_error[kind], c->ev_bytes[kind],
                        &msg_id);
        // A nonzero id means the sink posted the completion for later. The id is kept on the
        // connection.
        if (kind == UDT_EV_SENT && msg_id != 0) {
            c->send_msg_id = msg_id;
        } else if (kind == UDT_EV_RECEIVED && msg_id != 0) {
            c->recv_msg_id = msg_id;
        } else if (kind == UDT_EV_CLOSE_DONE) {
            c->free_later = 1;
        }
    }
}

int udt_events_flush(udt_module *mod) {
    // Delivery waits while depth is nonzero. The queue is re-read each pass, because an owner
    // callback may queue more events or unqueue a connection.
    while (mod->depth == 0 && mod->events_head) {
        udt_conn *c = mod->events_head;
        mod->events_head = c->ev_next;
        if (!mod->events_head) {
            mod->events_tail = nullptr;
        }
        c->ev_queued = 0;
        c->ev_next = nullptr;
        // The reference makes a udt_conn_free called from inside the owner's callback only mark
        // the record, so it is not freed under deliver_events.
        c->flush_refs++;
        deliver_events(c);
        c->flush_refs--;
        if (c->free_later && c->flush_refs == 0) {
            udt_conn_free(c);
        }
    }
    return VX_OK;
}
