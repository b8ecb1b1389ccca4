#include "common/crc32.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CRC32_CLMUL 1
#endif

// Slicing-by-16: table k gives the CRC of a byte followed by k zero bytes, so
// sixteen input bytes fold into the remainder with sixteen independent
// look-ups instead of a chain of dependent ones. The 16 KiB of tables stay in
// the first-level cache; eight slices alone reach only about half of zlib's
// speed.
enum { SLICES = 16 };
typedef std::array<std::array<uint32_t, 256>, SLICES> crc32_tables;

static constexpr crc32_tables make_crc32_tables() {
    crc32_tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
        for (int k = 1; k < SLICES; k++) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
    return t;
}

static constexpr crc32_tables g_crc = make_crc32_tables();

static inline uint32_t load_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t crc32_calc(const uint8_t *bytes, uint32_t n) {
    return crc32_update(0, bytes, n);
}

#ifdef CRC32_CLMUL
// Carry-less multiplication folds 64 bytes a step into four 128-bit
// remainders (x^k mod P for the fold distances below), then into one, then
// a Barrett reduction gives the 32-bit CRC: about six times the tables' speed,
// which the index's file checks and the stored blocks' checks feel. c is the
// inverted running CRC; n is at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) static uint32_t crc32_clmul(uint32_t c, const uint8_t *p,
                                                                     uint32_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_loadu_si128((const __m128i *)(p + 0x00));
    __m128i x2 = _mm_loadu_si128((const __m128i *)(p + 0x10));
    __m128i x3 = _mm_loadu_si128((const __m128i *)(p + 0x20));
    __m128i x4 = _mm_loadu_si128((const __m128i *)(p + 0x30));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128((int)c));
    p += 64;
    n -= 64;
    while (n >= 64) {
        __m128i x5 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
        __m128i x6 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
        __m128i x7 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
        __m128i x8 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k1k2, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k1k2, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k1k2, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k1k2, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128((const __m128i *)(p + 0x00)));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128((const __m128i *)(p + 0x10)));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128((const __m128i *)(p + 0x20)));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128((const __m128i *)(p + 0x30)));
        p += 64;
        n -= 64;
    }
    // Four remainders into one, then the remaining 16-byte blocks.
    const __m128i *rest[3] = {&x2, &x3, &x4};
    for (const __m128i *next : rest) {
        __m128i x5 = _mm_clmulepi64_si128(x1, k3k4, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k3k4, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, *next), x5);
    }
    for (; n >= 16; p += 16, n -= 16) {
        __m128i x5 = _mm_clmulepi64_si128(x1, k3k4, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k3k4, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, _mm_loadu_si128((const __m128i *)p)), x5);
    }
    // 128 bits to 64, then Barrett reduction to 32.
    __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, k5, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    x2b = _mm_and_si128(x1, mask32);
    x2b = _mm_clmulepi64_si128(x2b, poly, 0x10);
    x2b = _mm_and_si128(x2b, mask32);
    x2b = _mm_clmulepi64_si128(x2b, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return (uint32_t)_mm_extract_epi32(x1, 1);
}

static bool clmul_usable() {
    static const bool usable = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return usable;
}
#endif

uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, uint32_t n) {
    uint32_t c = crc ^ 0xFFFFFFFFu;
#ifdef CRC32_CLMUL
    if (n >= 64 && clmul_usable()) {
        uint32_t whole = n & ~15u;
        c = crc32_clmul(c, bytes, whole);
        bytes += whole;
        n -= whole;
    }
#endif
    for (; n >= 16; bytes += 16, n -= 16) {
        uint32_t w0 = load_le32(bytes) ^ c;
        uint32_t w1 = load_le32(bytes + 4);
        uint32_t w2 = load_le32(bytes + 8);
        uint32_t w3 = load_le32(bytes + 12);
        c = g_crc[15][w0 & 0xFF] ^ g_crc[14][(w0 >> 8) & 0xFF] ^ g_crc[13][(w0 >> 16) & 0xFF] ^
            g_crc[12][w0 >> 24] ^ g_crc[11][w1 & 0xFF] ^ g_crc[10][(w1 >> 8) & 0xFF] ^
            g_crc[9][(w1 >> 16) & 0xFF] ^ g_crc[8][w1 >> 24] ^ g_crc[7][w2 & 0xFF] ^
            g_crc[6][(w2 >> 8) & 0xFF] ^ g_crc[5][(w2 >> 16) & 0xFF] ^ g_crc[4][w2 >> 24] ^
            g_crc[3][w3 & 0xFF] ^ g_crc[2][(w3 >> 8) & 0xFF] ^ g_crc[1][(w3 >> 16) & 0xFF] ^
            g_crc[0][w3 >> 24];
    }
    for (; n > 0; bytes++, n--) {
        c = (c >> 8) ^ g_crc[0][(c ^ *bytes) & 0xFF];
    }
    return c ^ 0xFFFFFFFFu;
}

// a * b modulo the polynomial, bit-reflected (x^0 is the top bit).
static uint32_t mult_mod_p(uint32_t a, uint32_t b) {
    uint32_t p = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) {
                break;
            }
        }
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return p;
}

uint32_t crc32_concat_op(uint64_t len2) {
    // x^(8 * len2): square-and-multiply over the bits of the bit count.
    uint32_t result = 1u << 31;  // x^0
    uint32_t square = 1u << 23;  // x^8, one byte
    for (; len2 != 0; len2 >>= 1) {
        if (len2 & 1) {
            result = mult_mod_p(square, result);
        }
        square = mult_mod_p(square, square);
    }
    return result;
}

uint32_t crc32_concat(uint32_t crc_a, uint32_t crc_b, uint32_t op) {
    return mult_mod_p(op, crc_a) ^ crc_b;
}
