/*
 * Computes MD5 digests incrementally. MD5Update adds to the 64-bit bit count and passes the bytes
 * to hash_block_feed, together with the count of bytes already buffered, for md5_transform to mix
 * in 64-byte blocks. MD5Final pads through hash_block_pad with the little-endian bit length,
 * writes the state out as the digest, and re-initialises the context for the next message. Words
 * are read and written byte by byte, so results do not depend on host byte order.
 */
#include "common/md5.h"

#include "common/hash_block.h"
#include "common/vx_errors.h"

// Every shift count this file passes lies between 4 and 23, so neither shift reaches 32, which
// would be undefined for a 32-bit operand.
static inline uint32_t rol32(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// Builds the word from single bytes, so block alignment and host byte order do not matter: bytes
// 01 02 03 04 give 0x04030201.
static inline uint32_t load_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void store_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// F takes bits of y where x is set and of z where it is clear; G takes x where z is set and y
// elsewhere. Both xor forms give the same bits as the and-or form.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The do-while wrapper makes the macro a single statement. Callers rotate the register names from
// step to step, so each register is updated in turn without moving values.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
    do {                                  \
        a += f(b, c, d) + (x) + (ac);     \
        a = rol32(a, s) + (b);            \
    } while (0)

// Mixes one 64-byte block into state through four rounds of sixteen steps, each with its own
// function, word order and shifts. Adding the working copy back into state at the end makes each
// block change the chain rather than replace it.
static void md5_transform(uint32_t *state, const uint8_t *block) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        x[i] = load_le32(block + 4 * i);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(MD5_F, a, b, c, d, x[0], 7, 0xd76aa478u);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756u);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 17, 0x242070dbu);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 22, 0xc1bdceeeu);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 7, 0xf57c0fafu);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 12, 0x4787c62au);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 17, 0xa8304613u);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 22, 0xfd469501u);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 7, 0x698098d8u);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 12, 0x8b44f7afu);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1u);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 22, 0x895cd7beu);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 7, 0x6b901122u);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 12, 0xfd987193u);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 17, 0xa679438eu);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 22, 0x49b40821u);

    MD5_STEP(MD5_G, a, b, c, d, x[1], 5, 0xf61e2562u);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 9, 0xc040b340u);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 14, 0x265e5a51u);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aau);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 5, 0xd62f105du);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 9, 0x02441453u);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681u);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8u);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6u);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 9, 0xc33707d6u);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87u);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 20, 0x455a14edu);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905u);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8u);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 14, 0x676f02d9u);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8au);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 4, 0xfffa3942u);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 11, 0x8771f681u);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122u);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 23, 0xfde5380cu);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 4, 0xa4beea44u);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9u);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60u);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70u);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6u);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 11, 0xeaa127fau);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085u);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 23, 0x04881d05u);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039u);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5u);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8u);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665u);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 6, 0xf4292244u);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 10, 0x432aff97u);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 15, 0xab9423a7u);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 21, 0xfc93a039u);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 6, 0x655b59c3u);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92u);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 15, 0xffeff47du);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 21, 0x85845dd1u);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4fu);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0u);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 15, 0xa3014314u);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1u);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 6, 0xf7537e82u);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 10, 0xbd3af235u);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bbu);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 21, 0xeb86d391u);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

int MD5Init(MD5_CTX *context) {
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    context->count[0] = 0;
    context->count[1] = 0;
    return VX_OK;
}

int MD5Update(MD5_CTX *context, const uint8_t *input, uint32_t input_len) {
    // Bytes already waiting in buffer, taken before the count grows: after 70 bytes the bit count
    // is 560 and used is 6.
    uint32_t used = (context->count[0] >> 3) & 63;
    uint32_t bits = input_len << 3;
    context->count[0] += bits;
    // The low word wrapped exactly when it ends below what was added: 0xFFFFFFF8 plus 16 leaves 8,
    // so one is carried. The next line restores the top three bits of input_len that the shift
    // dropped.
    if (context->count[0] < bits) {
        context->count[1]++;
    }
    context->count[1] += input_len >> 29;
    hash_block_feed(context->state, context->buffer, used, input, input_len, md5_transform);
    return VX_OK;
}

int MD5Final(uint8_t digest[16], MD5_CTX *context) {
    uint8_t bits[8];
    // The bit length goes in little-endian, low word first, as the eight bytes that end the
    // padding.
    store_le32(bits, context->count[0]);
    store_le32(bits + 4, context->count[1]);
    hash_block_pad(context->state, context->buffer, (context->count[0] >> 3) & 63, bits,
                   md5_transform);
    for (int i = 0; i < 4; i++) {
        store_le32(digest + 4 * i, context->state[i]);
    }
    // Resetting the state and count lets the same context start a new message at once.
    return MD5Init(context);
}
