// Bit set, most significant bit first: bit i is data[i / 8] & (0x80 >> i % 8).
//
// The buffer only grows. Beside the caller-owned bitmaps there is one
// process-wide bitmap, filled with bitmap_set_global.
#pragma once

#include <cstdint>

typedef struct bitmap {
    uint8_t *data;
    uint32_t bit_count;
    uint32_t byte_capacity;  // only grows
} bitmap;

// Sets bit_count, grows the buffer when (bits + 7) / 8 bytes do not fit, and
// clears the whole buffer. 1025 (bitmap unchanged) without memory.
int bitmap_resize(uint32_t bits, bitmap *bm);
// The bit; 0 without a buffer or past bit_count.
int bitmap_test(uint32_t i, const bitmap *bm);
// Frees the buffer of a caller-owned bitmap; the record is empty afterwards.
int bitmap_free(bitmap *bm);

// Copies bytes into the process-wide bitmap; -1 unless byte_count is
// (bits + 7) / 8, 1025 without memory.
int bitmap_set_global(uint32_t byte_count, uint32_t bits, const uint8_t *bytes);
// *out = the process-wide bitmap.
int bitmap_get_global(const bitmap **out);
// Frees the process-wide bitmap's buffer (module uninit).
int bitmap_global_free();

// Sets bit i; 1624 without a buffer or past bit_count.
int bitmap_set(uint32_t i, bitmap *bm);
