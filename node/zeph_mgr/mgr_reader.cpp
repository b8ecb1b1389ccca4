/*
 * Decodes a received message in place through a reader that holds a data pointer, a size and a
 * cursor. Each read first checks the bytes left and moves the cursor only when it succeeds.
 * Integers in the header and in fields are big-endian, and command ids are base-128 varints.
 * Fixed-width values and byte runs share one layout: a 4-byte size word, then that many bytes.
 * Strings, windows and skips are all built on mgr_read_bytes, and a window is a second reader over
 * one field's bytes. Returned pointers point into the caller's buffer.
 */
#include "zeph_mgr/mgr_reader.h"

#include "zeph_mgr/mgr_buffer.h"

// This never wraps while pos stays at or below size, which every read keeps by checking before it
// advances.
static uint32_t remaining(const mgr_reader *r) {
    return r->size - r->pos;
}

// The first byte is the most significant, so bytes 00 00 01 02 at width 4 give 258. Callers pass
// widths of 8 or less, so the result fits.
static uint64_t get_be(const uint8_t *p, uint32_t width) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

int mgr_reader_init(mgr_reader *r, const uint8_t *data, uint32_t size) {
    r->data = data;
    // A null buffer gets size 0, so every later read fails on the remaining-bytes check instead of
    // touching memory.
    r->size = data == nullptr ? 0 : size;
    r->pos = 0;
    return 0;
}

int mgr_read_header(mgr_reader *r, mgr_header *h) {
    // The layout is a 4-byte length, the magic byte, a reserved byte, two reserved 16-bit words
    // and a 16-bit checksum, 12 bytes in all. Fields are only decoded here.
    if (remaining(r) < MGR_HEADER_SIZE) {
        return -1;
    }
    const uint8_t *p = r->data + r->pos;
    h->body_length = (uint32_t)get_be(p, 4);
    h->magic = p[4];
    h->reserved0 = p[5];
    h->reserved1 = (uint16_t)get_be(p + 6, 2);
    h->reserved2 = (uint16_t)get_be(p + 8, 2);
    h->checksum = (uint16_t)get_be(p + 10, 2);
    r->pos += MGR_HEADER_SIZE;
    return 0;
}

// Seven bits per byte, lowest group first, and a set top bit means more follows. For example,
// bytes AC 02 give 0x2C | (2 << 7) = 300 and advance the cursor by 2.
int mgr_read_varint(mgr_reader *r, uint32_t *v) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 5; i++) {
        // Each byte is bounds-checked before it is read, so a truncated varint fails without
        // reading past the end.
        if (remaining(r) <= i) {
            return -1;
        }
        uint8_t byte = r->data[r->pos + i];
        value |= (uint32_t)(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            r->pos += i + 1;
            *v = value;
            return 0;
        }
    }
    return -1;
}

// Size word and value of a fixed-width field. A size other than the width
// would desynchronise the reader, so it is refused.
static int read_fixed(mgr_reader *r, uint32_t width, uint64_t *v) {
    // 4 + width cannot overflow, since width is 1, 2, 4 or 8.
    if (remaining(r) < 4 + width) {
        return -1;
    }
    const uint8_t *p = r->data + r->pos;
    // For example, a u16 field is 00 00 00 02 followed by two value bytes, six bytes in all.
    if (get_be(p, 4) != width) {
        return -1;
    }
    *v = get_be(p + 4, width);
    r->pos += 4 + width;
    return 0;
}

int mgr_read_u8(mgr_reader *r, uint8_t *v) {
    uint64_t x = 0;
    if (read_fixed(r, 1, &x) != 0) {
        return -1;
    }
    *v = (uint8_t)x;
    return 0;
}

int mgr_read_u16(mgr_reader *r, uint16_t *v) {
    uint64_t x = 0;
    if (read_fixed(r, 2, &x) != 0) {
        return -1;
    }
    *v = (uint16_t)x;
    return 0;
}

int mgr_read_u32(mgr_reader *r, uint32_t *v) {
    uint64_t x = 0;
    if (read_fixed(r, 4, &x) != 0) {
        return -1;
    }
    *v = (uint32_t)x;
    return 0;
}

int mgr_read_u64(mgr_reader *r, uint64_t *v) {
    return read_fixed(r, 8, v);
}

int mgr_read_bytes(mgr_reader *r, const uint8_t **p, uint32_t *n) {
    if (remaining(r) < 4) {
        return -1;
    }
    uint32_t size = (uint32_t)get_be(r->data + r->pos, 4);
    // Subtracting 4, which is safe after the check above, avoids the overflow that adding 4 + size
    // could cause for sizes near 2^32.
    if (remaining(r) - 4 < size) {
        return -1;
    }
    *p = size == 0 ? nullptr : r->data + r->pos + 4;
    *n = size;
    r->pos += 4 + size;
    return 0;
}

int mgr_read_string(mgr_reader *r, const char **s, uint32_t *size) {
    // mgr_read_bytes has already advanced the cursor, so the start is kept to restore it when the
    // terminator check fails.
    uint32_t start = r->pos;
    const uint8_t *p = nullptr;
    uint32_t n = 0;
    if (mgr_read_bytes(r, &p, &n) != 0) {
        return -1;
    }
    // The size counts the terminator, so "ab" arrives as 00 00 00 03 'a' 'b' 00 and yields size 3.
    if (n != 0 && p[n - 1] != 0) {
        r->pos = start;
        return -1;
    }
    *s = (const char *)p;
    *size = n;
    return 0;
}

int mgr_read_window(mgr_reader *r, mgr_reader *window) {
    const uint8_t *p = nullptr;
    uint32_t n = 0;
    if (mgr_read_bytes(r, &p, &n) != 0) {
        return -1;
    }
    // An empty field gives a window with a null pointer and size 0, on which every read fails.
    return mgr_reader_init(window, p, n);
}

int mgr_read_skip(mgr_reader *r) {
    const uint8_t *p = nullptr;
    uint32_t n = 0;
    return mgr_read_bytes(r, &p, &n);
}

int mgr_peek_id(const uint8_t *frame, uint32_t n, uint32_t *id) {
    // At least one byte must follow the header for a varint to exist, so a bare 12-byte frame is
    // refused.
    if (frame == nullptr || n <= MGR_HEADER_SIZE) {
        return -1;
    }
    mgr_reader r;
    mgr_reader_init(&r, frame + MGR_HEADER_SIZE, n - MGR_HEADER_SIZE);
    return mgr_read_varint(&r, id);
}
