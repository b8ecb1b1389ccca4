/*
 * Packs a range into a descriptor byte and two little-endian values of minimal width, and reads it
 * back. p2p_range_packed_size gives the same count that p2p_range_write produces, so callers can
 * size a body first.
 */
#include "p2p_common/p2p_range_pack.h"

#include "common/bytebuf.h"
#include "common/vx_errors.h"

// Bytes v needs, at least one.
static uint32_t value_width(uint64_t v) {
    // Width is from 1 to 8: 0 still takes one byte, 0x1234 takes two, and values at or above 2^56
    // take eight.
    uint32_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) {
        n++;
    }
    return n;
}

uint32_t p2p_range_packed_size(const p2p_range *r) {
    // For example, offset 0x1234 and length 0x10 take 1 + 2 + 1 = 4 bytes.
    return 1 + value_width(r->offset) + value_width(r->length);
}

static int write_value(uint8_t **cur, int32_t *remain, uint64_t v, uint32_t width) {
    for (uint32_t i = 0; i < width; i++) {
        int rc = bytebuf_write_u8(cur, remain, (uint8_t)(v >> (8 * i)));
        if (rc != VX_OK) {
            return rc;
        }
    }
    return VX_OK;
}

static int read_value(const uint8_t **cur, int32_t *remain, uint32_t width, uint64_t *v) {
    *v = 0;
    for (uint32_t i = 0; i < width; i++) {
        uint8_t b = 0;
        if (bytebuf_read_u8(cur, remain, &b) != VX_OK) {
            return P2P_ERR_MALFORMED;
        }
        *v |= (uint64_t)b << (8 * i);
    }
    return VX_OK;
}

int p2p_range_write(uint8_t **cur, int32_t *remain, const p2p_range *r) {
    // Room is checked up front, so nothing is written to a cursor that is too short.
    if (*remain < 0 || (uint32_t)*remain < p2p_range_packed_size(r)) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    uint32_t wo = value_width(r->offset);
    uint32_t wl = value_width(r->length);
    // For the example above the descriptor is 2 | 1<<4 = 0x12.
    int rc = bytebuf_write_u8(cur, remain, (uint8_t)(wo | (wl << 4)));
    if (rc == VX_OK) {
        rc = write_value(cur, remain, r->offset, wo);
    }
    if (rc == VX_OK) {
        rc = write_value(cur, remain, r->length, wl);
    }
    return rc;
}

int p2p_range_read(const uint8_t **cur, int32_t *remain, p2p_range *r) {
    uint8_t desc = 0;
    if (bytebuf_read_u8(cur, remain, &desc) != VX_OK) {
        return P2P_ERR_MALFORMED;
    }
    uint32_t wo = desc & 0x0F;
    uint32_t wl = desc >> 4;
    // Only widths 1..8 are valid, so the nibble values 0 and 9..15 are refused before any value is
    // read.
    if (wo == 0 || wo > 8 || wl == 0 || wl > 8) {
        return P2P_ERR_MALFORMED;
    }
    int rc = read_value(cur, remain, wo, &r->offset);
    if (rc == VX_OK) {
        rc = read_value(cur, remain, wl, &r->length);
    }
    return rc;
}
