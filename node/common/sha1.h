// SHA-1 (FIPS 180-1). Block ids of stored content and HTTP-fetched blocks.
#pragma once

#include <cstdint>

typedef struct sha1_ctx {
    uint32_t h[5];
    uint32_t byte_count_low;   // bytes hashed so far, low word
    uint32_t byte_count_high;  // and high word
    uint8_t buffer[64];        // partial block
} sha1_ctx;

int sha1_init(sha1_ctx *ctx);
int sha1_update(sha1_ctx *ctx, const uint8_t *bytes, uint32_t n);
// Pads, writes the 20-byte digest and re-initialises ctx for the next message.
int sha1_final(sha1_ctx *ctx, uint8_t digest[20]);
