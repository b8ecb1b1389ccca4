/*
 * Computes MD5 digests in steps. md5_init sets the four chaining words and zeroes the byte count.
 * md5_update gathers bytes in a 64-byte buffer and runs compress on each full block. md5_finish
 * pads the message and appends its bit length, which drives the last compress calls, then stores
 * the state words little-endian. Calls go init, any number of updates, then one finish; md5_wipe
 * clears the context afterwards, as md5_digest and md5_file do.
 */
#include "crypto/md5.h"

#include <cstring>

#include "crypto/byte_order.h"

namespace kq {

namespace {

// n is 4..23 here, never 0 or 32, so neither shift reaches the full 32-bit width.
uint32_t rotl(uint32_t v, int n) {
    return v << n | v >> (32 - n);
}

// Per round: the shift amounts and the message word order of RFC 1321.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Each of the 64 steps mixes one of the 16 little-endian message words into the rotating a, b, c,
// d registers; the result is added into state rather than replacing it, which chains one block to
// the next.
void compress(md5_context *ctx, const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = load_le32(block + 4 * i);
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    // Unrolled, every step's function, word and shift become constants.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        switch (i / 16) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                // Each round reads the words in its own fixed order; at i = 17, (5 * 17 + 1) % 16
                // = 86 % 16 = 6.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        uint32_t next = b + rotl(a + f + sines[i] + x[k], shifts[i / 16][i % 4]);
        // The registers rotate one place per step: the new value enters b and the old d moves into
        // a.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

}  // namespace

void md5_init(md5_context *ctx) {
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
}

void md5_update(md5_context *ctx, const uint8_t *input, size_t length) {
    while (length > 0) {
        // The low count modulo 64 is the number of bytes already waiting in buffer, and a wrap of
        // the low word leaves it right, since 2^32 is a multiple of 64.
        size_t used = ctx->total[0] & 63;
        size_t take = 64 - used < length ? 64 - used : length;
        uint32_t low = ctx->total[0] + uint32_t(take);
        // A sum smaller than before means the low word wrapped, so one is carried into total[1].
        if (low < ctx->total[0]) {
            ++ctx->total[1];
        }
        ctx->total[0] = low;
        // A whole block with nothing buffered is compressed straight from input, without a copy.
        if (used == 0 && take == 64) {
            compress(ctx, input);
        } else {
            std::memcpy(ctx->buffer + used, input, take);
            if (used + take == 64) {
                compress(ctx, ctx->buffer);
            }
        }
        input += take;
        length -= take;
    }
}

void md5_finish(md5_context *ctx, uint8_t output[16]) {
    uint8_t length_bytes[8];
    // Taken before padding, because the padding updates below raise total too. The bit length is
    // bytes × 8 across both words: the low word's top three bits move into the high word. 3 bytes
    // give 24 in the first four length bytes.
    store_le32(ctx->total[0] << 3, length_bytes);
    store_le32(ctx->total[1] << 3 | ctx->total[0] >> 29, length_bytes + 4);
    size_t used = ctx->total[0] & 63;
    // Padding brings the count to 56 mod 64, so the 8 length bytes end a block. With 10 bytes
    // buffered, pad is 46; with 60 it is 120 - 60 = 60, ending 56 bytes into the next block.
    size_t pad = used < 56 ? 56 - used : 120 - used;
    // One 0x80 byte and then zeros. pad is at most 64 (used = 56 gives 120 - 56), so the table
    // covers every case.
    static const uint8_t padding[64] = {0x80};
    md5_update(ctx, padding, pad);
    md5_update(ctx, length_bytes, 8);
    for (int i = 0; i < 4; ++i) {
        store_le32(ctx->state[i], output + 4 * i);
    }
}

void md5_digest(const uint8_t *input, size_t length, uint8_t output[16]) {
    if (input == nullptr || length == 0) {
        return;
    }
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, input, length);
    md5_finish(&ctx, output);
    md5_wipe(&ctx);
}

void md5_wipe(md5_context *ctx) {
    // Volatile writes so the wipe is not optimised away.
    volatile uint8_t *wipe = reinterpret_cast<volatile uint8_t *>(ctx);
    // sizeof *ctx spans the count, state and buffer, so buffered message bytes are cleared too.
    for (size_t i = 0; i < sizeof *ctx; ++i) {
        wipe[i] = 0;
    }
}

}  // namespace kq
