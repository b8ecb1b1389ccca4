// Bounded reader over a received message. Every read checks the bytes that
// remain first and fails with -1 without moving.
#pragma once

#include <cstdint>

typedef struct mgr_reader {
    const uint8_t *data;
    uint32_t size;
    uint32_t pos;
} mgr_reader;

typedef struct mgr_header {
    uint32_t body_length;
    uint8_t magic;
    uint8_t reserved0;
    uint16_t reserved1;
    uint16_t reserved2;
    uint16_t checksum;
} mgr_header;

int mgr_reader_init(mgr_reader *r, const uint8_t *data, uint32_t size);

int mgr_read_header(mgr_reader *r, mgr_header *h);
// At most five bytes; a sixth continuation byte is malformed.
int mgr_read_varint(mgr_reader *r, uint32_t *v);
// Field values: the size word must equal the width.
int mgr_read_u8(mgr_reader *r, uint8_t *v);
int mgr_read_u16(mgr_reader *r, uint16_t *v);
int mgr_read_u32(mgr_reader *r, uint32_t *v);
int mgr_read_u64(mgr_reader *r, uint64_t *v);
// Size 0 yields NULL; otherwise the bytes must end with their terminator.
// The pointer points into the reader's data.
int mgr_read_string(mgr_reader *r, const char **s, uint32_t *size);
int mgr_read_bytes(mgr_reader *r, const uint8_t **p, uint32_t *n);
// A size word and the window of that many bytes after it, as a sub-reader;
// the parent moves past the window.
int mgr_read_window(mgr_reader *r, mgr_reader *window);
int mgr_read_skip(mgr_reader *r);

// The command id of a received plain frame: the varint at byte 12.
int mgr_peek_id(const uint8_t *frame, uint32_t n, uint32_t *id);
