// Reliable UDP between nodes: a byte stream with its own handshake, byte
// sequence numbers, a sliding window with congestion control, selective
// acknowledgements, retransmission, keep-alives and a dead-peer report.
//
// The core does no I/O. The caller (the transport's shim) feeds it received
// datagrams, timer expiries and the millisecond clock, and gets datagrams,
// timer requests and owner events back through a sink record it supplies.
// It never calls the event loop, the platform layer or the transport.
//
// Shim recipe:
//   - ptl_init: udt_init with the node's peer id, a random seed and the sink;
//     ptl_uninit: udt_uninit after the UDP send queue is dropped.
//   - UDP dispatch, types 6, 7, 8, 17, 18: udt_on_datagram with the budget
//     buffer (or the scratch buffer while the budget is out). UDT_KEPT means
//     the core holds the buffer until sink.release gives it back.
//   - sink.datagram: queue on the UDP send queue. For a data packet (held
//     non-NULL) return UDT_HELD and call udt_on_sent(held) from the queue's
//     completion: until then the core neither frees nor re-queues it.
//   - sink.timer: start (period > 0) or cancel (0) the connection's repeating
//     retry or tick timer; the timers call udt_on_retry and udt_on_tick.
//   - sink.event: connected, sent, received, closed, close_done for an owner.
//     Sent and received may be posted as zero-time messages: hand back the
//     message id, run udt_on_event_done(id) when the message comes back
//     (delivered or cancelled), before calling the owner. sink.cancel cancels
//     such a message when the owner closes.
//   - sink.accept: a connect request for an unknown connection made a passive
//     connection (state 2); return its owner, or non-zero to refuse it.
//   - sink.budget: UDT_BUDGET_OK, _LOW (fewer than 10 free buffers) or _OUT
//     (the buffer passed in is the scratch buffer).
//   - ptl_connect method 5: udt_create + udt_connect; method 7 (punch) creates
//     in state 0 and connects later to the sender's address.
//   - ptl_send and the adapter's send_data: udt_send of (buffer - 33,
//     length + 33); ptl_recv: udt_recv; ptl_close: udt_close (11267 means
//     close_done follows).
//
// Events are delivered after the core's own state is consistent, at the end
// of the outermost entry, so an owner may call back into the core from an
// event. No other sink function may call into the core.
#pragma once
#include <cstdint>

#include "common/bitmap.h"
#include "common/map.h"
#include "common/mempool.h"
#include "ptl/udt/udt_errors.h"

enum {
    UDT_PEER_ID_LEN = 16,
    UDT_HEADER_ROOM = 33,  // room the caller leaves in front of every send span
    UDT_SPAN_ONE_PACKET = 1440,
    UDT_RECV_WINDOW = 0x50000,
    UDT_HALF_OPEN_MAX = 64,
    UDT_STORED_MAX = 240,  // received datagrams one connection may hold
    UDT_CONN_MAX = 1024,
    UDT_KEPT = 1,  // udt_on_datagram: the core keeps the buffer
    UDT_HELD = 1,  // sink.datagram: the sink keeps the packet until udt_on_sent
};

enum udt_state {
    UDT_STATE_NONE = 0,
    UDT_STATE_CONNECTING = 1,  // active, request sent
    UDT_STATE_ANSWERED = 2,    // passive, answer sent
    UDT_STATE_ESTABLISHED = 3,
    UDT_STATE_CLOSING = 4,  // the peer closed
    UDT_STATE_CLOSED = 5,   // failed, reset or silent
};

enum udt_timer_kind { UDT_TIMER_RETRY = 1, UDT_TIMER_TICK = 2 };
enum { UDT_RETRY_MS = 4000, UDT_TICK_MS = 30 };

enum udt_event_kind {
    UDT_EV_CONNECTED = 1,   // error: 0, 10241, 10242 (active, before establishment), 10243
    UDT_EV_SENT = 2,        // error, bytes of the span including the 33 bytes of room
    UDT_EV_RECEIVED = 3,    // error, bytes (the whole capacity on success)
    UDT_EV_CLOSED = 4,      // passive owner before establishment: 10242
    UDT_EV_CLOSE_DONE = 5,  // the close that returned 11267 is complete
    // An answer for an active connection that has not connected yet (a
    // punch's request reached the peer first); udt_get_peer gives its source.
    UDT_EV_EARLY_ANSWER = 6,
    UDT_EV_LAST = UDT_EV_EARLY_ANSWER,
};

enum udt_budget { UDT_BUDGET_OK = 0, UDT_BUDGET_LOW = 1, UDT_BUDGET_OUT = 2 };

typedef struct udt_conn udt_conn;
typedef struct udt_packet udt_packet;

typedef struct udt_sink {
    void *user;
    // A datagram to (ip, port), both in network byte order. bytes are valid
    // during the call; with held non-NULL the sink may return UDT_HELD to
    // keep using them until it calls udt_on_sent(held).
    int (*datagram)(void *user, const uint8_t *bytes, uint32_t len, uint32_t ip, uint16_t port,
                    udt_packet *held);
    int (*timer)(void *user, udt_conn *c, uint32_t kind, uint32_t period_ms);
    // *msg_id starts at 0; set it to keep a sent/received completion pending.
    int (*event)(void *user, udt_conn *c, void *owner, uint32_t kind, int error, uint32_t bytes,
                 uint32_t *msg_id);
    int (*cancel)(void *user, uint32_t msg_id);
    // receiver_id is what the request named (0, or a broker sequence).
    int (*accept)(void *user, udt_conn *c, uint32_t ip, uint16_t port, uint16_t receiver_id,
                  void **owner);
    int (*release)(void *user, uint8_t *buffer);
    int (*budget)(void *user);
} udt_sink;

typedef struct udt_stats {
    uint32_t dropped;      // datagrams refused with -1
    uint32_t ack_ignored;  // acknowledgement fields of accepted data refused
    uint32_t data_sent;
    uint32_t retransmits;
    uint32_t fast_retransmits;
    uint32_t acks_sent;
    uint32_t keepalives_sent;
} udt_stats;

typedef struct udt_module {
    mempool *conn_pool;
    mempool *packet_pool;
    mempool *rx_pool;
    map conns;          // (local id, remote id, peer hash)
    map passive;        // passive connections by (remote id, peer hash), for repeated requests
    bitmap ack_bits;    // 800 bits, the bitmap of the next acknowledgement
    uint16_t next_id;   // never 0
    uint32_t next_isn;  // + 64000 per connection
    uint32_t own_hash;
    uint32_t half_open;     // connections in state 2
    uint32_t depth;         // entries running; events wait until it is 0
    udt_conn *events_head;  // connections with events to deliver
    udt_conn *events_tail;
    udt_packet *orphans;  // packets freed while the sink still holds them
    udt_conn *all;        // every connection record, mapped or not
    uint32_t conn_count;
    udt_sink sink;
    udt_stats stats;
    uint32_t initialised;
} udt_module;

// seed picks the starting id and initial-sequence counters.
int udt_init(udt_module *mod, const char *own_peer_id, uint32_t seed, const udt_sink *sink);
// Frees every connection, packet and stored buffer (released through the
// sink). Held packets are freed too: the sink must drop its handles first.
int udt_uninit(udt_module *mod);
// Test seam: the next connection id (0 is skipped) and initial sequence.
int udt_set_counters(udt_module *mod, uint16_t next_id, uint32_t next_isn);

// A connection in state 0 towards the peer with that 16-character id.
// remote_id is 0 unless the peer already named its id (UDP broker).
int udt_create(udt_module *mod, void *owner, const char *peer_id, uint16_t remote_id,
               udt_conn **out);
// Sends the connect request to (ip, port) and starts the retry timer.
int udt_connect(udt_module *mod, udt_conn *c, uint32_t ip, uint16_t port, uint32_t now);
// Queues span [0, len): the first 33 bytes are room, the rest payload.
int udt_send(udt_module *mod, udt_conn *c, const uint8_t *span, uint32_t len, uint32_t now);
// Fills buf with capacity bytes of the stream, then completes.
int udt_recv(udt_module *mod, udt_conn *c, uint8_t *buf, uint32_t capacity, uint32_t now);
// 0 when the connection is gone, 11267 when close_done follows.
int udt_close(udt_module *mod, udt_conn *c, uint32_t now);
int udt_set_owner(udt_module *mod, udt_conn *c, void *owner);

// 0 handled, UDT_KEPT (buffer kept), -1 dropped.
int udt_on_datagram(udt_module *mod, uint8_t *buffer, uint32_t len, uint32_t from_ip,
                    uint16_t from_port, uint32_t now);
int udt_on_tick(udt_module *mod, udt_conn *c, uint32_t now);
int udt_on_retry(udt_module *mod, udt_conn *c, uint32_t now);
// The sink is done with a packet it held.
int udt_on_sent(udt_module *mod, udt_packet *held);
// A posted sent/received completion came back (run or cancelled).
int udt_on_event_done(udt_module *mod, udt_conn *c, uint32_t msg_id);

// Sends the connect request of an active connection in state 0 to (ip,
// port), network order, leaving it in state 0 (a punch's probe).
int udt_send_request_to(udt_module *mod, udt_conn *c, uint32_t ip, uint16_t port, uint32_t now);

// Read-only view for the shim and tests.
int udt_get_state(const udt_conn *c, uint32_t *state);
int udt_get_local_id(const udt_conn *c, uint16_t *id);
int udt_get_peer(const udt_conn *c, uint32_t *ip, uint16_t *port);
