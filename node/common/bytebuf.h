// Cursor over a byte buffer for the node's little-endian wire formats.
//
// The cursor is a byte pointer and a signed remaining length, both owned by
// the caller and passed by reference. Each call moves the pointer forward and
// lowers the length by what it read or wrote. Fields travel in the
// processor's byte order (little-endian on every platform the node runs on).
//
// Every call returns 0, or 1424 when fewer bytes remain than it needs; then
// pointer and length are exactly as they were and nothing is copied.
#pragma once

#include <cstdint>

int bytebuf_read_u64(const uint8_t **cur, int32_t *remain, uint64_t *out);
int bytebuf_read_u32(const uint8_t **cur, int32_t *remain, uint32_t *out);
int bytebuf_read_u16(const uint8_t **cur, int32_t *remain, uint16_t *out);
int bytebuf_read_u8(const uint8_t **cur, int32_t *remain, uint8_t *out);

int bytebuf_write_u64(uint8_t **cur, int32_t *remain, uint64_t value);
int bytebuf_write_u32(uint8_t **cur, int32_t *remain, uint32_t value);
int bytebuf_write_u16(uint8_t **cur, int32_t *remain, uint16_t value);
int bytebuf_write_u8(uint8_t **cur, int32_t *remain, uint8_t value);

// Copies n bytes out of / into the buffer.
int bytebuf_read_bytes(const uint8_t **cur, int32_t *remain, uint8_t *out, uint32_t n);
int bytebuf_write_bytes(uint8_t **cur, int32_t *remain, const uint8_t *bytes, uint32_t n);

// Reads a u32 length and then that many bytes into buf. The length must fit
// both capacity and what remains after it, or the result is 1424 with the
// cursor back before the length. With buf NULL it only peeks: *out_len gets
// the length and the cursor does not move.
int bytebuf_read_lenbytes(const uint8_t **cur, int32_t *remain, uint32_t *out_len, uint8_t *buf,
                          uint32_t capacity);

// Writes len as u32, then len bytes.
int bytebuf_write_lenbytes(uint8_t **cur, int32_t *remain, const uint8_t *bytes, uint32_t len);
