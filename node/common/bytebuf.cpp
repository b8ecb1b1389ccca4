/*
 * Moves a caller-held pointer and signed remainder through a buffer. Every read and write goes
 * through take, which checks and lowers the remainder before any byte is copied, so a short buffer
 * fails with the cursor unmoved. The fixed-width calls copy a value's bytes as they lie in memory,
 * and the length-prefixed pair puts a u32 length before the bytes.
 */
#include "common/bytebuf.h"

#include <cstring>

#include "common/vx_errors.h"

// Lowers the remainder by n when at least n bytes remain. A negative
// remainder holds nothing.
static bool take(int32_t *remain, uint64_t n) {
    // n is 64-bit so a caller can ask for 4 + len without the sum wrapping; the cast back is sound
    // because n is then at most *remain.
    if (*remain < 0 || static_cast<uint64_t>(*remain) < n) {
        return false;
    }
    *remain -= static_cast<int32_t>(n);
    return true;
}

static int read_raw(const uint8_t **cur, int32_t *remain, void *out, uint32_t n) {
    if (!take(remain, n)) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    // memcpy with a null pointer is undefined even for zero bytes, so empty copies skip it.
    if (n > 0) {
        std::memcpy(out, *cur, n);
    }
    *cur += n;
    return VX_OK;
}

static int write_raw(uint8_t **cur, int32_t *remain, const void *bytes, uint32_t n) {
    if (!take(remain, n)) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    if (n > 0) {
        std::memcpy(*cur, bytes, n);
    }
    *cur += n;
    return VX_OK;
}

int bytebuf_read_u64(const uint8_t **cur, int32_t *remain, uint64_t *out) {
    return read_raw(cur, remain, out, sizeof *out);
}

int bytebuf_read_u32(const uint8_t **cur, int32_t *remain, uint32_t *out) {
    return read_raw(cur, remain, out, sizeof *out);
}

int bytebuf_read_u16(const uint8_t **cur, int32_t *remain, uint16_t *out) {
    return read_raw(cur, remain, out, sizeof *out);
}

int bytebuf_read_u8(const uint8_t **cur, int32_t *remain, uint8_t *out) {
    return read_raw(cur, remain, out, sizeof *out);
}

int bytebuf_write_u64(uint8_t **cur, int32_t *remain, uint64_t value) {
    return write_raw(cur, remain, &value, sizeof value);
}

int bytebuf_write_u32(uint8_t **cur, int32_t *remain, uint32_t value) {
    return write_raw(cur, remain, &value, sizeof value);
}

int bytebuf_write_u16(uint8_t **cur, int32_t *remain, uint16_t value) {
    return write_raw(cur, remain, &value, sizeof value);
}

int bytebuf_write_u8(uint8_t **cur, int32_t *remain, uint8_t value) {
    return write_raw(cur, remain, &value, sizeof value);
}

int bytebuf_read_bytes(const uint8_t **cur, int32_t *remain, uint8_t *out, uint32_t n) {
    return read_raw(cur, remain, out, n);
}

int bytebuf_write_bytes(uint8_t **cur, int32_t *remain, const uint8_t *bytes, uint32_t n) {
    return write_raw(cur, remain, bytes, n);
}

int bytebuf_read_lenbytes(const uint8_t **cur, int32_t *remain, uint32_t *out_len, uint8_t *buf,
                          uint32_t capacity) {
    // Working on copies of the cursor means any failure below leaves the caller's pointer and
    // remainder before the length field.
    const uint8_t *p = *cur;
    int32_t left = *remain;
    uint32_t len = 0;
    int rc = bytebuf_read_u32(&p, &left, &len);
    if (rc != VX_OK) {
        return rc;
    }
    // The length is reported but the moved copies are dropped, so the cursor stays before the
    // length.
    if (buf == nullptr) {
        *out_len = len;
        return VX_OK;
    }
    // The length comes from the wire: compared unsigned, so a length with
    // the top bit set is refused rather than taken as "nothing to copy".
    if (len > capacity) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    rc = read_raw(&p, &left, buf, len);
    if (rc != VX_OK) {
        return rc;
    }
    *cur = p;
    *remain = left;
    *out_len = len;
    return VX_OK;
}

int bytebuf_write_lenbytes(uint8_t **cur, int32_t *remain, const uint8_t *bytes, uint32_t len) {
    int32_t left = *remain;
    // In 64 bits, len = 0xFFFFFFFE needs 4294967298 bytes and fails; a 32-bit sum would wrap to 2
    // and pass.
    if (!take(&left, uint64_t{4} + len)) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    // Room for both the length and the bytes was checked above, so they are written straight
    // through *cur, and then the pointer and remainder move together.
    std::memcpy(*cur, &len, sizeof len);
    if (len > 0) {
        std::memcpy(*cur + sizeof len, bytes, len);
    }
    *cur += sizeof len + len;
    *remain = left;
    return VX_OK;
}
