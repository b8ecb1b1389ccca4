// State shared by the socket wrapper's files.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "common/map.h"
#include "common/mempool.h"
#include "socket_wrapper/socket_interface.h"

// One per posted loop operation.
typedef struct sw_callback {
    void *callback;  // the type that suits the op code
    void *user;
    uint16_t op_code;
    struct sw_callback *prev;  // the live records: uninit calls them back with
    struct sw_callback *next;  // -2 when the frame ends before they complete
} sw_callback;

// The pending name look-ups of one socket.
typedef struct sw_lookup_entry {
    uint32_t socket;
    list lookups;  // the pending records (sw_tcp_lookup or sw_udp_lookup)
} sw_lookup_entry;

// What both kinds of pending look-up start with.
typedef struct sw_lookup_head {
    uint32_t socket;
    uint32_t msg_id;
    uint32_t cancelled;  // a look-up the worker already runs still answers
} sw_lookup_head;

typedef struct sw_tcp_lookup {
    sw_lookup_head head;
    socket_wrapper_connect_cb cb;
    void *user;
    uint16_t port;  // network order
    uint32_t addr;  // the look-up's answer
} sw_tcp_lookup;

typedef struct sw_udp_lookup {
    sw_lookup_head head;
    uint8_t *buf;
    uint32_t len;
    uint16_t port;  // network order
    socket_wrapper_io_cb cb;
    void *user;
    uint32_t addr;
} sw_udp_lookup;

typedef struct socket_wrapper_state {
    int initialised;
    mempool *callbacks;
    mempool *tcp_lookups;
    mempool *udp_lookups;
    mempool *entries;
    map tcp_map;
    map udp_map;
    sw_callback *live;
} socket_wrapper_state;

extern socket_wrapper_state g_sw;

// Look-ups still pending on s.
uint32_t sw_lookup_count(uint32_t s, uint16_t device_type);
// Cancels the look-ups of s (TCP map).
int sw_cancel_lookups(uint32_t s);
// Forgets every entry; closes the sockets of the TCP map when close_sockets.
int sw_clear_lookups(int close_sockets);
