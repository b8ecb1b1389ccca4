// Records of one reliable UDP connection and the functions the core's files
// share. Not for the shim: it sees only udt_interface.h.
#pragma once
#include <cstdint>

#include "common/map.h"
#include "ptl/udt/udt_congestion.h"
#include "ptl/udt/udt_interface.h"
#include "ptl/udt/udt_packet.h"

enum {
    UDT_KEEPALIVE_MS = 15000,
    UDT_DEAD_MS = 60000,
    UDT_CONNECT_RETRIES = 3,  // sends after the first
    UDT_SEND_DONE_BELOW = 8,  // packets queued or in flight
    UDT_DELAYED_ACK_MAX = 100,
    UDT_ISN_STEP = 64000,
};

// One data packet in UDT's own buffer: header room, then the payload.
struct udt_packet {
    udt_packet *prev;
    udt_packet *next;
    uint32_t seq;
    uint32_t len;        // payload bytes
    uint32_t packet_no;  // kept across retransmissions
    uint32_t sent_at;
    uint32_t stamp;  // order of the latest transmission
    uint32_t transmissions;
    uint32_t passes;  // acks that removed packets sent after this one
    uint8_t queued;   // the sink still holds the bytes
    uint8_t orphan;   // freed while queued: udt_on_sent frees it
    uint8_t data[UDT_PACKET_BUFFER];
};

typedef struct udt_packet_list {
    udt_packet *head;
    udt_packet *tail;
    uint32_t count;
} udt_packet_list;

// A received data packet, kept in the caller's datagram buffer.
typedef struct udt_rx {
    uint32_t seq;  // first: the reorder map compares it
    uint32_t len;
    uint32_t packet_no;
    uint32_t consumed;
    uint8_t *buffer;
    const uint8_t *payload;
    struct udt_rx *next;  // ready list
} udt_rx;

typedef struct udt_key {
    uint16_t local_id;
    uint16_t remote_id;
    uint32_t peer_hash;
} udt_key;

typedef struct udt_pending_recv {
    uint8_t *buffer;
    uint32_t capacity;
    uint32_t filled;
} udt_pending_recv;

struct udt_conn {
    udt_key key;  // local id, remote id, peer hash
    void *owner;
    uint32_t state;
    uint32_t peer_ip;
    uint16_t peer_port;
    uint32_t peer_window;
    uint32_t send_window;
    uint32_t next_seq;
    uint32_t lowest_unacked;
    uint32_t recv_window;
    uint32_t expected;
    udt_congestion cc;
    udt_rtt rtt;
    udt_packet_list send_queue;
    udt_packet_list in_flight;
    map reorder;  // out-of-order udt_rx by sequence
    udt_pending_recv pending_recv;
    uint32_t retry_on;
    uint32_t retry_count;
    uint32_t tick_on;
    uint32_t ack_pending;
    uint32_t ack_due;
    uint32_t last_send;
    uint32_t last_recv;
    uint32_t next_packet_no;
    uint32_t bitmap_base;
    uint32_t highest_rx_seq;
    uint32_t send_msg_id;
    uint32_t recv_msg_id;

    udt_module *mod;
    uint32_t active;
    uint32_t isn;
    uint32_t peer_isn;
    uint32_t recv_active;
    uint32_t send_active;
    uint32_t send_bytes;
    udt_rx *ready_head;  // in order, not yet consumed
    udt_rx *ready_tail;
    uint32_t stored;  // ready + reorder
    uint32_t next_stamp;
    uint32_t flight_bytes;  // in flight, neither acknowledged nor marked received
    uint32_t cut_stamp;     // next_stamp when the window was last cut for a loss
    uint32_t last_probe;
    uint32_t dead_unreported;  // passive owner not yet told of 10243
    uint32_t owner_closed;
    uint32_t close_done_due;
    uint32_t in_conns;
    uint32_t in_passive;
    uint32_t flush_refs;
    uint32_t free_later;
    // events waiting for delivery
    uint32_t ev_mask;
    int ev_error[UDT_EV_LAST + 1];
    uint32_t ev_bytes[UDT_EV_LAST + 1];
    udt_conn *ev_next;
    uint32_t ev_queued;
    udt_conn *all_prev;
    udt_conn *all_next;
};

inline uint32_t udt_min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Wrap-aware order of sequence and packet numbers.
inline int32_t udt_seq_diff(uint32_t a, uint32_t b) {
    return (int32_t)(a - b);
}

// udt_conn.cpp: life cycle, maps, events.
int udt_conn_maps_init(udt_module *mod);
int udt_conn_new(udt_module *mod, void *owner, uint32_t peer_hash, uint16_t remote_id,
                 udt_conn **out);
int udt_conn_find(udt_module *mod, uint16_t local_id, uint16_t remote_id, uint32_t hash,
                  udt_conn **out);
int udt_conn_find_passive(udt_module *mod, uint16_t remote_id, uint32_t hash, udt_conn **out);
int udt_conn_set_remote(udt_module *mod, udt_conn *c, uint16_t remote_id);
// Fails (nothing changed) when another connection has that key.
int udt_conn_set_local(udt_module *mod, udt_conn *c, uint16_t local_id);
int udt_conn_add_passive(udt_module *mod, udt_conn *c);
int udt_conn_set_state(udt_conn *c, uint32_t state);
int udt_conn_timer(udt_conn *c, uint32_t kind, uint32_t on);
// Stops timers, leaves the maps, frees packets and stored buffers: state 5.
int udt_conn_teardown(udt_conn *c);
// Frees the record now, or after the delivery running on it.
int udt_conn_free(udt_conn *c);
int udt_conn_event(udt_conn *c, uint32_t kind, int error, uint32_t bytes);
int udt_events_flush(udt_module *mod);
int udt_packet_free(udt_module *mod, udt_packet *p);
int udt_packet_unlink(udt_packet_list *l, udt_packet *p);
int udt_packet_append(udt_packet_list *l, udt_packet *p);
int udt_rx_release(udt_conn *c, udt_rx *rx);

// udt_cmd_sender.cpp: packets out.
int udt_send_control(udt_conn *c, uint32_t kind, uint32_t now);
int udt_send_ack(udt_conn *c, uint32_t now);
int udt_send_short(udt_conn *c, uint8_t type, uint32_t now);
int udt_transmit(udt_conn *c, udt_packet *p, uint32_t now);

// udt_impl.cpp: the protocol.
int udt_handle(udt_module *mod, uint8_t *buffer, const udt_wire *w, uint32_t ip, uint16_t port,
               uint32_t now);
int udt_try_send(udt_conn *c, uint32_t now);
int udt_deliver(udt_conn *c, uint32_t now);
int udt_tick(udt_conn *c, uint32_t now);
int udt_retry(udt_conn *c, uint32_t now);
