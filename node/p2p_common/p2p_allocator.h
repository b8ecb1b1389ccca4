// The buffer allocator a pipe gets from its transport adapter. Buffers have
// header_room bytes in front for the transport's own header, so a command
// can be sent without copying.
#pragma once

#include <cstdint>

typedef struct ptl_connection ptl_connection;

typedef struct p2p_allocator {
    // *len usable bytes at *out; header_room bytes lie before *out.
    int (*alloc)(ptl_connection *conn, uint8_t **out, uint32_t *len);
    // Takes what alloc returned.
    int (*free)(ptl_connection *conn, uint8_t *buf);
    ptl_connection *connection;
    uint32_t header_room;
} p2p_allocator;
