/*
 * Keeps bit sets whose first bit is the top bit of byte 0, in buffers from the node's allocator.
 * ensure_capacity grows a buffer only when the bytes needed exceed byte_capacity; resize and
 * set_global build on it. test and set touch single bits below bit_count. One static bitmap serves
 * the whole process through the global set, get and free calls.
 */
#include "common/bitmap.h"

#include <cstring>

#include "common/mempool.h"

static bitmap g_global_bitmap;

// Bytes for bits, in 64 bits: (bits + 7) wraps in 32 near 2^32.
static uint64_t bytes_for(uint32_t bits) {
    // For bits = 0xFFFFFFFF this gives 536870912 bytes, where 32-bit arithmetic would give 0.
    return ((uint64_t)bits + 7) / 8;
}

// Makes room for byte_count bytes; the old contents are not kept.
static int ensure_capacity(bitmap *bm, uint32_t byte_count, uint32_t line) {
    if (byte_count <= bm->byte_capacity) {
        return VX_OK;
    }
    uint8_t *data = nullptr;
    int rc = vx_malloc_impl(byte_count, (void **)&data, "..\\common\\bitmap", line);
    if (rc != VX_OK) {
        return rc;
    }
    // The old buffer is freed only after the new one is in hand, so a failed allocation leaves the
    // bitmap as it was.
    vx_free(bm->data);
    bm->data = data;
    bm->byte_capacity = byte_count;
    return VX_OK;
}

int bitmap_resize(uint32_t bits, bitmap *bm) {
    int rc = ensure_capacity(bm, (uint32_t)bytes_for(bits), 36);
    if (rc != VX_OK) {
        return rc;
    }
    bm->bit_count = bits;
    if (bm->data != nullptr) {
        // Clearing the whole capacity, not just the new byte count, also zeroes bytes left over
        // from a larger earlier size.
        memset(bm->data, 0, bm->byte_capacity);
    }
    return VX_OK;
}

int bitmap_test(uint32_t i, const bitmap *bm) {
    if (bm->data == nullptr || i >= bm->bit_count) {
        return 0;
    }
    // Bit 10, for example, is data[1] & 0x20.
    return (bm->data[i / 8] & (0x80u >> (i % 8))) != 0;
}

int bitmap_free(bitmap *bm) {
    vx_free(bm->data);
    *bm = bitmap{};
    return VX_OK;
}

int bitmap_set_global(uint32_t byte_count, uint32_t bits, const uint8_t *bytes) {
    if (byte_count != bytes_for(bits)) {
        return -1;
    }
    int rc = ensure_capacity(&g_global_bitmap, byte_count, 130);
    if (rc != VX_OK) {
        return rc;
    }
    if (byte_count > 0) {
        memcpy(g_global_bitmap.data, bytes, byte_count);
    }
    g_global_bitmap.bit_count = bits;
    return VX_OK;
}

int bitmap_get_global(const bitmap **out) {
    *out = &g_global_bitmap;
    return VX_OK;
}

int bitmap_global_free() {
    return bitmap_free(&g_global_bitmap);
}

int bitmap_set(uint32_t i, bitmap *bm) {
    if (bm->data == nullptr || i >= bm->bit_count) {
        return VX_ERR_BAD_ARGUMENT;
    }
    bm->data[i / 8] |= (uint8_t)(0x80u >> (i % 8));
    return VX_OK;
}
