// Entries of the reliable UDP core: module life cycle, the owner's calls and
// the calls through which the shim feeds datagrams and timers.
#include <cstring>

#include "common/str_util.h"
#include "common/vx_errors.h"
#include "ptl/udt/udt_impl.h"

// Every entry runs between enter and leave: a sink function other than
// event must not call back in, and events go out once the state is whole.
static int enter(udt_module *mod) {
    // Refuses a null or uninitialised module and any nested entry: while depth is above zero
    // another entry is running, so a call made from inside it gets VX_ERR_BAD_ARGUMENT instead of
    // working on half-updated state.
    if (mod == nullptr || !mod->initialised || mod->depth > 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    mod->depth++;
    return VX_OK;
}

static int leave(udt_module *mod, int rc) {
    // Depth drops before the flush, so an event handler that calls back into the module passes
    // enter.
    mod->depth--;
    udt_events_flush(mod);
    return rc;
}

// Derives both of udt_init's starting counters from one seed; the second call mixes the seed XORed
// with a constant, so the id and the initial sequence are not taken from the same mixed value.
static uint32_t mix(uint32_t x) {
    x += 0x9E3779B9u;
    x = (x ^ (x >> 16)) * 0x85EBCA6Bu;
    x = (x ^ (x >> 13)) * 0xC2B2AE35u;
    return x ^ (x >> 16);
}

int udt_init(udt_module *mod, const char *own_peer_id, uint32_t seed, const udt_sink *sink) {
    if (mod == nullptr || own_peer_id == nullptr || sink == nullptr || mod->initialised) {
        return VX_ERR_BAD_ARGUMENT;
    }
    memset((void *)mod, 0, sizeof(*mod));
    mod->sink = *sink;
    str_hash(UDT_PEER_ID_LEN, own_peer_id, &mod->own_hash);
    // Each step runs only if all earlier ones succeeded, and rc keeps the first failure code; on
    // failure everything is released and the module is zeroed again.
    int rc = mempool_create(&mod->conn_pool, sizeof(udt_conn), 64);
    rc = rc != VX_OK ? rc : mempool_create(&mod->packet_pool, sizeof(udt_packet), 1024);
    rc = rc != VX_OK ? rc : mempool_create(&mod->rx_pool, sizeof(udt_rx), 1024);
    rc = rc != VX_OK ? rc : bitmap_resize(UDT_ACK_MAX_BITS, &mod->ack_bits);
    if (rc != VX_OK) {
        mempool_destroy(mod->conn_pool);
        mempool_destroy(mod->packet_pool);
        mempool_destroy(mod->rx_pool);
        bitmap_free(&mod->ack_bits);
        memset((void *)mod, 0, sizeof(*mod));
        return rc;
    }
    udt_conn_maps_init(mod);
    // Set before udt_set_counters, which refuses a module that is not initialised.
    mod->initialised = 1;
    // The id is the low 16 bits of the mixed seed; udt_set_counters turns a zero id into 1.
    return udt_set_counters(mod, (uint16_t)mix(seed), mix(seed ^ 0x5A5A5A5Au));
}

int udt_uninit(udt_module *mod) {
    if (mod == nullptr || !mod->initialised) {
        return VX_OK;
    }
    // The loop advances only when udt_conn_free takes the head off mod->all; flush_refs and
    // owner_closed are set first so that nothing defers the free.
    while (mod->all) {
        mod->all->flush_refs = 0;
        mod->all->owner_closed = 1;
        udt_conn_free(mod->all);
    }
    // Packets the sink still held when they were freed; the pools are destroyed below, so they are
    // returned here.
    while (mod->orphans) {
        udt_packet *p = mod->orphans;
        mod->orphans = p->next;
        mempool_free(mod->packet_pool, p);
    }
    map_clear(&mod->conns);
    map_clear(&mod->passive);
    bitmap_free(&mod->ack_bits);
    mempool_destroy(mod->conn_pool);
    mempool_destroy(mod->packet_pool);
    mempool_destroy(mod->rx_pool);
    memset((void *)mod, 0, sizeof(*mod));
    return VX_OK;
}

int udt_set_counters(udt_module *mod, uint16_t next_id, uint32_t next_isn) {
    if (mod == nullptr || !mod->initialised) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Remote id 0 means "not yet named" in the lookups (on_answer searches with remote id 0), so
    // id 0 is never handed out.
    mod->next_id = next_id == 0 ? 1 : next_id;
    mod->next_isn = next_isn;
    return VX_OK;
}

int udt_create(udt_module *mod, void *owner, const char *peer_id, uint16_t remote_id,
               udt_conn **out) {
    if (out == nullptr || peer_id == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = nullptr;
    int rc = enter(mod);
    if (rc != VX_OK) {
        return rc;
    }
    uint32_t hash = 0;
    str_hash(UDT_PEER_ID_LEN, peer_id, &hash);
    if (mod->conn_count >= UDT_CONN_MAX) {
        return leave(mod, VX_ERR_NO_MEMORY);
    }
    // The connecting side: remote_id may be 0 until the answer names the peer's id.
    rc = udt_conn_new(mod, owner, hash, remote_id, out);
    if (rc == VX_OK) {
        (*out)->active = 1;
    }
    return leave(mod, rc);
}

int udt_connect(udt_module *mod, udt_conn *c, uint32_t ip, uint16_t port, uint32_t now) {
    if (c == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = enter(mod);
    if (rc != VX_OK) {
        return rc;
    }
    // Only from state NONE on an active connection the owner has not closed; the retry timer
    // resends the request up to UDT_CONNECT_RETRIES more times, then reports
    // UDT_ERR_CONNECT_FAILED.
    if (c->state != UDT_STATE_NONE || !c->active || c->owner_closed) {
        return leave(mod, VX_ERR_BAD_ARGUMENT);
    }
    c->peer_ip = ip;
    c->peer_port = port;
    c->retry_count = 0;
    udt_conn_set_state(c, UDT_STATE_CONNECTING);
    udt_send_control(c, UDT_CONTROL_REQUEST, now);
    udt_conn_timer(c, UDT_TIMER_RETRY, 1);
    return leave(mod, VX_OK);
}

// Whether the owner may start an operation: a silent peer is reported once
// to a passive owner here when nothing was pending; later calls on a closed
// or reset connection fail at once.
static int usable(udt_conn *c) {
    if (c->owner_closed) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Example: the peer of a passive connection went silent with nothing pending, so report_dead
    // set CLOSED and dead_unreported. The next call gets UDT_ERR_PEER_SILENT, and every call after
    // it gets UDT_ERR_RESET.
    if (c->dead_unreported) {
        c->dead_unreported = 0;
        return UDT_ERR_PEER_SILENT;
    }
    if (c->state == UDT_STATE_CLOSING || c->state == UDT_STATE_CLOSED) {
        return UDT_ERR_RESET;
    }
    return c->state == UDT_STATE_ESTABLISHED ? VX_OK : VX_ERR_BAD_ARGUMENT;
}

// Enters for a send or receive; one of the kind may be pending at a time.
// On refusal nothing stays entered.
static int enter_operation(udt_module *mod, udt_conn *c, uint32_t busy) {
    int rc = enter(mod);
    if (rc != VX_OK) {
        return rc;
    }
    rc = usable(c);
    // The busy check comes after usable, so a closed or reset connection reports that error rather
    // than "busy".
    rc = rc == VX_OK && busy ? VX_ERR_BAD_ARGUMENT : rc;
    return rc == VX_OK ? rc : leave(mod, rc);
}

int udt_send(udt_module *mod, udt_conn *c, const uint8_t *span, uint32_t len, uint32_t now) {
    // The first UDT_HEADER_ROOM bytes of span are never sent. With header room H and maximum
    // payload M, len = H + 2M + 1 makes three packets of M, M and 1 bytes.
    if (c == nullptr || span == nullptr || len <= UDT_HEADER_ROOM) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = enter_operation(mod, c, c->send_active);
    if (rc != VX_OK) {
        return rc;
    }
    // Every payload is copied into UDT's own packets: the owner may reuse
    // its buffer once the send completes, while packets are still in flight.
    udt_packet_list cut = {};
    for (uint32_t off = UDT_HEADER_ROOM; off < len; off += UDT_MAX_PAYLOAD) {
        udt_packet *p = nullptr;
        // If any allocation fails, the packets cut so far are freed and the send queue is
        // untouched.
        if (mempool_alloc(mod->packet_pool, (void **)&p) != VX_OK) {
            while (cut.head) {
                udt_packet *q = cut.head;
                udt_packet_unlink(&cut, q);
                mempool_free(mod->packet_pool, q);
            }
            return leave(mod, VX_ERR_NO_MEMORY);
        }
        // Only the bookkeeping fields before data are cleared; the payload goes after
        // UDT_DATA_HEADER bytes of header space.
        memset((void *)p, 0, offsetof(udt_packet, data));
        p->len = udt_min(len - off, UDT_MAX_PAYLOAD);
        memcpy(p->data + UDT_DATA_HEADER, span + off, p->len);
        udt_packet_append(&cut, p);
    }
    // Packets are queued only once all of them exist, so the queue holds a whole message or none
    // of it.
    while (cut.head) {
        udt_packet *p = cut.head;
        udt_packet_unlink(&cut, p);
        udt_packet_append(&c->send_queue, p);
    }
    c->send_active = 1;
    // send_bytes counts the whole span, header room included; it is the count UDT_EV_SENT reports.
    c->send_bytes = len;
    // A short message may complete at once, when fewer than UDT_SEND_DONE_BELOW packets stay
    // queued or in flight; its event goes out in leave.
    udt_try_send(c, now);
    return leave(mod, VX_OK);
}

int udt_recv(udt_module *mod, udt_conn *c, uint8_t *buf, uint32_t capacity, uint32_t now) {
    if (c == nullptr || buf == nullptr || capacity == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = enter_operation(mod, c, c->recv_active);
    if (rc != VX_OK) {
        return rc;
    }
    c->pending_recv = udt_pending_recv{buf, capacity, 0};
    c->recv_active = 1;
    // Data already on the ready list fills the buffer now; UDT_EV_RECEIVED fires only when the
    // buffer is full.
    udt_deliver(c, now);
    return leave(mod, VX_OK);
}

int udt_close(udt_module *mod, udt_conn *c, uint32_t now) {
    if (c == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = enter(mod);
    if (rc != VX_OK) {
        return rc;
    }
    if (c->owner_closed) {
        return leave(mod, VX_ERR_BAD_ARGUMENT);
    }
    if (c->state == UDT_STATE_ESTABLISHED || c->state == UDT_STATE_CLOSING) {
        // A close packet goes only to a peer that finished the handshake.
        udt_send_short(c, UDT_TYPE_CLOSE, now);
    }
    c->owner_closed = 1;
    // Clearing ev_mask drops events already queued for this connection, so the owner hears nothing
    // more but close_done.
    c->ev_mask = 0;
    udt_conn_teardown(c);
    // With no completion outstanding, the record is freed now. Otherwise the sink's copies are
    // cancelled, and udt_on_event_done raises close_done once both ids are back.
    if (c->send_msg_id == 0 && c->recv_msg_id == 0) {
        udt_conn_free(c);
        return leave(mod, VX_OK);
    }
    // Completions already posted come back cancelled; close_done follows.
    if (c->send_msg_id != 0) {
        mod->sink.cancel(mod->sink.user, c->send_msg_id);
    }
    if (c->recv_msg_id != 0) {
        mod->sink.cancel(mod->sink.user, c->recv_msg_id);
    }
    return leave(mod, UDT_ERR_CLOSE_PENDING);
}

int udt_set_owner(udt_module *mod, udt_conn *c, void *owner) {
    // Touches no events or timers, so it runs without enter.
    if (mod == nullptr || c == nullptr || c->owner_closed) {
        return VX_ERR_BAD_ARGUMENT;
    }
    c->owner = owner;
    return VX_OK;
}

int udt_on_datagram(udt_module *mod, uint8_t *buffer, uint32_t len, uint32_t from_ip,
                    uint16_t from_port, uint32_t now) {
    int rc = enter(mod);
    if (rc != VX_OK) {
        return rc;
    }
    udt_wire w = {};
    rc = udt_wire_decode(buffer, len, &w);
    if (rc == VX_OK) {
        rc = udt_handle(mod, buffer, &w, from_ip, from_port, now);
    }
    // Protocol handlers return -1 for a datagram they ignore; decode errors are passed back
    // without being counted.
    if (rc == UDT_DROPPED) {
        mod->stats.dropped++;
    }
    return leave(mod, rc);
}

int udt_on_tick(udt_module *mod, udt_conn *c, uint32_t now) {
    // udt_tick and udt_retry return VX_OK when the state does not match, so a stale timer does
    // nothing.
    int rc = c == nullptr ? VX_ERR_BAD_ARGUMENT : enter(mod);
    return rc != VX_OK ? rc : leave(mod, udt_tick(c, now));
}

int udt_on_retry(udt_module *mod, udt_conn *c, uint32_t now) {
    int rc = c == nullptr ? VX_ERR_BAD_ARGUMENT : enter(mod);
    return rc != VX_OK ? rc : leave(mod, udt_retry(c, now));
}

int udt_on_sent(udt_module *mod, udt_packet *held) {
    if (mod == nullptr || held == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Clearing queued lets the retransmit paths resend this packet again, since they skip queued
    // packets.
    held->queued = 0;
    if (!held->orphan) {
        return VX_OK;
    }
    (held->prev ? held->prev->next : mod->orphans) = held->next;
    if (held->next) {
        held->next->prev = held->prev;
    }
    return mempool_free(mod->packet_pool, held);
}

int udt_on_event_done(udt_module *mod, udt_conn *c, uint32_t msg_id) {
    // 0 is the "nothing outstanding" value of send_msg_id and recv_msg_id, so it cannot name a
    // completion.
    int rc = c == nullptr || msg_id == 0 ? VX_ERR_BAD_ARGUMENT : enter(mod);
    if (rc != VX_OK) {
        return rc;
    }
    if (c->send_msg_id == msg_id) {
        c->send_msg_id = 0;
    } else if (c->recv_msg_id == msg_id) {
        c->recv_msg_id = 0;
    } else {
        return leave(mod, VX_ERR_BAD_ARGUMENT);
    }
    // close_done follows only after the owner closed and both completions have come back.
    if (c->owner_closed && c->send_msg_id == 0 && c->recv_msg_id == 0) {
        udt_conn_event(c, UDT_EV_CLOSE_DONE, 0, 0);
    }
    return leave(mod, VX_OK);
}

int udt_get_state(const udt_conn *c, uint32_t *state) {
    if (c == nullptr || state == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *state = c->state;
    return VX_OK;
}

int udt_get_peer(const udt_conn *c, uint32_t *ip, uint16_t *port) {
    if (c == nullptr || ip == nullptr || port == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *ip = c->peer_ip;
    *port = c->peer_port;
    return VX_OK;
}

int udt_get_local_id(const udt_conn *c, uint16_t *id) {
    if (c == nullptr || id == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *id = c->key.local_id;
    return VX_OK;
}

int udt_send_request_to(udt_module *mod, udt_conn *c, uint32_t ip, uint16_t port, uint32_t now) {
    if (c == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = enter(mod);
    if (rc != VX_OK) {
        return rc;
    }
    if (c->state != UDT_STATE_NONE || !c->active || c->owner_closed) {
        return leave(mod, VX_ERR_BAD_ARGUMENT);
    }
    // Sends one request to another address and restores the recorded peer. The state stays NONE,
    // so no retry timer runs, and a matching answer takes on_answer's early-answer path, which
    // records the answering address.
    uint32_t old_ip = c->peer_ip;
    uint16_t old_port = c->peer_port;
    c->peer_ip = ip;
    c->peer_port = port;
    udt_send_control(c, UDT_CONTROL_REQUEST, now);
    c->peer_ip = old_ip;
    c->peer_port = old_port;
    return leave(mod, VX_OK);
}
