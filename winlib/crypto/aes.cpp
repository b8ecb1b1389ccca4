/*
 * Implements the AES block cipher with tables computed at compile time. make_tables derives both
 * S-boxes and four byte-rotated round tables per direction. expand_key builds the encryption
 * schedule as little-endian words, and aes_setkey_dec reorders it and passes its middle round keys
 * through InvMixColumns for the equivalent inverse cipher. aes_crypt_ecb then runs either
 * direction over one block with the same loop; mode selects the tables and the ShiftRows
 * direction.
 */
#include "crypto/aes.h"

#include <array>
#include <cstring>

#include "crypto/byte_order.h"

namespace kq {

namespace {

// The S-boxes and round tables are worked out at compile time from the
// field arithmetic of FIPS-197 rather than typed in.
struct aes_tables {
    uint8_t fsb[256];
    uint8_t rsb[256];
    uint32_t ft[4][256];
    uint32_t rt[4][256];
    uint32_t rcon[10];
};

// Multiplies by x in GF(2^8) modulo 0x11B: 0x80 shifts out to 0x00 and is reduced to 0x1B.
constexpr uint8_t xtime(uint8_t x) {
    return uint8_t(x << 1 ^ (x & 0x80 ? 0x1B : 0));
}

// Shift-and-add multiplication; for example gmul(3, 3) = 3 ^ xtime(3) = 3 ^ 6 = 5.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) {
            r ^= a;
        }
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) {
    return uint8_t(x << n | x >> (8 - n));
}

// n == 0 is handled apart because shifting a 32-bit value by 32 is undefined.
constexpr uint32_t rotl32(uint32_t x, int n) {
    return n == 0 ? x : x << n | x >> (32 - n);
}

constexpr aes_tables make_tables() {
    aes_tables t{};
    // Inverses through powers of the generator 3.
    uint8_t pow[256] = {}, log[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        pow[i] = x;
        log[x] = uint8_t(i);
        // x * 3 = x ^ xtime(x); 3 generates all 255 nonzero elements, so every entry of log for
        // them is filled.
        x = uint8_t(x ^ xtime(x));
    }
    for (int i = 0; i < 256; ++i) {
        // The inverse is pow[255 - log i]; for i = 1 that is pow[0] = 1. Zero has no inverse and
        // maps to 0.
        uint8_t inv = i == 0 ? 0 : pow[(255 - log[i]) % 255];
        uint8_t s =
            uint8_t(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
        t.fsb[i] = s;
        t.rsb[s] = uint8_t(i);
    }
    for (int i = 0; i < 256; ++i) {
        uint8_t s = t.fsb[i];
        // f holds the MixColumns coefficients 2, 1, 1, 3 from low byte to high, g the inverse ones
        // 14, 9, 13, 11; table k is the same word rotated left by 8k bits, serving the byte in row
        // k.
        uint32_t f = uint32_t(gmul(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 |
                     uint32_t(gmul(s, 3)) << 24;
        uint8_t r = t.rsb[i];
        uint32_t g = uint32_t(gmul(r, 14)) | uint32_t(gmul(r, 9)) << 8 |
                     uint32_t(gmul(r, 13)) << 16 | uint32_t(gmul(r, 11)) << 24;
        for (int k = 0; k < 4; ++k) {
            t.ft[k][i] = rotl32(f, 8 * k);
            t.rt[k][i] = rotl32(g, 8 * k);
        }
    }
    uint8_t rc = 1;
    // Gives 1, 2, 4, ..., 0x80, then 0x1B and 0x36, ten constants.
    for (int i = 0; i < 10; ++i) {
        t.rcon[i] = rc;
        rc = xtime(rc);
    }
    return t;
}

constexpr aes_tables tables = make_tables();

uint32_t sub_word(uint32_t w) {
    return uint32_t(tables.fsb[w & 0xFF]) | uint32_t(tables.fsb[(w >> 8) & 0xFF]) << 8 |
           uint32_t(tables.fsb[(w >> 16) & 0xFF]) << 16 | uint32_t(tables.fsb[w >> 24]) << 24;
}

int rounds_for(unsigned bits) {
    switch (bits) {
        case 128:
            return 10;
        case 192:
            return 12;
        case 256:
            return 14;
        default:
            return 0;
    }
}

// Words are little-endian here, so RotWord is a right rotation.
void expand_key(aes_context *ctx, const uint8_t *key, int nr) {
    // nk is 4, 6 or 8 key words, and total is 44, 52 or 60 schedule words for 10, 12 or 14 rounds.
    const int nk = nr - 6;
    const int total = 4 * (nr + 1);
    for (int i = 0; i < nk; ++i) {
        ctx->rk[i] = load_le32(key + 4 * i);
    }
    for (int i = nk; i < total; ++i) {
        uint32_t t = ctx->rk[i - 1];
        if (i % nk == 0) {
            t = sub_word(t >> 8 | t << 24) ^ tables.rcon[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        ctx->rk[i] = ctx->rk[i - nk] ^ t;
    }
    ctx->nr = nr;
}

// rt was built from the inverse S-box, so looking it up through fsb cancels that and leaves
// InvMixColumns of w alone.
uint32_t inverse_mix(uint32_t w) {
    return tables.rt[0][tables.fsb[w & 0xFF]] ^ tables.rt[1][tables.fsb[(w >> 8) & 0xFF]] ^
           tables.rt[2][tables.fsb[(w >> 16) & 0xFF]] ^ tables.rt[3][tables.fsb[w >> 24]];
}

uint32_t byte_of(uint32_t w, int n) {
    return (w >> (8 * n)) & 0xFF;
}

}  // namespace

int aes_setkey_enc(aes_context *ctx, const uint8_t *key, unsigned bits) {
    int nr = rounds_for(bits);
    if (nr == 0 || ctx == nullptr || key == nullptr) {
        return -1;
    }
    expand_key(ctx, key, nr);
    return 0;
}

int aes_setkey_dec(aes_context *ctx, const uint8_t *key, unsigned bits) {
    aes_context enc;
    if (ctx == nullptr || aes_setkey_enc(&enc, key, bits) != 0) {
        return -1;
    }
    // Round keys in reverse order, the middle ones through InvMixColumns.
    const int nr = enc.nr;
    uint32_t *rk = ctx->rk;
    // Decryption round r uses encryption round nr - r: the last encryption key comes first, the
    // first comes last, unchanged.
    std::memcpy(rk, enc.rk + 4 * nr, 16);
    for (int round = nr - 1; round > 0; --round) {
        for (int j = 0; j < 4; ++j) {
            rk[4 * (nr - round) + j] = inverse_mix(enc.rk[4 * round + j]);
        }
    }
    std::memcpy(rk + 4 * nr, enc.rk, 16);
    ctx->nr = nr;
    enc = aes_context{};
    return 0;
}

void aes_crypt_ecb(const aes_context *ctx, int mode, const uint8_t input[16], uint8_t output[16]) {
    const uint32_t *rk = ctx->rk;
    // Any mode other than aes_encrypt_mode decrypts.
    const bool enc = mode == aes_encrypt_mode;
    const auto &t = enc ? tables.ft : tables.rt;
    const uint8_t *last = enc ? tables.fsb : tables.rsb;
    // Encryption takes column j's bytes from columns j, j+1, j+2, j+3 (ShiftRows);
    // decryption from j, j-1, j-2, j-3.
    const int step = enc ? 1 : 3;
    uint32_t x[4], y[4];
    // The whole input is loaded before any output byte is written, which is what lets input and
    // output alias.
    for (int j = 0; j < 4; ++j) {
        x[j] = load_le32(input + 4 * j) ^ *rk++;
    }
    // nr - 1 full rounds use the combined tables; the last round has no MixColumns and uses the
    // bare S-box.
    for (int round = 1; round < ctx->nr; ++round) {
        for (int j = 0; j < 4; ++j) {
            y[j] = *rk++ ^ t[0][byte_of(x[j], 0)] ^ t[1][byte_of(x[(j + step) & 3], 1)] ^
                   t[2][byte_of(x[(j + 2 * step) & 3], 2)] ^
                   t[3][byte_of(x[(j + 3 * step) & 3], 3)];
        }
        // Each y[j] reads all four old columns, so the new state must be gathered apart before
        // replacing x.
        std::memcpy(x, y, sizeof x);
    }
    for (int j = 0; j < 4; ++j) {
        y[j] = *rk++ ^ (uint32_t(last[byte_of(x[j], 0)]) |
                        uint32_t(last[byte_of(x[(j + step) & 3], 1)]) << 8 |
                        uint32_t(last[byte_of(x[(j + 2 * step) & 3], 2)]) << 16 |
                        uint32_t(last[byte_of(x[(j + 3 * step) & 3], 3)]) << 24);
    }
    for (int j = 0; j < 4; ++j) {
        store_le32(y[j], output + 4 * j);
    }
}

}  // namespace kq
