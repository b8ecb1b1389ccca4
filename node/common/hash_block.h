// The 64-byte block buffering that MD5 and SHA-1 share: both feed whole
// blocks to a transform and end with 0x80, zeros and an 8-byte bit count.
#pragma once

#include <cstdint>
#include <cstring>

typedef void (*hash_block_fn)(uint32_t *state, const uint8_t *block);

// Feeds n bytes to a hash whose buffer already holds `used` bytes (< 64).
static inline void hash_block_feed(uint32_t *state, uint8_t buffer[64], uint32_t used,
                                   const uint8_t *bytes, uint32_t n, hash_block_fn transform) {
    if (n == 0) {
        return;
    }
    if (used != 0) {
        uint32_t take = 64 - used;
        if (n < take) {
            memcpy(buffer + used, bytes, n);
            return;
        }
        memcpy(buffer + used, bytes, take);
        transform(state, buffer);
        bytes += take;
        n -= take;
    }
    for (; n >= 64; bytes += 64, n -= 64) {
        transform(state, bytes);
    }
    if (n != 0) {
        memcpy(buffer, bytes, n);
    }
}

// Pads the `used` buffered bytes and runs the last one or two blocks; the bit
// count goes last, in the byte order the hash defines.
static inline void hash_block_pad(uint32_t *state, uint8_t buffer[64], uint32_t used,
                                  const uint8_t bit_count[8], hash_block_fn transform) {
    buffer[used++] = 0x80;
    if (used > 56) {
        memset(buffer + used, 0, 64 - used);
        transform(state, buffer);
        used = 0;
    }
    memset(buffer + used, 0, 56 - used);
    memcpy(buffer + 56, bit_count, 8);
    transform(state, buffer);
}
