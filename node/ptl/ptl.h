// The peer transport: the node's listening TCP socket and its one UDP
// socket, outgoing connections by one of the connect methods, the first
// command of every accepted connection, dispatch of received datagrams and
// the queue of datagrams to send. Kernel thread only.
#pragma once

#include <cstdint>

#include <cJSON.h>

#include "p2p_common/p2p_pipe_peer.h"
#include "platform/vx_socket.h"

enum {
    PTL_ERR_LOW_VERSION = 10244,
    PTL_ERR_UNKNOWN_TYPE = 10245,
    PTL_ERR_RESET = 10254,  // a reliable-UDP connection closed or reset
    PTL_ERR_CLOSE_PENDING = 11267,
};

enum {
    PTL_DEFAULT_TCP_PORT = 4593,
    PTL_DEFAULT_UDP_PORT = 4693,
    PTL_DEFAULT_PING_MS = 300000,
    PTL_LISTEN_BACKLOG = 10,
    PTL_PREREAD_SIZE = 1024,
    PTL_MAX_ACCEPTING = 256,
    PTL_UDP_BUFFER_SIZE = 1600,
    PTL_UDP_BUFFER_BUDGET = 1024,
    PTL_UDP_LOW_BUFFERS = 10,
    PTL_UDP_PASS_MAX = 256,
    PTL_UDP_SOCKET_BUFFER = 0x40000,
};

enum { PTL_KIND_NONE = 0, PTL_KIND_TCP = 1, PTL_KIND_UDT = 2 };

enum {
    PTL_METHOD_NONE = -1,
    PTL_METHOD_TCP = 1,
    PTL_METHOD_TCP_FALLBACK = 3,
    PTL_METHOD_UDT = 5,
    PTL_METHOD_PUNCH = 7,
    PTL_METHOD_UDP_BROKER = 9,
    PTL_METHOD_TCP_BROKER = 11,
    PTL_METHOD_PASSIVE_TCP = 2,
    PTL_METHOD_PASSIVE_UDT = 4,
    PTL_METHOD_PASSIVE_PUNCH = 6,
    PTL_METHOD_PASSIVE_UDP_BROKER = 8,
    PTL_METHOD_PASSIVE_TCP_BROKER = 10,
    PTL_METHOD_SLOTS = 12,
};

typedef struct ptl_connection ptl_connection;

// The connection's event slots. bytes is 0 for connected and closed.
typedef void (*ptl_event_fn)(ptl_connection *conn, int32_t err, uint32_t bytes);
typedef struct ptl_event_slots {
    ptl_event_fn connected;
    ptl_event_fn sent;
    ptl_event_fn received;
    ptl_event_fn received_some;
    ptl_event_fn received_some2;
    ptl_event_fn closed;
} ptl_event_slots;

typedef struct ptl_preread {
    uint8_t *data;
    uint32_t length;
    uint32_t consumed;
} ptl_preread;

struct ptl_connection {
    uint32_t kind;
    union {
        uint32_t socket;  // kind 1
        void *udt;        // kind 2
    } transport;
    void *owner;  // the pipe adapter
    ptl_event_slots slots;
    uint32_t method;
    ptl_preread preread;
    uint32_t preread_msg_id;  // 0 when none is posted
    uint32_t monitor;
    // Operations posted for this connection whose completions have not come.
    uint32_t ops_pending;
    uint32_t closing;  // close asked; closed runs once the operations came back
    uint32_t closed;   // the descriptor is gone
    uint32_t accepting;
    uint32_t recv_from_preread;  // bytes of the running receive served by the pre-read
    uint32_t peer_ip;            // network order, for connections not of TCP
    uint32_t free_on_close;      // nobody owns it: freed when the close finishes
    void *tcp_io;                // kind 1: the buffers of its data path
    // Reliable UDP (kind 2): a receive of the transport's own (the first
    // command of an accepted connection) completes here instead of the slot.
    void (*read_done)(ptl_connection *conn, int32_t err, uint32_t bytes);
    ptl_connection *udt_prev;  // every connection of kind 2, for the stop
    ptl_connection *udt_next;
};

// Handlers of datagram types that later modules register. Returns 1 when it
// kept the buffer (then ptl_udp_buffer_release gives it back), else 0.
typedef int (*ptl_udp_handler)(uint8_t *buf, uint32_t len, const vx_sockaddr *from);
// Completion of a queued datagram: (error, 0, buffer, bytes sent, user).
typedef void (*ptl_udp_send_cb)(int32_t err, uint32_t zero, uint8_t *buf, uint32_t bytes,
                                void *user);

int ptl_init(void);
int ptl_uninit(void);

// The method for a peer's capability byte from a node whose own address is
// private (1) or public (0): 1, 3, 5, 7, 9, 11 or -1.
int ptl_choose_method(uint8_t capability, uint32_t own_private, int32_t *method);

// Connects conn (kind 0) to the peer; completion through the connected slot.
int ptl_connect(uint8_t capability, ptl_connection *conn, const p2p_pipe_peer *peer, uint32_t ip,
                uint16_t tcp_port, uint16_t udp_port);
// 0: closed now; 11267: the closed slot runs once pending operations ended.
int ptl_close(ptl_connection *conn);
int ptl_recv(ptl_connection *conn, uint8_t *buf, uint32_t len);
int ptl_send(ptl_connection *conn, uint8_t *buf, uint32_t len);
// The adapter's data path; on reliable UDP the span is cut into packets as
// by ptl_send.
int ptl_send_direct(ptl_connection *conn, uint8_t *buf, uint32_t len);
// A new connection record of kind 0 (zeroed), and its release (11267 while
// operations are pending).
int ptl_connection_create(ptl_connection **out);
int ptl_connection_destroy(ptl_connection *conn);

// Datagrams: buf (vx_malloc) is freed after sending. -1 without UDP socket.
int ptl_udp_send_addr(uint8_t *buf, uint32_t len, uint32_t ip, uint16_t port);
int ptl_udp_send_host(uint8_t *buf, uint32_t len, const char *host, uint16_t port);
// As ptl_udp_send_host; the address the name gave is also stored in *resolved
// (which must outlive the look-up), left as it was when the look-up fails.
int ptl_udp_send_host_noting(uint8_t *buf, uint32_t len, const char *host, uint16_t port,
                             uint32_t *resolved);
// With a completion the buffer goes back to it instead of being freed.
int ptl_udp_send_ex(uint8_t *buf, uint32_t len, uint32_t ip, uint16_t port, ptl_udp_send_cb cb,
                    void *user);
int ptl_udp_set_handler(uint8_t type, ptl_udp_handler fn);
int ptl_udp_buffer_release(uint8_t *buf);
// While every budget buffer is out, datagrams are read into one scratch
// buffer so that acknowledgements and control datagrams still arrive; a
// handler called with it (this returns 1 then) must not keep it.
int ptl_udp_scratch_active(void);
// Drains the UDP socket; the kernel loop calls it after every wait.
void ptl_udp_poll(void);
// Test seam: a datagram dispatched as if it had arrived from `from`, in a
// buffer of the budget. -1 when the budget is out or not initialised.
int ptl_udp_inject(const uint8_t *bytes, uint32_t len, const vx_sockaddr *from);

// Reliable UDP for hole punching and the UDP broker. ptl_udt_create makes
// conn (kind 0) a connection of kind 2 towards the peer with that 16-byte
// id that has not connected yet; remote_id is the id the peer already named
// (a broker sequence: method 8), else 0 (a punch: method 7).
// ptl_udt_connect_addr then connects it to (ip network order, port host
// order); completion through the connected slot.
int ptl_udt_create(ptl_connection *conn, const char *peer_id, uint16_t remote_id);
int ptl_udt_connect_addr(ptl_connection *conn, uint32_t ip, uint16_t port);
// A connect request naming a receiver id (a broker sequence) goes to the
// claim hook: it returns the connection of kind 0 that takes it (method 9),
// or NULL to refuse. Without a hook such requests are refused.
typedef ptl_connection *(*ptl_udt_claim_fn)(uint16_t receiver_id, uint32_t ip, uint16_t port);
int ptl_udt_set_claim_hook(ptl_udt_claim_fn fn);
// Test seam: the next connection id and initial sequence.
int ptl_udt_set_counters(uint16_t next_id, uint32_t next_isn);

int ptl_get_tcp_port(uint16_t *out);
int ptl_get_udp_port(uint16_t *out);
int ptl_fill_info(cJSON *object);

// The super-node report hook the ping timer calls at start and on every
// tick; by default the type-12 report to the ping server.
typedef void (*ptl_ping_hook)(void);
int ptl_set_ping_hook(ptl_ping_hook fn);
// Seeds the transport's random numbers (0: the clock).
int ptl_seed_random(uint32_t seed);

typedef struct ptl_stats {
    uint32_t connects[PTL_METHOD_SLOTS];          // by method
    uint32_t connect_failures[PTL_METHOD_SLOTS];  // punches and brokers that failed
    uint32_t udp_dropped_short;
    uint32_t udp_dropped_truncated;
    uint32_t udp_dropped_version;
    uint32_t udp_dropped_unknown;
    uint32_t udp_dropped_unhandled;
    uint32_t udp_ignored;
    uint32_t udp_refusals;    // datagrams read into the scratch buffer for want of one
    uint32_t udp_low_buffer;  // 1 while fewer than 10 buffers are free
    uint32_t udp_buffers_out;
    uint32_t udp_would_block;
    uint32_t accepting;
    uint64_t udp_sent_bytes;
} ptl_stats;
int ptl_get_stats(ptl_stats *out);
