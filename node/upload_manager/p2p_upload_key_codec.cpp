// The key server's wire format and the payload scrambling; no state.
#include <algorithm>
#include <cstring>

#include "common/bytebuf.h"
#include "common/crc32.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "upload_manager/p2p_upload_key_manager.h"

// 21 is an 8-byte offset, an 8-byte length, a 4-byte key length and at least one key byte. 60
// covers every fixed field build_request writes: 16 header bytes, 8, 8, 20 and 4 bytes of body,
// plus the trailing 4 bytes.
enum { KEY_RECORD_MIN = 8 + 8 + 4 + 1, REQUEST_FIXED = 60, RANGE_SIZE = 16, MAX_RANGES = 4096 };

// Body byte i is XORed with header[i % 8], so only the first eight header bytes act as key.
// Applying the function twice restores the body, which is why it serves both to scramble requests
// and to unscramble answers.
void p2p_upload_key_xor_body(const uint8_t header[P2P_KEY_HEADER_SIZE], uint8_t *body,
                             uint32_t len) {
    for (uint32_t i = 0; i < len; i++) {
        body[i] ^= header[i % 8];
    }
}

int p2p_upload_key_build_request(const uint8_t gcid[20], uint64_t file_size, uint64_t key_param,
                                 uint32_t seq, const p2p_key_range *ranges, uint32_t n,
                                 uint8_t **out, uint32_t *out_len) {
    if (gcid == nullptr || out == nullptr || out_len == nullptr || n > MAX_RANGES ||
        (n > 0 && ranges == nullptr)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // For example, n = 2 gives 60 + 32 = 92 bytes. With n capped at 4096 the total is at most
    // 65596 bytes.
    uint32_t total = REQUEST_FIXED + RANGE_SIZE * n;
    uint8_t *buf = nullptr;
    int rc = vx_malloc(total, &buf);
    if (rc != VX_OK) {
        return rc;
    }
    uint8_t *c = buf;
    int32_t remain = (int32_t)total;
    bytebuf_write_u8(&c, &remain, 1);
    bytebuf_write_u8(&c, &remain, 0);
    bytebuf_write_u16(&c, &remain, 0);
    bytebuf_write_u32(&c, &remain, total);
    bytebuf_write_u32(&c, &remain, seq);
    bytebuf_write_u32(&c, &remain, 0);  // the CRC, computed over the finished request
    bytebuf_write_u64(&c, &remain, key_param);
    bytebuf_write_u64(&c, &remain, file_size);
    bytebuf_write_bytes(&c, &remain, gcid, 20);
    bytebuf_write_u32(&c, &remain, n);
    for (uint32_t i = 0; i < n; i++) {
        bytebuf_write_u64(&c, &remain, ranges[i].offset);
        bytebuf_write_u64(&c, &remain, ranges[i].length);
    }
    bytebuf_write_u32(&c, &remain, 0);
    // The body is scrambled before the CRC is taken, so the CRC covers the bytes as sent, with its
    // own field still zero.
    p2p_upload_key_xor_body(buf, buf + P2P_KEY_HEADER_SIZE, total - P2P_KEY_HEADER_SIZE);
    uint32_t crc = crc32_calc(buf, total);
    // Offset 12 is the CRC slot, after the 1+1+2+4+4 bytes of version, flags, total and sequence.
    uint8_t *at = buf + 12;
    int32_t four = 4;
    bytebuf_write_u32(&at, &four, crc);
    *out = buf;
    *out_len = total;
    return VX_OK;
}

int p2p_upload_key_answer_body_len(const uint8_t header[P2P_KEY_HEADER_SIZE], uint32_t *body_len) {
    // The answer's total length sits at offset 4, the same place as in a request.
    const uint8_t *c = header + 4;
    int32_t remain = 4;
    uint32_t total = 0;
    bytebuf_read_u32(&c, &remain, &total);
    // A total below the header would underflow; a huge one would allocate at will.
    if (total < P2P_KEY_HEADER_SIZE + P2P_KEY_BODY_MIN ||
        total - P2P_KEY_HEADER_SIZE > P2P_KEY_BODY_MAX) {
        return -1;
    }
    *body_len = total - P2P_KEY_HEADER_SIZE;
    return VX_OK;
}

// A count of 0 lets p2p_upload_key_decode fill the same map again.
void p2p_upload_key_map_clear(p2p_upload_key_map *map) {
    if (map != nullptr) {
        vx_free(map->entries);
        map->entries = nullptr;
        map->count = 0;
    }
}

int p2p_upload_key_decode(const uint8_t *body, uint32_t len, p2p_upload_key_map *map) {
    // A map that already holds keys is refused, so its entries are never overwritten or lost.
    if (body == nullptr || map == nullptr || map->count != 0 || len > P2P_KEY_BODY_MAX) {
        return -1;
    }
    const uint8_t *c = body;
    int32_t remain = (int32_t)len;
    // The leading 8-byte field is read and ignored. The gcid is read but not compared with the
    // request's.
    uint64_t unused = 0;
    uint8_t gcid[20];
    uint32_t count = 0;
    if (bytebuf_read_u64(&c, &remain, &unused) != VX_OK ||
        bytebuf_read_bytes(&c, &remain, gcid, sizeof gcid) != VX_OK ||
        bytebuf_read_u32(&c, &remain, &count) != VX_OK) {
        return -1;
    }
    // Every key takes at least 21 bytes: the count cannot promise more.
    if (count == 0 || count > (uint32_t)remain / KEY_RECORD_MIN) {
        return -1;
    }
    p2p_upload_key_entry *entries = nullptr;
    if (vx_malloc(count * (uint32_t)sizeof *entries, &entries) != VX_OK) {
        return -1;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; i++) {
        p2p_upload_key_entry e;
        memset(&e, 0, sizeof e);
        if (bytebuf_read_u64(&c, &remain, &e.offset) != VX_OK ||
            bytebuf_read_u64(&c, &remain, &e.length) != VX_OK ||
            bytebuf_read_u32(&c, &remain, &e.key_len) != VX_OK || e.key_len == 0 ||
            e.key_len > P2P_KEY_MAX || bytebuf_read_bytes(&c, &remain, e.key, e.key_len) != VX_OK) {
            vx_free(entries);
            return -1;
        }
        if (e.length == 0) {
            continue;  // covers nothing
        }
        // The length is clamped so that offset + length never wraps. For example, offset
        // UINT64_MAX - 10 with length 50 keeps length 10.
        if (e.offset > UINT64_MAX - e.length) {
            e.length = UINT64_MAX - e.offset;
        }
        entries[kept++] = e;
    }
    // The sort is stable, so among equal offsets the key listed first stays ahead, and the pass
    // below keeps that one.
    std::stable_sort(entries, entries + kept,
                     [](const p2p_upload_key_entry &a, const p2p_upload_key_entry &b) {
                         return a.offset < b.offset;
                     });
    // A repeated offset: the first key named stays.
    uint32_t unique = 0;
    for (uint32_t i = 0; i < kept; i++) {
        if (unique > 0 && entries[unique - 1].offset == entries[i].offset) {
            continue;
        }
        entries[unique++] = entries[i];
    }
    // A body whose keys all had length 0 fails and leaves the map empty.
    if (unique == 0) {
        vx_free(entries);
        return -1;
    }
    map->entries = entries;
    map->count = unique;
    return VX_OK;
}

// The entry with the greatest offset at or below pos, when it reaches pos;
// *next gets the offset where the following entry takes over.
static const p2p_upload_key_entry *entry_at(const p2p_upload_key_map *map, uint64_t pos,
                                            uint64_t *next) {
    // This binary search finds the first entry whose offset lies past pos. With offsets 0 (length
    // 100) and 200 (length 50), pos 210 picks the entry at 200, and pos 150 gets null because 150
    // - 0 is not below 100.
    uint32_t lo = 0, hi = map->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (map->entries[mid].offset <= pos) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) {
        return nullptr;
    }
    const p2p_upload_key_entry *e = &map->entries[lo - 1];
    *next = lo < map->count ? map->entries[lo].offset : UINT64_MAX;
    return pos - e->offset < e->length ? e : nullptr;
}

int p2p_upload_key_map_scramble(const p2p_upload_key_map *map, uint8_t *payload, uint64_t offset,
                                uint32_t length) {
    // Rejected ranges would run past 2^64 - 1.
    if (map == nullptr || (payload == nullptr && length > 0) ||
        offset > UINT64_MAX - (uint64_t)length) {
        return -1;
    }
    uint32_t done = 0;
    // Each pass handles the span under one entry, stopping at that entry's end or at the next
    // entry's offset. A byte that no entry covers fails the call, and the bytes already done stay
    // scrambled.
    while (done < length) {
        uint64_t pos = offset + done;
        uint64_t next = UINT64_MAX;
        const p2p_upload_key_entry *e = entry_at(map, pos, &next);
        if (e == nullptr || e->key_len == 0 || e->key_len > P2P_KEY_MAX) {
            return -1;
        }
        // For example, an entry at 0 with length 100, pos 90 and a next offset of 95 give 5 bytes
        // for this pass.
        uint64_t left_in_entry = e->length - (pos - e->offset);
        if (next - pos < left_in_entry) {
            left_in_entry = next - pos;
        }
        uint32_t n = length - done;
        if (left_in_entry < n) {
            n = (uint32_t)left_in_entry;
        }
        // The key restarts at the payload's first byte in each range; a
        // whole key at a time spares a division per byte on the kernel
        // thread.
        for (uint32_t j = 0; j < n; j += e->key_len) {
            uint8_t *p = payload + done + j;
            const uint32_t m = n - j < e->key_len ? n - j : e->key_len;
            for (uint32_t k = 0; k < m; k++) {
                p[k] ^= e->key[k];
            }
        }
        done += n;
    }
    return VX_OK;
}
