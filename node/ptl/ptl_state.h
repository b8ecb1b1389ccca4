// The transport's process-wide state, shared by its files.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "common/mempool.h"
#include "ptl/ptl.h"

typedef struct ptl_udp_item {
    uint32_t socket;
    uint8_t *buffer;
    uint32_t length;
    uint32_t ip;    // network order
    uint16_t port;  // network order
    ptl_udp_send_cb completion;
    void *user;
} ptl_udp_item;

// The listening socket with its own count of operations: a stopped
// listener's last completions must not touch the one a later init made.
typedef struct ptl_listener {
    vx_socket socket;
    uint32_t ops;  // accepts and re-post timers still to come back
    uint32_t stopping;
    uint32_t retry_timer;
} ptl_listener;

typedef struct ptl_state {
    int initialised;
    ptl_listener *listener;
    uint16_t tcp_port;  // host order
    vx_socket udp_socket;
    uint16_t udp_port;
    list accepting;  // connections between accept and hand-over
    mempool *udp_items;
    list send_queue;
    uint32_t flush_posted;
    uint32_t would_block_run;  // would-blocks in a row
    ptl_udp_handler handlers[256];
    uint32_t ping_timer;
    ptl_ping_hook ping_hook;
    uint8_t *udp_scratch;  // PTL_UDP_BUFFER_SIZE bytes for when the budget is out
    uint32_t udp_scratch_active;
    uint16_t seed_a;
    uint16_t seed_b;
    uint32_t random_value;
    uint32_t rand_state;
    ptl_stats stats;
} ptl_state;

extern ptl_state g_ptl;

// Connection bookkeeping: every operation posted for a connection is
// counted and, when it comes back, uncounted by ptl_conn_op_done, which also
// finishes a pending close.
void ptl_conn_op_posted(ptl_connection *conn);
// 1 when it finished the connection (freed when free_on_close is set).
int ptl_conn_op_done(ptl_connection *conn);
// Calls a slot unless the connection is finished.
void ptl_conn_emit(ptl_connection *conn, ptl_event_fn slot, int32_t err, uint32_t bytes);
// The received slot for a receive that took its first bytes from the
// pre-read: it reports them too.
void ptl_conn_emit_received(ptl_connection *conn, int32_t err, uint32_t bytes);

int ptl_listen_start(void);
int ptl_listen_stop(void);
int ptl_udp_start(void);
int ptl_udp_stop(void);
int ptl_send_queue_clear(void);

// Accepted connections: the first command's header is in the pre-read;
// 0 with the body bytes still to read, else the command is refused.
int ptl_accept_header(ptl_connection *conn, uint32_t *rest);
// Hands the connection to the monitor or the upload server, or drops it.
void ptl_accept_hand_over(ptl_connection *conn);
// Ends an accepted connection nobody owns.
void ptl_accept_drop(ptl_connection *conn);
// A passive reliable-UDP connection was established (0) or failed.
void ptl_udt_accepted(ptl_connection *conn, int32_t err);

// Reliable UDP (ptl_udt.cpp). Start after the UDP socket, stop after the
// send queue was dropped.
int ptl_udt_start(void);
int ptl_udt_stop(void);
int ptl_udt_connect(ptl_connection *conn, const p2p_pipe_peer *peer, uint32_t ip,
                    uint16_t udp_port);
int ptl_udt_recv(ptl_connection *conn, uint8_t *buf, uint32_t len);
// buf starts with the 33 bytes of room in front of the payload.
int ptl_udt_send(ptl_connection *conn, uint8_t *buf, uint32_t len);
// 0 closed; 11267 when the core's close_done follows.
int ptl_udt_close(ptl_connection *conn);
// Leaves the list of connections of kind 2.
void ptl_udt_forget(ptl_connection *conn);
// The local id of a connection of kind 2, and a connect request sent to
// (ip network order, port host order) while it stays unconnected.
int ptl_udt_local_id(ptl_connection *conn, uint16_t *id);
int ptl_udt_probe(ptl_connection *conn, uint32_t ip, uint16_t port);
// A punch's probe was answered from (ip, port): the punch ends and connects.
void ptl_punch_early_answer(ptl_connection *conn, uint32_t ip, uint16_t port);
uint32_t ptl_next_random(void);
