/*
 * Computes SHA-1 digests. sha1_update adds n to a 64-bit byte count held in two words and passes
 * the bytes to hash_block_feed, which buffers a partial block and runs the block function on each
 * full 64 bytes. sha1_final builds the big-endian bit length, lets hash_block_pad finish the
 * message and writes h out big-endian. The block function is picked once per process: the
 * SHA-extension one when the processor allows it, otherwise the portable one here.
 */
#include "common/sha1.h"

#include "common/hash_block.h"
#include "common/sha1_transform.h"
#include "common/vx_errors.h"

static inline uint32_t rol32(uint32_t v, int s) {
    // Every caller passes a shift of 1, 5 or 30, so neither shift here reaches 32.
    return (v << s) | (v >> (32 - s));
}

static inline uint32_t load_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// The message schedule lives in a 16-word ring: word t (t >= 16) replaces
// word t - 16 in place.
#define SHA1_W(t) \
    (w[(t)&15] = rol32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))

// Takes c's bit where b has a 1 and d's bit where b has a 0, one operation fewer than (b & c) |
// (~b & d).
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Majority, written as a sum of two disjoint terms so the adds can overlap.
#define SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

// One round with the variables rotated by naming instead of moving them.
#define SHA1_R(a, b, c, d, e, f, k, wt)             \
    do {                                            \
        e += rol32(a, 5) + f(b, c, d) + (k) + (wt); \
        b = rol32(b, 30);                           \
    } while (0)

// Rounds 0-15 read the loaded words as they are; from round 16 each round first computes its
// schedule word, e.g. round 16 sets w[0] = rol32(w[13] ^ w[8] ^ w[2] ^ w[0], 1).
#define SHA1_R0(a, b, c, d, e, t) SHA1_R(a, b, c, d, e, SHA1_F1, 0x5A827999u, w[t])
#define SHA1_R1(a, b, c, d, e, t) SHA1_R(a, b, c, d, e, SHA1_F1, 0x5A827999u, SHA1_W(t))
#define SHA1_R2(a, b, c, d, e, t) SHA1_R(a, b, c, d, e, SHA1_F2, 0x6ED9EBA1u, SHA1_W(t))
#define SHA1_R3(a, b, c, d, e, t) SHA1_R(a, b, c, d, e, SHA1_F3, 0x8F1BBCDCu, SHA1_W(t))
#define SHA1_R4(a, b, c, d, e, t) SHA1_R(a, b, c, d, e, SHA1_F2, 0xCA62C1D6u, SHA1_W(t))

// Five rounds, after which the names are back in their starting places.
#define SHA1_5(R, t)           \
    R(a, b, c, d, e, (t));     \
    R(e, a, b, c, d, (t) + 1); \
    R(d, e, a, b, c, (t) + 2); \
    R(c, d, e, a, b, (t) + 3); \
    R(b, c, d, e, a, (t) + 4)

void sha1_transform_portable(uint32_t *h, const uint8_t *block) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) {
        w[i] = load_be32(block + 4 * i);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

    SHA1_5(SHA1_R0, 0);
    SHA1_5(SHA1_R0, 5);
    SHA1_5(SHA1_R0, 10);
    // Round 15 and rounds 16-19 form one five-name group, split because round 16 is the first that
    // needs a schedule word.
    SHA1_R0(a, b, c, d, e, 15);
    SHA1_R1(e, a, b, c, d, 16);
    SHA1_R1(d, e, a, b, c, 17);
    SHA1_R1(c, d, e, a, b, 18);
    SHA1_R1(b, c, d, e, a, 19);

    SHA1_5(SHA1_R2, 20);
    SHA1_5(SHA1_R2, 25);
    SHA1_5(SHA1_R2, 30);
    SHA1_5(SHA1_R2, 35);

    SHA1_5(SHA1_R3, 40);
    SHA1_5(SHA1_R3, 45);
    SHA1_5(SHA1_R3, 50);
    SHA1_5(SHA1_R3, 55);

    SHA1_5(SHA1_R4, 60);
    SHA1_5(SHA1_R4, 65);
    SHA1_5(SHA1_R4, 70);
    SHA1_5(SHA1_R4, 75);

    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

static hash_block_fn sha1_transform(void) {
    static const hash_block_fn chosen =
        sha1_ni_usable() ? sha1_transform_ni : sha1_transform_portable;
    return chosen;
}

int sha1_init(sha1_ctx *ctx) {
    ctx->h[0] = 0x67452301u;
    ctx->h[1] = 0xEFCDAB89u;
    ctx->h[2] = 0x98BADCFEu;
    ctx->h[3] = 0x10325476u;
    ctx->h[4] = 0xC3D2E1F0u;
    ctx->byte_count_low = 0;
    ctx->byte_count_high = 0;
    return VX_OK;
}

int sha1_update(sha1_ctx *ctx, const uint8_t *bytes, uint32_t n) {
    uint32_t used = ctx->byte_count_low & 63;
    uint32_t low = ctx->byte_count_low + n;
    // A wrapped sum is smaller than n: a low word of 0xFFFFFFF0 plus 0x20 gives 0x10, and the
    // carry goes into the high word.
    if (low < n) {
        ctx->byte_count_high++;
    }
    ctx->byte_count_low = low;
    hash_block_feed(ctx->h, ctx->buffer, used, bytes, n, sha1_transform());
    return VX_OK;
}

int sha1_final(sha1_ctx *ctx, uint8_t digest[20]) {
    uint8_t bits[8];
    // The bit count is the byte count times 8 over 64 bits: the top three bits of the low word
    // move into the high word, so 0x20000000 bytes give the words 1 and 0.
    store_be32(bits, ctx->byte_count_high << 3 | ctx->byte_count_low >> 29);
    store_be32(bits + 4, ctx->byte_count_low << 3);
    hash_block_pad(ctx->h, ctx->buffer, ctx->byte_count_low & 63, bits, sha1_transform());
    for (int i = 0; i < 5; i++) {
        store_be32(digest + 4 * i, ctx->h[i]);
    }
    return sha1_init(ctx);
}
