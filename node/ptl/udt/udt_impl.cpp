// The protocol: handshake, acknowledgements, sending within the window,
// retransmission, receiving into order, keep-alive, close and dead peer.
#include <cstring>

#include "common/vx_errors.h"
#include "ptl/udt/udt_impl.h"

static int establish(udt_conn *c, uint32_t now) {
    udt_congestion_init(&c->cc);
    udt_rtt_init(&c->rtt);
    c->send_window = udt_congestion_window(&c->cc) < c->peer_window ? udt_congestion_window(&c->cc)
                                                                    : c->peer_window;
    c->last_recv = c->last_probe = now;
    c->highest_rx_seq = c->expected - 1;
    udt_conn_timer(c, UDT_TIMER_RETRY, 0);
    udt_conn_timer(c, UDT_TIMER_TICK, 1);
    udt_conn_set_state(c, UDT_STATE_ESTABLISHED);
    return udt_conn_event(c, UDT_EV_CONNECTED, 0, 0);
}

static void update_send_window(udt_conn *c) {
    uint32_t cwnd = udt_congestion_window(&c->cc);
    c->send_window = c->peer_window < cwnd ? c->peer_window : cwnd;
}

// Room left in the send window; negative when the window shrank below what
// is already in flight. The peer's window bounds everything from the lowest
// unacknowledged byte; the congestion window bounds only the bytes still in
// flight, so packets the peer holds beyond a hole do not stop new data, and
// new data passing over a lost resend repairs it without the timer.
static int64_t window_room(const udt_conn *c) {
    int64_t flow = (int64_t)c->peer_window - (int64_t)(uint32_t)(c->next_seq - c->lowest_unacked);
    int64_t congestion = (int64_t)c->send_window - (int64_t)c->flight_bytes;
    return flow < congestion ? flow : congestion;
}

static void check_send_done(udt_conn *c) {
    if (c->send_active && c->send_queue.count + c->in_flight.count < UDT_SEND_DONE_BELOW) {
        c->send_active = 0;
        udt_conn_event(c, UDT_EV_SENT, 0, c->send_bytes);
    }
}

// Completes the owner's pending operations with code (and tells a passive
// owner of a silent peer through the first of them).
static void fail_pending(udt_conn *c, int code, int first_code) {
    int next = first_code;
    if (c->recv_active) {
        c->recv_active = 0;
        udt_conn_event(c, UDT_EV_RECEIVED, next, c->pending_recv.filled);
        next = code;
    }
    if (c->send_active) {
        c->send_active = 0;
        udt_conn_event(c, UDT_EV_SENT, next, 0);
        next = code;
    }
    c->dead_unreported = next != code;
}

int udt_try_send(udt_conn *c, uint32_t now) {
    if (c->state != UDT_STATE_ESTABLISHED) {
        return VX_OK;
    }
    while (c->send_queue.head && window_room(c) >= (int64_t)c->send_queue.head->len) {
        udt_packet *p = c->send_queue.head;
        udt_packet_unlink(&c->send_queue, p);
        p->seq = c->next_seq;
        p->packet_no = c->next_packet_no++;
        c->next_seq += p->len;
        c->flight_bytes += p->len;
        udt_packet_append(&c->in_flight, p);
        udt_transmit(c, p, now);
    }
    check_send_done(c);
    return VX_OK;
}

static void remove_acked(udt_conn *c, udt_packet *p, uint32_t now, const udt_wire *w) {
    udt_packet_unlink(&c->in_flight, p);
    c->flight_bytes -= p->len;
    if (w->type == UDT_TYPE_ACK && p->transmissions == 1 && p->seq == w->highest_seq) {
        udt_rtt_sample(&c->rtt, now - p->sent_at);
    }
    udt_congestion_on_ack(&c->cc);
    udt_packet_free(c->mod, p);
}

static int bit_set(const udt_wire *w, uint32_t i) {
    return i < w->bit_count && (w->bitmap[i / 8] & (0x80u >> (i % 8))) != 0;
}

// Resends a lost packet. The window is cut once per round trip: the loss of
// a packet sent before the last cut is part of the congestion that cut it.
static void resend_lost(udt_conn *c, udt_packet *p, uint32_t now, bool timed_out) {
    if (udt_seq_diff(p->stamp, c->cut_stamp) > 0) {
        if (timed_out) {
            udt_congestion_on_timeout(&c->cc);
        } else {
            udt_congestion_on_fast_retransmit(&c->cc);
        }
        update_send_window(c);
        c->cut_stamp = c->next_stamp;
    }
    udt_transmit(c, p, now);
    udt_rtt_backoff_step(&c->rtt);
    (timed_out ? c->mod->stats.retransmits : c->mod->stats.fast_retransmits)++;
}

// Losses seen by acknowledgements. Every in-flight packet sent before the
// newest one just acknowledged was passed over once more; the third pass-over
// resends it at once, so a second loss in a window, or a lost resend, does
// not wait for the timer.
static void fast_retransmit(udt_conn *c, uint32_t newest, uint32_t now) {
    for (udt_packet *p = c->in_flight.head; p; p = p->next) {
        if (udt_seq_diff(newest, p->stamp) <= 0 || ++p->passes != 3 || p->queued) {
            continue;
        }
        resend_lost(c, p, now, false);
    }
}

// The acknowledgement fields of an ack or data packet.
static int process_ack(udt_conn *c, const udt_wire *w, uint32_t now) {
    c->last_recv = now;
    if ((uint32_t)(w->ack - c->lowest_unacked) > (uint32_t)(c->next_seq - c->lowest_unacked)) {
        return -1;
    }
    if (udt_seq_diff(w->ack + w->window, c->lowest_unacked + c->peer_window) < 0) {
        return -1;
    }
    bool removed = false;
    uint32_t newest = 0;
    auto take = [&](udt_packet *p) {
        newest = !removed || udt_seq_diff(p->stamp, newest) > 0 ? p->stamp : newest;
        removed = true;
        remove_acked(c, p, now, w);
    };
    while (c->in_flight.head &&
           udt_seq_diff(w->ack, c->in_flight.head->seq + c->in_flight.head->len) >= 0) {
        take(c->in_flight.head);
    }
    for (udt_packet *p = c->in_flight.head, *next = nullptr; p && w->bit_count > 0; p = next) {
        next = p->next;
        if (bit_set(w, p->packet_no - w->bitmap_base)) {
            take(p);
        }
    }
    if (w->ack != c->lowest_unacked) {
        udt_rtt_backoff_reset(&c->rtt);
    }
    c->lowest_unacked = w->ack;
    c->peer_window = w->window;
    update_send_window(c);
    if (removed) {
        fast_retransmit(c, newest, now);
    }
    check_send_done(c);
    return VX_OK;
}

static udt_conn *find_for(udt_module *mod, const udt_wire *w) {
    udt_conn *c = nullptr;
    udt_conn_find(mod, w->receiver_id, w->sender_id, w->sender_hash, &c);
    return c;
}

// A request for an unknown connection makes a passive one; a repeated one is
// answered again, or, with another initial sequence, replaces the old one.
static int on_request(udt_module *mod, const udt_wire *w, uint32_t ip, uint16_t port,
                      uint32_t now) {
    udt_conn *old = nullptr;
    udt_conn_find_passive(mod, w->sender_id, w->sender_hash, &old);
    if (old && old->peer_isn == w->seq) {
        if (old->state == UDT_STATE_ANSWERED) {
            udt_send_control(old, UDT_CONTROL_ANSWER, now);
        }
        return VX_OK;
    }
    if (old) {
        // The peer restarted: its old connection is gone.
        if (old->state == UDT_STATE_ANSWERED) {
            udt_conn_event(old, UDT_EV_CLOSED, UDT_ERR_CLOSED_BY_PEER, 0);
        } else if (old->state == UDT_STATE_ESTABLISHED || old->state == UDT_STATE_CLOSING) {
            fail_pending(old, UDT_ERR_RESET, UDT_ERR_RESET);
        }
        udt_conn_teardown(old);
    }
    if (mod->half_open >= UDT_HALF_OPEN_MAX || mod->conn_count >= UDT_CONN_MAX) {
        return -1;
    }
    udt_conn *c = nullptr;
    if (udt_conn_new(mod, nullptr, w->sender_hash, w->sender_id, &c) != VX_OK) {
        return -1;
    }
    c->peer_ip = ip;
    c->peer_port = port;
    c->peer_isn = w->seq;
    c->expected = w->seq + 1;
    c->bitmap_base = 0;
    c->peer_window = w->window;
    udt_conn_set_state(c, UDT_STATE_ANSWERED);
    void *owner = nullptr;
    // A request naming a receiver id (a broker sequence) is answered from
    // that id: the requester made its connection towards it.
    if ((w->receiver_id != 0 && udt_conn_set_local(mod, c, w->receiver_id) != VX_OK) ||
        udt_conn_add_passive(mod, c) != VX_OK ||
        mod->sink.accept(mod->sink.user, c, ip, port, w->receiver_id, &owner) != VX_OK) {
        udt_conn_free(c);
        return VX_OK;
    }
    c->owner = owner;
    udt_send_control(c, UDT_CONTROL_ANSWER, now);
    udt_conn_timer(c, UDT_TIMER_RETRY, 1);
    return VX_OK;
}

// The answer names the peer's id; until then the connection is found by
// (local id, hash) with remote id 0.
static int on_answer(udt_module *mod, const udt_wire *w, uint32_t ip, uint16_t port, uint32_t now) {
    udt_conn *c = find_for(mod, w);
    if (!c) {
        udt_conn_find(mod, w->receiver_id, 0, w->sender_hash, &c);
        if (c && c->active && c->state == UDT_STATE_NONE && w->ack == c->isn + 1) {
            // Not connecting yet: the owner connects to where it came from.
            c->peer_ip = ip;
            c->peer_port = port;
            udt_conn_event(c, UDT_EV_EARLY_ANSWER, 0, 0);
            return -1;
        }
        if (!c || c->state != UDT_STATE_CONNECTING || w->ack != c->isn + 1 ||
            udt_conn_set_remote(mod, c, w->sender_id) != VX_OK) {
            return -1;
        }
    }
    if (!c->active) {
        return -1;
    }
    if (c->state == UDT_STATE_CONNECTING && w->ack == c->isn + 1) {
        c->peer_isn = w->seq;
        c->expected = w->seq + 1;
        c->peer_window = w->window;
        establish(c, now);
        return udt_send_ack(c, now);
    }
    if (c->state == UDT_STATE_ESTABLISHED && w->seq == c->peer_isn) {
        // Our acknowledgement was lost; the peer is still waiting for it.
        return udt_send_ack(c, now);
    }
    return -1;
}

// A passive connection waits for its first acknowledgement of the answer,
// carried by data or by an ack.
static int establish_passive(udt_conn *c, const udt_wire *w, uint32_t now) {
    if (c->state == UDT_STATE_ANSWERED) {
        if (w->ack != c->isn + 1) {
            return -1;
        }
        establish(c, now);
    }
    return c->state == UDT_STATE_ESTABLISHED ? VX_OK : -1;
}

static int on_ack(udt_conn *c, const udt_wire *w, uint32_t now) {
    if (establish_passive(c, w, now) != VX_OK || process_ack(c, w, now) != VX_OK) {
        return -1;
    }
    return udt_try_send(c, now);
}

static void ready_append(udt_conn *c, udt_rx *rx) {
    rx->next = nullptr;
    (c->ready_tail ? c->ready_tail->next : c->ready_head) = rx;
    c->ready_tail = rx;
    c->expected += rx->len;
    c->recv_window = rx->len < c->recv_window ? c->recv_window - rx->len : 0;
    c->bitmap_base = rx->packet_no + 1;
}

// Moves the stored packets that now follow in order onto the ready list.
static void advance(udt_conn *c) {
    while (c->reorder.count > 0) {
        map_node *node = c->reorder.header.left;
        udt_rx *rx = (udt_rx *)node->item;
        int32_t d = udt_seq_diff(rx->seq, c->expected);
        if (d > 0) {
            break;
        }
        map_erase_node(&c->reorder, node);
        if (d == 0) {
            ready_append(c, rx);
        } else {
            udt_rx_release(c, rx);  // overlaps bytes already in order
        }
    }
}

static int store(udt_conn *c, uint8_t *buffer, const udt_wire *w, uint32_t now) {
    udt_module *mod = c->mod;
    udt_rx *rx = nullptr;
    if (mempool_alloc(mod->rx_pool, (void **)&rx) != VX_OK) {
        return -1;
    }
    *rx = udt_rx{w->seq, w->length, w->packet_no, 0, buffer, w->payload, nullptr};
    if (w->seq != c->expected) {
        int rc = map_insert(&c->reorder, rx);
        if (rc != VX_OK) {
            mempool_free(mod->rx_pool, rx);
            return rc == VX_ERR_MAP_DUPLICATE ? VX_OK : -1;
        }
        c->stored++;
        udt_send_ack(c, now);
        return UDT_KEPT;
    }
    c->stored++;
    ready_append(c, rx);
    advance(c);
    if (c->ack_pending) {
        udt_send_ack(c, now);
    } else {
        uint32_t delay = (uint32_t)c->rtt.rto / 3;
        c->ack_pending = 1;
        c->ack_due = now + udt_min(delay, UDT_DELAYED_ACK_MAX);
    }
    return UDT_KEPT;
}

static int on_data(udt_conn *c, uint8_t *buffer, const udt_wire *w, uint32_t now) {
    udt_module *mod = c->mod;
    int budget = mod->sink.budget(mod->sink.user);
    if (budget == UDT_BUDGET_OUT || establish_passive(c, w, now) != VX_OK) {
        return -1;
    }
    c->last_recv = now;
    if (udt_seq_diff(w->seq, c->highest_rx_seq) > 0) {
        c->highest_rx_seq = w->seq;
    }
    int32_t d = udt_seq_diff(w->seq, c->expected);
    // The cap keeps one connection from holding the whole buffer budget; a
    // packet that fills a gap is still taken so the stored ones can drain.
    uint32_t cap = d == 0 && c->reorder.count > 0 ? 2 * UDT_STORED_MAX : UDT_STORED_MAX;
    int rc = VX_OK;
    if ((budget == UDT_BUDGET_LOW && d != 0) || d < 0 || (uint32_t)d + w->length > c->recv_window ||
        c->stored >= cap) {
        udt_send_ack(c, now);
    } else {
        rc = store(c, buffer, w, now);
    }
    udt_deliver(c, now);
    if (process_ack(c, w, now) != VX_OK) {
        mod->stats.ack_ignored++;
    }
    udt_try_send(c, now);
    return rc;
}

int udt_deliver(udt_conn *c, uint32_t now) {
    if (!c->recv_active) {
        return VX_OK;
    }
    udt_pending_recv *r = &c->pending_recv;
    uint32_t consumed = 0;
    while (c->ready_head && r->filled < r->capacity) {
        udt_rx *rx = c->ready_head;
        uint32_t n = rx->len - rx->consumed;
        n = n < r->capacity - r->filled ? n : r->capacity - r->filled;
        memcpy(r->buffer + r->filled, rx->payload + rx->consumed, n);
        r->filled += n;
        rx->consumed += n;
        consumed += n;
        if (rx->consumed == rx->len) {
            c->ready_head = rx->next;
            if (!c->ready_head) {
                c->ready_tail = nullptr;
            }
            udt_rx_release(c, rx);
        }
    }
    uint32_t before = c->recv_window;
    c->recv_window = udt_min(before + consumed, UDT_RECV_WINDOW);
    if (before < UDT_MSS && c->recv_window >= UDT_MSS && c->state == UDT_STATE_ESTABLISHED) {
        // The sender may be waiting on a closed window: tell it at once.
        udt_send_ack(c, now);
    }
    if (r->filled == r->capacity) {
        c->recv_active = 0;
        udt_conn_event(c, UDT_EV_RECEIVED, 0, r->filled);
    }
    return VX_OK;
}

static int on_keepalive(udt_conn *c, uint32_t now) {
    if (c->state != UDT_STATE_ESTABLISHED) {
        return -1;
    }
    c->last_recv = now;
    // Repairs a lost window update: the sender probes while it waits.
    if (c->recv_window >= UDT_MSS) {
        udt_send_ack(c, now);
    }
    return VX_OK;
}

static int on_close(udt_conn *c) {
    switch (c->state) {
        case UDT_STATE_ESTABLISHED:
            udt_conn_timer(c, UDT_TIMER_TICK, 0);
            udt_conn_set_state(c, UDT_STATE_CLOSING);
            fail_pending(c, UDT_ERR_RESET, UDT_ERR_RESET);
            return VX_OK;
        case UDT_STATE_CONNECTING:
        case UDT_STATE_ANSWERED:
            udt_conn_timer(c, UDT_TIMER_RETRY, 0);
            udt_conn_event(c, c->active ? UDT_EV_CONNECTED : UDT_EV_CLOSED, UDT_ERR_CLOSED_BY_PEER,
                           0);
            udt_conn_set_state(c, UDT_STATE_CLOSED);
            return VX_OK;
        default:
            return -1;
    }
}

int udt_handle(udt_module *mod, uint8_t *buffer, const udt_wire *w, uint32_t ip, uint16_t port,
               uint32_t now) {
    if (w->type == UDT_TYPE_CONTROL) {
        return w->kind == UDT_CONTROL_REQUEST ? on_request(mod, w, ip, port, now)
                                              : on_answer(mod, w, ip, port, now);
    }
    udt_conn *c = find_for(mod, w);
    if (!c) {
        return -1;
    }
    switch (w->type) {
        case UDT_TYPE_DATA:
            return on_data(c, buffer, w, now);
        case UDT_TYPE_ACK:
            return on_ack(c, w, now);
        case UDT_TYPE_KEEPALIVE:
            return on_keepalive(c, now);
        default:
            return on_close(c);
    }
}

// Retransmits what the timer says is lost, oldest first, within the window.
static void retransmit_expired(udt_conn *c, uint32_t now) {
    for (udt_packet *p = c->in_flight.head; p; p = p->next) {
        if ((uint32_t)(p->seq + p->len - c->lowest_unacked) > c->send_window) {
            break;
        }
        uint32_t age = now - p->sent_at;
        if (p->queued || age <= udt_rtt_timeout(&c->rtt) || age < UDT_RETRANSMIT_MIN_AGE) {
            continue;
        }
        resend_lost(c, p, now, true);
    }
}

static void report_dead(udt_conn *c) {
    udt_conn_timer(c, UDT_TIMER_TICK, 0);
    udt_conn_set_state(c, UDT_STATE_CLOSED);
    if (c->active) {
        udt_conn_event(c, UDT_EV_CONNECTED, UDT_ERR_PEER_SILENT, 0);
        fail_pending(c, UDT_ERR_RESET, UDT_ERR_RESET);
    } else {
        fail_pending(c, UDT_ERR_RESET, UDT_ERR_PEER_SILENT);
    }
}

int udt_tick(udt_conn *c, uint32_t now) {
    if (c->state != UDT_STATE_ESTABLISHED) {
        return VX_OK;
    }
    udt_try_send(c, now);
    retransmit_expired(c, now);
    udt_packet *next = c->send_queue.head;
    bool waiting = next && !c->in_flight.head && window_room(c) < (int64_t)next->len;
    if (now - c->last_send >= UDT_KEEPALIVE_MS ||
        (waiting && now - c->last_probe >= (uint32_t)c->rtt.rto)) {
        c->last_probe = now;
        udt_send_short(c, UDT_TYPE_KEEPALIVE, now);
    }
    if (c->ack_pending && udt_seq_diff(now, c->ack_due) >= 0) {
        udt_send_ack(c, now);
    }
    if (now - c->last_recv >= UDT_DEAD_MS) {
        report_dead(c);
    }
    return VX_OK;
}

int udt_retry(udt_conn *c, uint32_t now) {
    if (c->state != UDT_STATE_CONNECTING && c->state != UDT_STATE_ANSWERED) {
        return VX_OK;
    }
    if (++c->retry_count > UDT_CONNECT_RETRIES) {
        udt_conn_timer(c, UDT_TIMER_RETRY, 0);
        udt_conn_set_state(c, UDT_STATE_CLOSED);
        return udt_conn_event(c, UDT_EV_CONNECTED, UDT_ERR_CONNECT_FAILED, 0);
    }
    return udt_send_control(c, c->active ? UDT_CONTROL_REQUEST : UDT_CONTROL_ANSWER, now);
}
