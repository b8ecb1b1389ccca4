// Growable write buffer of the manager's encoders.
//
// Every append that does not fit grows the buffer once: to twice its
// capacity, or by the appended width when the capacity is below it. All
// multi-byte values are written big-endian. Each call returns 0 or -1
// (allocation failure or a u32 size overflow); a failed call leaves the
// contents as they were.
#pragma once

#include <cstdint>

typedef struct mgr_buffer {
    uint8_t *buf;
    uint32_t len;
    uint32_t capacity;
} mgr_buffer;

// Size of the frame header that every message starts with.
enum { MGR_HEADER_SIZE = 12, MGR_MAGIC = 0xCA };

int mgr_buffer_init(mgr_buffer *b, uint32_t capacity);
// Releases the bytes; a second call does nothing.
int mgr_buffer_release(mgr_buffer *b);

int mgr_buffer_append_varint(mgr_buffer *b, uint32_t v);
// Field values: u32 size word, then the value.
int mgr_buffer_append_u8(mgr_buffer *b, uint8_t v);
int mgr_buffer_append_u16(mgr_buffer *b, uint16_t v);
int mgr_buffer_append_u32(mgr_buffer *b, uint32_t v);
int mgr_buffer_append_u64(mgr_buffer *b, uint64_t v);
// Size strlen + 1 and the text with its terminator; NULL is size 0 alone.
int mgr_buffer_append_string(mgr_buffer *b, const char *s);
// Size n, then the bytes when there are any.
int mgr_buffer_append_bytes(mgr_buffer *b, const uint8_t *p, uint32_t n);
// The bytes alone, without a size word.
int mgr_buffer_append_raw(mgr_buffer *b, const uint8_t *p, uint32_t n);

// A record or array: reserve its size word, write the contents, then patch
// the word with the number of bytes written after it.
int mgr_buffer_reserve_size(mgr_buffer *b, uint32_t *pos);
int mgr_buffer_patch_size(mgr_buffer *b, uint32_t pos);

// A message: reserve the header on an empty buffer, write the body, then
// patch the header (body length = bytes after the header).
int mgr_buffer_reserve_header(mgr_buffer *b);
int mgr_buffer_patch_header(mgr_buffer *b, uint16_t checksum);
