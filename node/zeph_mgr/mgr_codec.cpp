/*
 * Encodes and decodes records by walking their mgr_field_desc tables. Each field goes out as a
 * varint tag followed by a value that begins with a big-endian u32 size word. value_encode and
 * value_decode recurse through nested records and arrays, and value_free walks the same tables to
 * release owned strings, byte strings and array storage. A decoded record owns its heap data and
 * must go through mgr_record_free before reuse or discard. Decoding frees a string, byte string,
 * record or array field's old value before storing the new one.
 */
#include "zeph_mgr/mgr_codec.h"

#include <cstring>

#include "common/mempool.h"

static int value_encode(mgr_buffer *b, uint8_t type, const mgr_elem_desc *elem, const uint8_t *src);
// The length the last FIXED value carried on the wire (decoding is single-threaded per call).
static thread_local uint32_t g_last_fixed_len;

static int value_decode(mgr_reader *r, uint8_t type, const mgr_elem_desc *elem, uint8_t *dst,
                        bool *present);
static void value_free(uint8_t type, const mgr_elem_desc *elem, uint8_t *dst);

int mgr_ipv4_to_wire(uint32_t held, uint32_t *wire) {
    uint8_t b[4];
    // Going through the bytes in memory makes the result the same whatever the host byte order.
    memcpy(b, &held, 4);
    *wire = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return 0;
}

int mgr_ipv4_from_wire(uint32_t wire, uint32_t *held) {
    uint8_t b[4] = {(uint8_t)wire, (uint8_t)(wire >> 8), (uint8_t)(wire >> 16),
                    (uint8_t)(wire >> 24)};
    memcpy(held, b, 4);
    return 0;
}

static int copy_block(const uint8_t *p, uint32_t n, uint8_t **out) {
    *out = nullptr;
    // A zero length leaves *out NULL, so an empty string or byte string decodes as NULL.
    if (n == 0) {
        return 0;
    }
    if (vx_malloc(n, out) != VX_OK) {
        return -1;
    }
    memcpy(*out, p, n);
    return 0;
}

static int array_encode(mgr_buffer *b, const mgr_elem_desc *elem, const mgr_array *a) {
    uint32_t pos = 0;
    // Array layout: a size word covering the rest, a varint element count, then each element
    // encoded by its own type.
    if (mgr_buffer_reserve_size(b, &pos) != 0 || mgr_buffer_append_varint(b, a->count) != 0) {
        return -1;
    }
    const uint8_t *items = (const uint8_t *)a->items;
    for (uint32_t i = 0; i < a->count; i++) {
        // Elements sit elem->size bytes apart in items, and elem serves as both the element's type
        // source and its descriptor.
        if (value_encode(b, elem->type, elem, items + (size_t)i * elem->size) != 0) {
            return -1;
        }
    }
    return mgr_buffer_patch_size(b, pos);
}

static int value_encode(mgr_buffer *b, uint8_t type, const mgr_elem_desc *elem,
                        const uint8_t *src) {
    switch (type) {
        case MGR_T_U8:
            return mgr_buffer_append_u8(b, *src);
        case MGR_T_U16: {
            uint16_t v;
            memcpy(&v, src, 2);
            return mgr_buffer_append_u16(b, v);
        }
        case MGR_T_U32:
        case MGR_T_IPV4: {
            uint32_t v;
            memcpy(&v, src, 4);
            if (type == MGR_T_IPV4) {
                mgr_ipv4_to_wire(v, &v);
            }
            return mgr_buffer_append_u32(b, v);
        }
        case MGR_T_U64: {
            uint64_t v;
            memcpy(&v, src, 8);
            return mgr_buffer_append_u64(b, v);
        }
        case MGR_T_STRING: {
            const char *s;
            memcpy(&s, src, sizeof s);
            return mgr_buffer_append_string(b, s);
        }
        case MGR_T_BYTES: {
            mgr_bytes v;
            memcpy(&v, src, sizeof v);
            return mgr_buffer_append_bytes(b, v.data, v.len);
        }
        case MGR_T_FIXED:
            return mgr_buffer_append_bytes(b, src, elem->size);
        case MGR_T_FIXED_TEXT: {
            // Text is cut at the first NUL or at the width: width 8 holding "abc" sends size 4 and
            // abc plus one NUL, while eight characters with no NUL send size 9.
            uint32_t n = (uint32_t)strnlen((const char *)src, elem->size);
            uint32_t pos = 0;
            static const uint8_t nul = 0;
            if (mgr_buffer_reserve_size(b, &pos) != 0 || mgr_buffer_append_raw(b, src, n) != 0 ||
                mgr_buffer_append_raw(b, &nul, 1) != 0) {
                return -1;
            }
            return mgr_buffer_patch_size(b, pos);
        }
        case MGR_T_RECORD: {
            uint32_t pos = 0;
            // The nested fields are written inside their own size word, so the whole record can be
            // bounded or skipped as one value.
            if (mgr_buffer_reserve_size(b, &pos) != 0 || mgr_record_encode(b, elem, src) != 0) {
                return -1;
            }
            return mgr_buffer_patch_size(b, pos);
        }
        case MGR_T_ARRAY: {
            mgr_array a;
            memcpy(&a, src, sizeof a);
            return array_encode(b, elem, &a);
        }
    }
    return -1;
}

int mgr_record_encode(mgr_buffer *b, const mgr_elem_desc *desc, const void *rec) {
    const uint8_t *base = (const uint8_t *)rec;
    for (uint32_t i = 0; i < desc->field_count; i++) {
        const mgr_field_desc *f = &desc->fields[i];
        // Every value written after its tag begins with a u32 size word, including arrays, records
        // and fixed text.
        if (mgr_buffer_append_varint(b, f->tag) != 0 ||
            value_encode(b, f->type, f->elem, base + f->offset) != 0) {
            return -1;
        }
    }
    return 0;
}

static void array_free(const mgr_elem_desc *elem, mgr_array *a) {
    uint8_t *items = (uint8_t *)a->items;
    for (uint32_t i = 0; i < a->count; i++) {
        value_free(elem->type, elem, items + (size_t)i * elem->size);
    }
    vx_free(a->items);
    // Zeroing leaves count 0 and NULL items, so a later free loops over nothing.
    memset(a, 0, sizeof *a);
}

static void value_free(uint8_t type, const mgr_elem_desc *elem, uint8_t *dst) {
    // Only pointer-holding types own memory; numbers, FIXED and FIXED_TEXT are left untouched.
    switch (type) {
        case MGR_T_STRING: {
            char *s;
            memcpy(&s, dst, sizeof s);
            vx_free(s);
            // The slot is cleared after release so the record no longer refers to freed memory.
            memset(dst, 0, sizeof s);
            break;
        }
        case MGR_T_BYTES: {
            mgr_bytes v;
            memcpy(&v, dst, sizeof v);
            vx_free(v.data);
            memset(dst, 0, sizeof v);
            break;
        }
        case MGR_T_RECORD:
            mgr_record_free(elem, dst);
            break;
        case MGR_T_ARRAY:
            array_free(elem, (mgr_array *)dst);
            break;
        default:
            break;
    }
}

int mgr_record_free(const mgr_elem_desc *desc, void *rec) {
    uint8_t *base = (uint8_t *)rec;
    for (uint32_t i = 0; i < desc->field_count; i++) {
        const mgr_field_desc *f = &desc->fields[i];
        value_free(f->type, f->elem, base + f->offset);
    }
    return 0;
}

// Makes room for one more element, doubling the slots.
static int array_grow(mgr_array *a, uint32_t slot_size) {
    if (a->count < a->capacity) {
        return 0;
    }
    // Capacity goes 0, 4, 8, 16 and so on; with 24-byte slots, 8 slots take 192 bytes.
    uint32_t cap = a->capacity == 0 ? 4 : a->capacity * 2;
    if ((uint64_t)cap * slot_size > UINT32_MAX) {
        return -1;
    }
    uint8_t *p = nullptr;
    if (vx_malloc(cap * slot_size, &p) != VX_OK) {
        return -1;
    }
    if (a->count != 0) {
        memcpy(p, a->items, (size_t)a->count * slot_size);
    }
    vx_free(a->items);
    a->items = p;
    a->capacity = cap;
    return 0;
}

static int array_decode(mgr_reader *r, const mgr_elem_desc *elem, mgr_array *a) {
    mgr_reader w;
    uint32_t count = 0;
    if (mgr_read_window(r, &w) != 0 || mgr_read_varint(&w, &count) != 0) {
        return -1;
    }
    // Every element takes at least its size word.
    if ((uint64_t)count * 4 > w.size - w.pos) {
        // With 10 bytes left in the window, a count of 3 needs 12 and is refused before any
        // allocation.
        return -1;
    }
    // Earlier contents are released first, so a repeated array tag replaces the array rather than
    // extending it.
    array_free(elem, a);
    for (uint32_t i = 0; i < count; i++) {
        if (array_grow(a, elem->size) != 0) {
            return -1;
        }
        uint8_t *slot = (uint8_t *)a->items + (size_t)a->count * elem->size;
        // Each slot starts zeroed so that value_free on a half-decoded slot releases only what was
        // set.
        memset(slot, 0, elem->size);
        bool present = true;
        int rc = value_decode(&w, elem->type, elem, slot, &present);
        if (rc != 0) {
            value_free(elem->type, elem, slot);
            return -1;
        }
        // An element reported absent is released and not counted, so the next element reuses its
        // slot.
        if (present) {
            a->count++;
        } else {
            value_free(elem->type, elem, slot);
        }
    }
    return 0;
}

// Decodes a record's fields from a window; *complete is false when a
// required field is missing.
static int record_fields_decode(mgr_reader *r, const mgr_elem_desc *desc, uint8_t *base,
                                bool *complete) {
    // Bit i records that field i arrived present; only the first 64 fields of a table are tracked,
    // so a required field at index 64 or beyond is never checked.
    uint64_t seen = 0;
    while (r->pos < r->size) {
        uint32_t tag = 0;
        if (mgr_read_varint(r, &tag) != 0) {
            return -1;
        }
        const mgr_field_desc *f = nullptr;
        uint32_t index = 0;
        // Tags are matched by a linear scan of the table; the first entry with the tag wins.
        for (; index < desc->field_count; index++) {
            if (desc->fields[index].tag == tag) {
                f = &desc->fields[index];
                break;
            }
        }
        if (f == nullptr) {
            if (mgr_read_skip(r) != 0) {
                return -1;
            }
            continue;
        }
        bool present = true;
        if (value_decode(r, f->type, f->elem, base + f->offset, &present) != 0) {
            return -1;
        }
        if ((f->flags & MGR_F_KEEP_LEN) != 0 && f->type == MGR_T_FIXED) {
            // The KEEP_LEN slot is the u32 after the field's width bytes: width 16 sent with 20
            // bytes keeps 16 bytes and stores the length 20.
            uint32_t sent = g_last_fixed_len;
            memcpy(base + f->offset + f->elem->size, &sent, sizeof sent);
        }
        // A value decoded absent does not count, so a required FIXED_TEXT field sent without text
        // still fails the check.
        if (present && index < 64) {
            seen |= 1ull << index;
        }
    }
    *complete = true;
    for (uint32_t i = 0; i < desc->field_count && i < 64; i++) {
        if ((desc->fields[i].flags & MGR_F_REQUIRED) != 0 && (seen & (1ull << i)) == 0) {
            *complete = false;
        }
    }
    return 0;
}

static int value_decode(mgr_reader *r, uint8_t type, const mgr_elem_desc *elem, uint8_t *dst,
                        bool *present) {
    switch (type) {
        case MGR_T_U8:
            return mgr_read_u8(r, dst);
        case MGR_T_U16: {
            uint16_t v = 0;
            if (mgr_read_u16(r, &v) != 0) {
                return -1;
            }
            memcpy(dst, &v, 2);
            return 0;
        }
        case MGR_T_U32:
        case MGR_T_IPV4: {
            uint32_t v = 0;
            if (mgr_read_u32(r, &v) != 0) {
                return -1;
            }
            if (type == MGR_T_IPV4) {
                mgr_ipv4_from_wire(v, &v);
            }
            memcpy(dst, &v, 4);
            return 0;
        }
        case MGR_T_U64: {
            uint64_t v = 0;
            if (mgr_read_u64(r, &v) != 0) {
                return -1;
            }
            memcpy(dst, &v, 8);
            return 0;
        }
        case MGR_T_STRING: {
            const char *s = nullptr;
            uint32_t n = 0;
            uint8_t *copy = nullptr;
            // The copy is made before the old value is released, so a failed read or allocation
            // leaves the field as it was.
            if (mgr_read_string(r, &s, &n) != 0 || copy_block((const uint8_t *)s, n, &copy) != 0) {
                return -1;
            }
            value_free(type, elem, dst);
            memcpy(dst, &copy, sizeof copy);
            return 0;
        }
        case MGR_T_BYTES: {
            const uint8_t *p = nullptr;
            mgr_bytes v = {nullptr, 0};
            if (mgr_read_bytes(r, &p, &v.len) != 0 || copy_block(p, v.len, &v.data) != 0) {
                return -1;
            }
            value_free(type, elem, dst);
            memcpy(dst, &v, sizeof v);
            return 0;
        }
        case MGR_T_FIXED: {
            const uint8_t *p = nullptr;
            uint32_t n = 0;
            if (mgr_read_bytes(r, &p, &n) != 0) {
                return -1;
            }
            // Width 16 with 4 bytes sent keeps those 4 and zeroes the other 12; bytes past the
            // width are dropped.
            memset(dst, 0, elem->size);
            if (n != 0) {
                memcpy(dst, p, n < elem->size ? n : elem->size);
            }
            g_last_fixed_len = n;
            return 0;
        }
        case MGR_T_FIXED_TEXT: {
            const char *s = nullptr;
            uint32_t n = 0;
            if (mgr_read_string(r, &s, &n) != 0) {
                return -1;
            }
            memset(dst, 0, elem->size);
            // A NULL string leaves the field zeroed and reports it absent to the caller.
            if (s == nullptr) {
                *present = false;
                return 0;
            }
            size_t len = strlen(s);
            // At most width bytes are copied, so a text of exactly width characters is stored
            // without a NUL.
            memcpy(dst, s, len < elem->size ? len : elem->size);
            return 0;
        }
        case MGR_T_RECORD: {
            mgr_reader w;
            if (mgr_read_window(r, &w) != 0) {
                return -1;
            }
            // The old record is released and zeroed first, so fields missing from this copy read
            // as zero.
            mgr_record_free(elem, dst);
            memset(dst, 0, elem->size);
            // present receives the required-field result, so array_decode drops an element that
            // lacks a required field.
            if (record_fields_decode(&w, elem, dst, present) != 0) {
                mgr_record_free(elem, dst);
                return -1;
            }
            return 0;
        }
        case MGR_T_ARRAY:
            return array_decode(r, elem, (mgr_array *)dst);
    }
    return -1;
}

int mgr_record_decode(mgr_reader *r, const mgr_elem_desc *desc, void *rec) {
    bool complete = true;
    // complete is ignored here, so required flags take effect only on array elements.
    if (record_fields_decode(r, desc, (uint8_t *)rec, &complete) != 0) {
        mgr_record_free(desc, rec);
        return -1;
    }
    return 0;
}
