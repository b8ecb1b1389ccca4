#include "common/crc32.h"

#include <array>

// Slicing-by-8: table k gives the CRC of a byte followed by k zero bytes, so
// eight input bytes fold into the remainder with eight independent look-ups
// instead of a chain of eight dependent ones.
typedef std::array<std::array<uint32_t, 256>, 8> crc32_tables;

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
        for (int k = 1; k < 8; k++) {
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
    uint32_t c = 0xFFFFFFFFu;
    for (; n >= 8; bytes += 8, n -= 8) {
        uint32_t lo = load_le32(bytes) ^ c;
        uint32_t hi = load_le32(bytes + 4);
        c = g_crc[7][lo & 0xFF] ^ g_crc[6][(lo >> 8) & 0xFF] ^ g_crc[5][(lo >> 16) & 0xFF] ^
            g_crc[4][lo >> 24] ^ g_crc[3][hi & 0xFF] ^ g_crc[2][(hi >> 8) & 0xFF] ^
            g_crc[1][(hi >> 16) & 0xFF] ^ g_crc[0][hi >> 24];
    }
    for (; n > 0; bytes++, n--) {
        c = (c >> 8) ^ g_crc[0][(c ^ *bytes) & 0xFF];
    }
    return c ^ 0xFFFFFFFFu;
}
