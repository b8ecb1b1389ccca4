/*
 * Builds outgoing messages in one growable heap byte array, with each append asking grow_for for
 * room first. Nested records and arrays reserve a zero size word with mgr_buffer_reserve_size and
 * fill it afterwards with mgr_buffer_patch_size. A whole message reserves the 12-byte header on
 * the empty buffer first and patches it last. So each reserve call must come before its contents
 * and each patch after them.
 */
#include "zeph_mgr/mgr_buffer.h"

#include <cstring>

#include "common/mempool.h"

// Makes room for w more bytes by the growth rule; one growth always suffices
// because len <= capacity.
static int grow_for(mgr_buffer *b, uint32_t w) {
    // Example: capacity 16, len 10, w 8 does not fit (8 > 6), so capacity becomes 32; with
    // capacity 4 and w 8 it becomes 12.
    if (w <= b->capacity - b->len) {
        return 0;
    }
    if ((uint64_t)b->len + w > UINT32_MAX) {
        return -1;
    }
    uint64_t cap = b->capacity < w ? (uint64_t)b->capacity + w : (uint64_t)b->capacity * 2;
    if (cap > UINT32_MAX) {
        return -1;
    }
    uint8_t *p = nullptr;
    if (vx_malloc((uint32_t)cap, &p) != VX_OK) {
        return -1;
    }
    if (b->len != 0) {
        memcpy(p, b->buf, b->len);
    }
    vx_free(b->buf);
    b->buf = p;
    b->capacity = (uint32_t)cap;
    return 0;
}

static void put_be(uint8_t *p, uint64_t v, uint32_t width) {
    for (uint32_t i = 0; i < width; i++) {
        // Most significant byte first: v 0x0102 with width 2 gives 01 02.
        p[i] = (uint8_t)(v >> (8 * (width - 1 - i)));
    }
}

// One fixed-width append of a big-endian value.
static int put_fixed(mgr_buffer *b, uint64_t v, uint32_t width) {
    if (grow_for(b, width) != 0) {
        return -1;
    }
    put_be(b->buf + b->len, v, width);
    b->len += width;
    return 0;
}

int mgr_buffer_init(mgr_buffer *b, uint32_t capacity) {
    b->buf = nullptr;
    b->len = 0;
    b->capacity = 0;
    if (capacity != 0 && vx_malloc(capacity, &b->buf) != VX_OK) {
        return -1;
    }
    b->capacity = capacity;
    return 0;
}

int mgr_buffer_release(mgr_buffer *b) {
    vx_free(b->buf);
    b->buf = nullptr;
    b->len = 0;
    b->capacity = 0;
    return 0;
}

int mgr_buffer_append_varint(mgr_buffer *b, uint32_t v) {
    // A u32 varint needs at most five 7-bit groups, so room is made once before the loop and no
    // byte write inside it can fail.
    if (grow_for(b, 5) != 0) {
        return -1;
    }
    // Low seven bits go first, with the high bit set on every byte but the last: 300 becomes AC
    // 02.
    while (v >= 0x80) {
        b->buf[b->len++] = (uint8_t)(v | 0x80);
        v >>= 7;
    }
    b->buf[b->len++] = (uint8_t)v;
    return 0;
}

// Size word and value; on failure the size word is taken back.
static int append_field(mgr_buffer *b, uint64_t v, uint32_t width) {
    uint32_t start = b->len;
    // The size word holds the width itself, so a u16 0x1234 is written 00 00 00 02 12 34.
    if (put_fixed(b, width, 4) != 0 || put_fixed(b, v, width) != 0) {
        b->len = start;
        return -1;
    }
    return 0;
}

int mgr_buffer_append_u8(mgr_buffer *b, uint8_t v) {
    return append_field(b, v, 1);
}
int mgr_buffer_append_u16(mgr_buffer *b, uint16_t v) {
    return append_field(b, v, 2);
}
int mgr_buffer_append_u32(mgr_buffer *b, uint32_t v) {
    return append_field(b, v, 4);
}
int mgr_buffer_append_u64(mgr_buffer *b, uint64_t v) {
    return append_field(b, v, 8);
}

int mgr_buffer_append_raw(mgr_buffer *b, const uint8_t *p, uint32_t n) {
    if (n == 0) {
        return 0;
    }
    if (grow_for(b, n) != 0) {
        return -1;
    }
    memcpy(b->buf + b->len, p, n);
    b->len += n;
    return 0;
}

int mgr_buffer_append_bytes(mgr_buffer *b, const uint8_t *p, uint32_t n) {
    if (p == nullptr && n != 0) {
        return -1;
    }
    uint32_t start = b->len;
    if (put_fixed(b, n, 4) != 0 || mgr_buffer_append_raw(b, p, n) != 0) {
        b->len = start;
        return -1;
    }
    return 0;
}

int mgr_buffer_append_string(mgr_buffer *b, const char *s) {
    if (s == nullptr) {
        return put_fixed(b, 0, 4);
    }
    // The size counts the terminator: "ab" becomes 00 00 00 03 61 62 00.
    size_t n = strlen(s) + 1;
    if (n > UINT32_MAX) {
        return -1;
    }
    return mgr_buffer_append_bytes(b, (const uint8_t *)s, (uint32_t)n);
}

int mgr_buffer_reserve_size(mgr_buffer *b, uint32_t *pos) {
    uint32_t at = b->len;
    // The zero placeholder is overwritten later by mgr_buffer_patch_size; *pos is set only on
    // success.
    if (put_fixed(b, 0, 4) != 0) {
        return -1;
    }
    *pos = at;
    return 0;
}

int mgr_buffer_patch_size(mgr_buffer *b, uint32_t pos) {
    // The word must have been reserved; contents may fill the buffer exactly.
    if (pos > b->len || b->len - pos < 4) {
        return -1;
    }
    // With the word at pos 12 and len 26 after the contents, the stored size is 10.
    put_be(b->buf + pos, b->len - pos - 4, 4);
    return 0;
}

int mgr_buffer_reserve_header(mgr_buffer *b) {
    // Only an empty buffer takes the header, so it always sits at offset 0, where
    // mgr_buffer_patch_header writes.
    if (b->len != 0 || grow_for(b, MGR_HEADER_SIZE) != 0) {
        return -1;
    }
    memset(b->buf, 0, MGR_HEADER_SIZE);
    b->len = MGR_HEADER_SIZE;
    return 0;
}

int mgr_buffer_patch_header(mgr_buffer *b, uint16_t checksum) {
    if (b->len < MGR_HEADER_SIZE) {
        return -1;
    }
    // Header layout: bytes 0-3 body length, byte 4 MGR_MAGIC, bytes 5-9 zero, bytes 10-11 the
    // checksum.
    put_be(b->buf, b->len - MGR_HEADER_SIZE, 4);
    b->buf[4] = MGR_MAGIC;
    memset(b->buf + 5, 0, 5);
    put_be(b->buf + 10, checksum, 2);
    return 0;
}
