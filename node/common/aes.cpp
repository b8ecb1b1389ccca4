#include "common/aes.h"

#include <array>
#include <cstring>

#include "common/md5.h"
#include "common/vx_errors.h"

typedef std::array<uint8_t, 256> byte_table;

static constexpr uint8_t xtime(uint8_t a) {
    return (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}

// S-box from its definition: multiplicative inverse in GF(2^8) followed by
// the affine map (FIPS-197 5.1.1), built at compile time.
static constexpr byte_table make_sbox() {
    byte_table s{};
    uint8_t p = 1, q = 1;
    // p runs over the powers of the generator 3, q over those of its inverse,
    // so p * q == 1 throughout.
    do {
        p = (uint8_t)(p ^ xtime(p));
        q = (uint8_t)(q ^ (q << 1));
        q = (uint8_t)(q ^ (q << 2));
        q = (uint8_t)(q ^ (q << 4));
        if (q & 0x80) {
            q ^= 0x09;
        }
        uint8_t x = (uint8_t)(q ^ (uint8_t)(q << 1 | q >> 7) ^ (uint8_t)(q << 2 | q >> 6) ^
                              (uint8_t)(q << 3 | q >> 5) ^ (uint8_t)(q << 4 | q >> 4));
        s[p] = (uint8_t)(x ^ 0x63);
    } while (p != 1);
    s[0] = 0x63;
    return s;
}

static constexpr byte_table make_inverse(const byte_table &s) {
    byte_table inv{};
    for (int i = 0; i < 256; i++) {
        inv[s[i]] = (uint8_t)i;
    }
    return inv;
}

static constexpr byte_table make_xtime() {
    byte_table t{};
    for (int i = 0; i < 256; i++) {
        t[i] = xtime((uint8_t)i);
    }
    return t;
}

static constexpr byte_table g_sbox = make_sbox();
static constexpr byte_table g_inv_sbox = make_inverse(g_sbox);
static constexpr byte_table g_xtime = make_xtime();

int aes_key_setup(aes_ctx *ctx, const uint8_t key[16]) {
    ctx->nb = 4;
    ctx->nk = 4;
    ctx->nr = 10;
    memset(ctx->state, 0, sizeof ctx->state);
    memset(ctx->key, 0, sizeof ctx->key);
    memcpy(ctx->key, key, 16);

    uint8_t *w = ctx->round_keys;
    memcpy(w, key, 16);
    uint8_t rcon = 1;
    for (int i = 16; i < 176; i += 4) {
        uint8_t t0 = w[i - 4], t1 = w[i - 3], t2 = w[i - 2], t3 = w[i - 1];
        if (i % 16 == 0) {
            uint8_t r = t0;
            t0 = (uint8_t)(g_sbox[t1] ^ rcon);
            t1 = g_sbox[t2];
            t2 = g_sbox[t3];
            t3 = g_sbox[r];
            rcon = g_xtime[rcon];
        }
        w[i] = w[i - 16] ^ t0;
        w[i + 1] = w[i - 15] ^ t1;
        w[i + 2] = w[i - 14] ^ t2;
        w[i + 3] = w[i - 13] ^ t3;
    }
    return VX_OK;
}

static inline void add_round_key(uint8_t s[16], const uint8_t *rk) {
    for (int i = 0; i < 16; i++) {
        s[i] ^= rk[i];
    }
}

// The state is column-major: byte index 4 * column + row. ShiftRows moves
// row r left by r, so output (row r, column c) comes from column c + r.
static inline int shifted(int c, int r) {
    return (4 * (c + r) + r) & 15;
}

// One full round: SubBytes, ShiftRows, MixColumns and AddRoundKey fused
// column by column, from t into s.
static inline void encrypt_round(uint8_t s[16], const uint8_t t[16], const uint8_t *rk) {
    for (int c = 0; c < 4; c++) {
        uint8_t a0 = g_sbox[t[shifted(c, 0)]], a1 = g_sbox[t[shifted(c, 1)]];
        uint8_t a2 = g_sbox[t[shifted(c, 2)]], a3 = g_sbox[t[shifted(c, 3)]];
        uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        s[4 * c] = a0 ^ all ^ g_xtime[a0 ^ a1] ^ rk[4 * c];
        s[4 * c + 1] = a1 ^ all ^ g_xtime[a1 ^ a2] ^ rk[4 * c + 1];
        s[4 * c + 2] = a2 ^ all ^ g_xtime[a2 ^ a3] ^ rk[4 * c + 2];
        s[4 * c + 3] = a3 ^ all ^ g_xtime[a3 ^ a0] ^ rk[4 * c + 3];
    }
}

// One full inverse round on t in place: InvShiftRows and InvSubBytes,
// AddRoundKey, InvMixColumns. InvMixColumns is a pre-step followed by
// MixColumns: multiplying by {04}x^2 + {05} first turns MixColumns into its
// inverse.
static inline void decrypt_round(uint8_t s[16], const uint8_t t[16], const uint8_t *rk) {
    uint8_t u[16];
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            u[shifted(c, r)] = g_inv_sbox[t[4 * c + r]];
        }
    }
    for (int c = 0; c < 16; c += 4) {
        uint8_t a0 = u[c] ^ rk[c], a1 = u[c + 1] ^ rk[c + 1];
        uint8_t a2 = u[c + 2] ^ rk[c + 2], a3 = u[c + 3] ^ rk[c + 3];
        uint8_t p = g_xtime[g_xtime[a0 ^ a2]], q = g_xtime[g_xtime[a1 ^ a3]];
        a0 ^= p;
        a1 ^= q;
        a2 ^= p;
        a3 ^= q;
        uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        s[c] = a0 ^ all ^ g_xtime[a0 ^ a1];
        s[c + 1] = a1 ^ all ^ g_xtime[a1 ^ a2];
        s[c + 2] = a2 ^ all ^ g_xtime[a2 ^ a3];
        s[c + 3] = a3 ^ all ^ g_xtime[a3 ^ a0];
    }
}

int aes_encrypt_block(const aes_ctx *ctx, const uint8_t in[16], uint8_t out[16]) {
    const uint8_t *rk = ctx->round_keys;
    uint8_t s[16], t[16];
    memcpy(t, in, 16);
    add_round_key(t, rk);
    for (int round = 1; round < 10; round += 2) {
        encrypt_round(s, t, rk + 16 * round);
        if (round + 1 < 10) {
            encrypt_round(t, s, rk + 16 * (round + 1));
        }
    }
    // Nine rounds leave the state in s; the last one has no MixColumns.
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            out[4 * c + r] = g_sbox[s[shifted(c, r)]] ^ rk[160 + 4 * c + r];
        }
    }
    return VX_OK;
}

int aes_decrypt_block(const aes_ctx *ctx, const uint8_t in[16], uint8_t out[16]) {
    const uint8_t *rk = ctx->round_keys;
    uint8_t s[16], t[16];
    memcpy(t, in, 16);
    add_round_key(t, rk + 160);
    for (int round = 9; round > 0; round -= 2) {
        decrypt_round(s, t, rk + 16 * round);
        if (round - 1 > 0) {
            decrypt_round(t, s, rk + 16 * (round - 1));
        }
    }
    // Nine rounds leave the state in s; the last one has no InvMixColumns.
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            out[shifted(c, r)] = g_inv_sbox[s[4 * c + r]] ^ rk[shifted(c, r)];
        }
    }
    return VX_OK;
}

enum { PACKET_HEAD = 8, PACKET_BODY = 12, AES_BLOCK = 16 };

static void packet_key(const uint8_t *packet, aes_ctx *ctx) {
    MD5_CTX md5;
    uint8_t key[16];
    MD5Init(&md5);
    MD5Update(&md5, packet, PACKET_HEAD);
    MD5Final(key, &md5);
    aes_key_setup(ctx, key);
}

static void store_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

int aes_encrypt_packet(uint8_t *packet, uint32_t *length) {
    if (packet == nullptr || length == nullptr || *length < PACKET_BODY ||
        *length > UINT32_MAX - AES_BLOCK) {
        return -1;
    }
    uint32_t plain = *length - PACKET_BODY;
    uint32_t pad = AES_BLOCK - plain % AES_BLOCK;
    uint32_t body = plain + pad;
    uint8_t *p = packet + PACKET_BODY;
    memset(p + plain, (int)pad, pad);

    aes_ctx ctx;
    packet_key(packet, &ctx);
    for (uint32_t off = 0; off < body; off += AES_BLOCK) {
        aes_encrypt_block(&ctx, p + off, p + off);
    }
    store_le32(packet + PACKET_HEAD, body);
    *length = body + PACKET_BODY;
    return 0;
}

int aes_decrypt_packet(uint8_t *packet, uint32_t *length) {
    if (packet == nullptr || length == nullptr) {
        return -1;
    }
    uint32_t total = *length;
    // At least one block: the padding needs one, so anything shorter is not
    // a packet this cipher wrote.
    if (total % AES_BLOCK != PACKET_BODY || total < PACKET_BODY + AES_BLOCK) {
        return -1;
    }
    uint32_t body = total - PACKET_BODY;
    uint8_t *p = packet + PACKET_BODY;

    aes_ctx ctx;
    packet_key(packet, &ctx);
    for (uint32_t off = 0; off < body; off += AES_BLOCK) {
        aes_decrypt_block(&ctx, p + off, p + off);
    }
    uint32_t pad = p[body - 1];
    if (pad < 1 || pad > AES_BLOCK) {
        return -1;
    }
    *length = total - pad;
    return 0;
}
