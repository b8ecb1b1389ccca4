// Buffered data path of TCP connections (kind 1), kernel thread only.
//
// Each hand-off to the select thread costs two thread wake-ups, so one
// operation per 16 KiB span made the hand-off, not the socket, the limit.
// Sends are copied into an outgoing ring and complete on the kernel thread
// while the ring drains in large writes; while bytes queue up behind the
// receives, each read takes whatever arrived into an incoming ring, later
// receives are served from it, and the next read runs while they are. Both
// buffers exist only while in use, so idle connections (a node may hold a
// thousand) cost none, and all of them together stay within a budget.
#pragma once

#include <cstdint>

#include "ptl/ptl.h"

enum {
    // Each write takes about half the ring: at 128 KiB the two threads'
    // hand-offs per write, not the socket, set a stream's rate.
    PTL_TCP_OUT_SIZE = 0x80000,
    PTL_TCP_IN_SIZE = 0x40000,
    // All connections' buffers together; past it, connections go without.
    PTL_TCP_BUFFER_BUDGET = 0x1000000,
    // A read this long filled at once marks a connection as streaming.
    PTL_TCP_STREAM_MIN = 4096,
    // A close waits this long for unsent bytes to reach the socket.
    PTL_TCP_LINGER_MS = 30000,
};

int ptl_tcp_send(ptl_connection *c, uint8_t *buf, uint32_t len);
// Copies bytes already read into buf; returns how many.
uint32_t ptl_tcp_take_buffered(ptl_connection *c, uint8_t *buf, uint32_t len);
// Undoes the last take of n bytes (a receive that could not be started).
void ptl_tcp_give_back(ptl_connection *c, uint32_t n);
// Starts a read into the buffer's free room while bytes are still buffered
// (call after a take that is not given back).
void ptl_tcp_read_ahead(ptl_connection *c);
// Reads the rest of a receive of which `got` bytes are in buf already;
// false when the rest is too long to pass through the buffer (*rc unset).
bool ptl_tcp_recv_rest(ptl_connection *c, uint8_t *buf, uint32_t len, uint32_t got, int *rc);
// At close: true when unsent bytes go out first (the close finishes after).
bool ptl_tcp_linger(ptl_connection *c);
void ptl_tcp_io_free(ptl_connection *c);
// Test seam: the budget of all buffers (PTL_TCP_BUFFER_BUDGET by default).
void ptl_tcp_set_budget(uint32_t bytes);
