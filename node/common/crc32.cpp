#include "common/crc32.h"

#include <array>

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

uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, uint32_t n) {
    uint32_t c = crc ^ 0xFFFFFFFFu;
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
