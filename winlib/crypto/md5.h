#pragma once

#include <cstddef>
#include <cstdint>

namespace kq {

// MD5 (RFC 1321) in steps.
struct md5_context {
    uint32_t total[2];  // byte count, low word first
    uint32_t state[4];
    uint8_t buffer[64];
};

void md5_init(md5_context *ctx);
void md5_update(md5_context *ctx, const uint8_t *input, size_t length);
void md5_finish(md5_context *ctx, uint8_t output[16]);
// Overwrites the context with zeros.
void md5_wipe(md5_context *ctx);

// The digest of one buffer; does nothing for a null or empty input.
void md5_digest(const uint8_t *input, size_t length, uint8_t output[16]);

}  // namespace kq
