/*
 * Decodes the peer commands the node receives into their records. Each public decoder starts with
 * begin, which zeroes the record and, through open_body, checks the 9-byte frame and opens a
 * body_cursor limited to the body the length field announces. Fields are then read in wire order,
 * and groups added in later protocol versions are read only when the sender's version is above
 * their threshold. The R macro turns a read past the cursor's end into the cursor's cut_code,
 * which last_group switches to 1424 for the final group of senders from version 69. Interested
 * responses and monitor commands leave heap memory in the record for p2p_cmd_release, while a data
 * record's payload points into the caller's buffer.
 */
#include <cstdlib>
#include <cstring>

#include "common/bytebuf.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "p2p_common/p2p_cmd.h"
#include "p2p_common/p2p_monitor_text.h"
#include "p2p_common/p2p_range_pack.h"

// Senders from this version on get the cursor's own 1424 when their last
// field group is missing or cut; older ones get 11276 for every cut.
static const uint32_t SHORT_TAIL_VERSION = 69;

// remain is signed to match the bytebuf readers, which take an int32_t count; open_body keeps it
// within 0x7FFFFFFF.
typedef struct body_cursor {
    const uint8_t *cur;
    int32_t remain;
    uint32_t version;
    int cut_code;  // what a read past the end reports in the current group
} body_cursor;

// Returns from the enclosing function, which must have a local b. Only VX_ERR_BUFFER_TOO_SMALL
// from a read is replaced by b->cut_code; any other code passes through unchanged.
#define R(call)                                                        \
    do {                                                               \
        int rc_ = (call);                                              \
        if (rc_ != VX_OK) {                                            \
            return rc_ == VX_ERR_BUFFER_TOO_SMALL ? b->cut_code : rc_; \
        }                                                              \
    } while (0)

int p2p_cmd_decode_header(const uint8_t *buf, uint32_t len, p2p_cmd_header *hdr) {
    if (buf == nullptr || hdr == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Read before anything else, because hdr is overwritten only once the frame passes every
    // check.
    uint8_t expected = hdr->type;
    if (len < P2P_CMD_HEADER_SIZE) {
        return P2P_ERR_MALFORMED;
    }
    const uint8_t *cur = buf;
    // len was checked to be at least 9, so these three reads cannot run short, and their results
    // are not needed.
    int32_t remain = P2P_CMD_HEADER_SIZE;
    p2p_cmd_header h;
    bytebuf_read_u32(&cur, &remain, &h.version);
    bytebuf_read_u32(&cur, &remain, &h.length);
    bytebuf_read_u8(&cur, &remain, &h.type);
    // A length of 0 would have the reader take length - 1 body bytes.
    if (h.length == 0 || (expected != 0 && h.type != expected)) {
        return P2P_ERR_MALFORMED;
    }
    *hdr = h;
    return VX_OK;
}

// Decodes the frame and opens a cursor over exactly the body it announces.
static int open_body(const uint8_t *buf, uint32_t len, uint8_t expected, p2p_cmd_header *hdr,
                     body_cursor *b) {
    hdr->type = expected;
    int rc = p2p_cmd_decode_header(buf, len, hdr);
    if (rc != VX_OK) {
        return rc;
    }
    // The body excludes the type byte. Example: length 10 in a 20-byte buffer gives a 9-byte body,
    // which fits in the 11 bytes after the frame; the cursor then stops after those 9 bytes, and
    // trailing bytes are never read.
    uint64_t body = (uint64_t)hdr->length - 1;
    if (body > len - P2P_CMD_HEADER_SIZE || body > 0x7FFFFFFF) {
        return P2P_ERR_MALFORMED;
    }
    b->cur = buf + P2P_CMD_HEADER_SIZE;
    b->remain = (int32_t)body;
    b->version = hdr->version;
    b->cut_code = P2P_ERR_MALFORMED;
    return VX_OK;
}

// Clears the record, then opens the body of a command of the given type.
static int begin(const uint8_t *buf, uint32_t len, void *rec, size_t rec_size, uint8_t type,
                 body_cursor *b) {
    if (buf == nullptr || rec == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Fields of groups the sender's version lacks stay zero. If the frame fails, hdr->type still
    // holds the expected type, and the record's pointers are still null, so p2p_cmd_release can be
    // called on the record either way.
    std::memset(rec, 0, rec_size);
    return open_body(buf, len, type, (p2p_cmd_header *)rec, b);
}

// From here a cut reports 1424 for senders at or above version 69.
static void last_group(body_cursor *b) {
    if (b->version >= SHORT_TAIL_VERSION) {
        b->cut_code = VX_ERR_BUFFER_TOO_SMALL;
    }
}

static int skip(body_cursor *b, uint32_t n) {
    // A negative remain is checked before the cast; otherwise it would turn into a huge unsigned
    // count.
    if (b->remain < 0 || (uint32_t)b->remain < n) {
        return b->cut_code;
    }
    b->cur += n;
    b->remain -= (int32_t)n;
    return VX_OK;
}

// A u32-prefixed field of exactly want bytes.
static int read_fixed(body_cursor *b, uint8_t *out, uint32_t want) {
    uint32_t n = 0;
    R(bytebuf_read_u32(&b->cur, &b->remain, &n));
    // A prefix other than want is malformed even when that many bytes are present.
    if (n != want) {
        return P2P_ERR_MALFORMED;
    }
    R(bytebuf_read_bytes(&b->cur, &b->remain, out, n));
    return VX_OK;
}

// A u32-prefixed text of at most max bytes into out (max + 1 bytes), with NUL.
static int read_text(body_cursor *b, char *out, uint32_t max, uint32_t *out_len) {
    uint32_t n = 0;
    R(bytebuf_read_u32(&b->cur, &b->remain, &n));
    // out must hold max + 1 bytes for the terminator written below.
    if (n > max) {
        return P2P_ERR_MALFORMED;
    }
    R(bytebuf_read_bytes(&b->cur, &b->remain, (uint8_t *)out, n));
    out[n] = '\0';
    if (out_len != nullptr) {
        *out_len = n;
    }
    return VX_OK;
}

static int skip_text(body_cursor *b) {
    uint32_t n = 0;
    R(bytebuf_read_u32(&b->cur, &b->remain, &n));
    // The prefix may be any u32; skip rejects one larger than what remains.
    return skip(b, n);
}

static int skip_u32s(body_cursor *b, uint32_t count) {
    return skip(b, 4 * count);
}

// The fields handshake and response share after the sender's first ones:
// two u64, the public-address flag, four u32, the capability and a u32.
static int read_address_group(body_cursor *b, uint8_t *public_address, uint32_t *capability) {
    // Each group exists only in versions above its threshold. Example: version 56 skips 16 bytes,
    // reads the flag and skips four u32s, but leaves the capability at 0.
    if (b->version > 51) {
        R(skip(b, 16));
        R(bytebuf_read_u8(&b->cur, &b->remain, public_address));
    }
    if (b->version > 54) {
        R(skip_u32s(b, 4));
    }
    if (b->version > 57) {
        R(bytebuf_read_u32(&b->cur, &b->remain, capability));
    }
    if (b->version > 58) {
        R(skip_u32s(b, 1));
    }
    return VX_OK;
}

int p2p_cmd_decode_handshake(const uint8_t *buf, uint32_t len, p2p_cmd_handshake *rec) {
    body_cursor bc;
    body_cursor *b = &bc;
    int rc = begin(buf, len, rec, sizeof *rec, P2P_CMD_HANDSHAKE, b);
    if (rc != VX_OK) {
        return rc;
    }
    uint32_t v = b->version;
    uint8_t u8v = 0;
    uint32_t u32v = 0;
    uint64_t u64v = 0;
    // u8v and u32v take fields that are read only to move past them.
    R(bytebuf_read_u32(&b->cur, &b->remain, &rec->pipe_seq));
    R(bytebuf_read_u8(&b->cur, &b->remain, &u8v));
    R(read_fixed(b, rec->gcid, P2P_GCID_LEN));
    R(bytebuf_read_u64(&b->cur, &b->remain, &rec->file_size));
    R(bytebuf_read_u8(&b->cur, &b->remain, &u8v));
    R(read_fixed(b, rec->peer_id, P2P_PEER_ID_LEN));
    R(read_text(b, rec->ip_text, P2P_IP_TEXT_MAX, nullptr));
    R(bytebuf_read_u32(&b->cur, &b->remain, &rec->tcp_port));
    R(bytebuf_read_u32(&b->cur, &b->remain, &u32v));
    R(read_address_group(b, &rec->public_address, &rec->p2p_capability));
    if (v > 60) {
        R(bytebuf_read_u8(&b->cur, &b->remain, &u8v));
        R(read_text(b, rec->tail, P2P_TEXT_DECODE_MAX, &rec->tail_len));
    }
    if (v > 61) {
        // Senders at version 62 and above may end the body here; the rest of the record then stays
        // zero.
        if (b->remain == 0) {
            return VX_OK;  // senders may end right before field 18
        }
        R(skip_u32s(b, 1));
    }
    if (v > 62) {
        R(skip_u32s(b, 1));
    }
    if (v > 63) {
        R(skip(b, 8));
        R(skip_text(b));
    }
    if (v > 64) {
        R(skip(b, 8));
        if (b->remain == 0) {
            return VX_OK;  // or right after that u64
        }
        R(skip_u32s(b, 2));
    }
    if (v > 65) {
        R(skip_text(b));
    }
    if (v > 66) {
        R(bytebuf_read_u64(&b->cur, &b->remain, &rec->p2p_id));
        R(bytebuf_read_u32(&b->cur, &b->remain, &rec->peer_capability));
        // is_namenat holds bit 2 of the capability, as 0 or 1.
        rec->is_namenat = (rec->peer_capability >> 2) & 1;
    }
    if (v > 67) {
        R(bytebuf_read_u8(&b->cur, &b->remain, &u8v));
    }
    // has_key marks that this whole group was read. A key length above the key array is rejected
    // before any byte is copied.
    if (v >= SHORT_TAIL_VERSION) {
        last_group(b);
        R(bytebuf_read_u64(&b->cur, &b->remain, &u64v));
        R(bytebuf_read_u8(&b->cur, &b->remain, &rec->encryption));
        uint32_t n = 0;
        R(bytebuf_read_u32(&b->cur, &b->remain, &n));
        if (n > P2P_KEY_BYTES_MAX) {
            return P2P_ERR_MALFORMED;
        }
        R(bytebuf_read_bytes(&b->cur, &b->remain, rec->key, n));
        rec->key_len = n;
        rec->key_param = u64v;
        rec->has_key = 1;
    }
    return VX_OK;
}

int p2p_cmd_decode_handshake_resp(const uint8_t *buf, uint32_t len, p2p_cmd_handshake_resp *rec) {
    body_cursor bc;
    body_cursor *b = &bc;
    int rc = begin(buf, len, rec, sizeof *rec, P2P_CMD_HANDSHAKE_RESP, b);
    if (rc != VX_OK) {
        return rc;
    }
    uint32_t v = b->version;
    uint8_t u8v = 0;
    R(bytebuf_read_u8(&b->cur, &b->remain, &rec->result));
    // After a refusal, every field but result stays zero.
    if (rec->result != 0) {
        return VX_OK;  // a refusal carries nothing more worth reading
    }
    R(read_fixed(b, rec->peer_id, P2P_PEER_ID_LEN));
    R(skip_u32s(b, 1));
    R(read_address_group(b, &rec->public_address, &rec->p2p_capability));
    // last_group only changes cut_code from version 69, so a cut text from senders at 60 to 68
    // still reports 11276.
    if (v >= 60) {
        last_group(b);
        R(bytebuf_read_u8(&b->cur, &b->remain, &u8v));
        R(read_text(b, rec->text, P2P_TEXT_DECODE_MAX, &rec->text_len));
    }
    return VX_OK;
}

int p2p_cmd_decode_interested(const uint8_t *buf, uint32_t len, p2p_cmd_interested *rec) {
    body_cursor bc;
    body_cursor *b = &bc;
    int rc = begin(buf, len, rec, sizeof *rec, P2P_CMD_INTERESTED, b);
    if (rc != VX_OK) {
        return rc;
    }
    R(bytebuf_read_u8(&b->cur, &b->remain, &rec->flag));
    R(bytebuf_read_u32(&b->cur, &b->remain, &rec->reserved));
    R(bytebuf_read_u32(&b->cur, &b->remain, &rec->max_ranges));
    return VX_OK;
}

int p2p_cmd_decode_interested_resp(const uint8_t *buf, uint32_t len, p2p_cmd_interested_resp *rec) {
    body_cursor bc;
    body_cursor *b = &bc;
    int rc = begin(buf, len, rec, sizeof *rec, P2P_CMD_INTERESTED_RESP, b);
    if (rc != VX_OK) {
        return rc;
    }
    uint32_t count = 0;
    R(bytebuf_read_u8(&b->cur, &b->remain, &rec->percent));
    R(bytebuf_read_u32(&b->cur, &b->remain, &count));
    // Every packed range takes at least 3 bytes: a larger count is a lie, and
    // bounding it first bounds the allocation by the input.
    if (count > (uint32_t)b->remain / 3) {
        return P2P_ERR_MALFORMED;
    }
    if (count == 0) {
        return VX_OK;
    }
    p2p_range *ranges = nullptr;
    uint64_t bytes = (uint64_t)count * sizeof(p2p_range);
    rc = vx_malloc((uint32_t)bytes, &ranges);
    if (rc != VX_OK) {
        return rc;
    }
    for (uint32_t i = 0; i < count; i++) {
        // p2p_range_read's codes are returned as they are, without cut_code. The array is freed on
        // failure, so the record never keeps a partial array.
        rc = p2p_range_read(&b->cur, &b->remain, &ranges[i]);
        if (rc != VX_OK) {
            vx_free(ranges);
            return rc;
        }
    }
    // The array is set only after every range was read, so a failed decode leaves ranges null.
    rec->ranges = ranges;
    rec->count = count;
    return VX_OK;
}

int p2p_cmd_decode_request(const uint8_t *buf, uint32_t len, p2p_cmd_request *rec) {
    body_cursor bc;
    body_cursor *b = &bc;
    int rc = begin(buf, len, rec, sizeof *rec, P2P_CMD_REQUEST, b);
    if (rc != VX_OK) {
        return rc;
    }
    uint32_t v = b->version;
    R(bytebuf_read_u8(&b->cur, &b->remain, &rec->flag));
    R(bytebuf_read_u64(&b->cur, &b->remain, &rec->offset));
    R(bytebuf_read_u64(&b->cur, &b->remain, &rec->length));
    R(bytebuf_read_u32(&b->cur, &b->remain, &rec->unit));
    // Version 57 adds flag2; from version 58 the six reserved u32s and flag3 form the last group.
    if (v > 56) {
        R(bytebuf_read_u8(&b->cur, &b->remain, &rec->flag2));
    }
    if (v > 57) {
        last_group(b);
        for (uint32_t &r : rec->reserved) {
            R(bytebuf_read_u32(&b->cur, &b->remain, &r));
        }
        R(bytebuf_read_u8(&b->cur, &b->remain, &rec->flag3));
    }
    return VX_OK;
}

int p2p_cmd_decode_data(const uint8_t *buf, uint32_t len, p2p_cmd_data *rec) {
    body_cursor bc;
    body_cursor *b = &bc;
    int rc = begin(buf, len, rec, sizeof *rec, P2P_CMD_DATA, b);
    if (rc != VX_OK) {
        return rc;
    }
    R(bytebuf_read_u8(&b->cur, &b->remain, &rec->flag));
    // From version 54 the body carries offset and length. Older bodies have no offset, which stays
    // 0, and their payload is all that remains after the flag.
    if (b->version > 53) {
        last_group(b);
        R(bytebuf_read_u64(&b->cur, &b->remain, &rec->offset));
        R(bytebuf_read_u32(&b->cur, &b->remain, &rec->length));
        // Callers trust the length: it must name exactly the payload present.
        if (rec->length != (uint32_t)b->remain) {
            return P2P_ERR_MALFORMED;
        }
    } else {
        rec->length = (uint32_t)b->remain;
    }
    // The payload points into buf and is valid only as long as buf is.
    rec->payload = b->cur;
    return VX_OK;
}

int p2p_cmd_decode_monitor(const uint8_t *buf, uint32_t len, p2p_cmd_monitor *rec) {
    // The type is read before begin zeroes the record. Any value other than the two monitor types
    // falls back to the query.
    uint8_t expected = rec != nullptr ? rec->hdr.type : 0;
    if (expected != P2P_CMD_MONITOR_QUERY && expected != P2P_CMD_MONITOR_ANSWER) {
        expected = P2P_CMD_MONITOR_QUERY;
    }
    body_cursor bc;
    body_cursor *b = &bc;
    int rc = begin(buf, len, rec, sizeof *rec, expected, b);
    if (rc != VX_OK) {
        return rc;
    }
    uint32_t n = 0;
    R(bytebuf_read_u32(&b->cur, &b->remain, &n));
    // Bounding n by the remaining body also bounds the allocation by the input; bytes after the
    // text are ignored.
    if (n > (uint32_t)b->remain) {
        return P2P_ERR_MALFORMED;
    }
    char *text = nullptr;
    rc = vx_malloc(n + 1, &text);
    if (rc != VX_OK) {
        return rc;
    }
    std::memcpy(text, b->cur, n);
    text[n] = '\0';
    // The text is unscrambled in the copy, so buf is left unchanged; the terminator was placed
    // first and lies outside the n bytes decoded.
    p2p_monitor_text_decode((uint8_t *)text, n);
    rec->text = text;
    rec->text_len = n;
    rec->owned = 1;
    return VX_OK;
}

int p2p_cmd_release(p2p_cmd_header *record) {
    if (record == nullptr) {
        return VX_OK;
    }
    // The type chooses the layout. Pointers and counts are reset after freeing, so a second
    // release frees nothing.
    if (record->type == P2P_CMD_INTERESTED_RESP) {
        p2p_cmd_interested_resp *r = (p2p_cmd_interested_resp *)record;
        vx_free(r->ranges);
        r->ranges = nullptr;
        r->count = 0;
    } else if (record->type == P2P_CMD_MONITOR_QUERY || record->type == P2P_CMD_MONITOR_ANSWER) {
        p2p_cmd_monitor *r = (p2p_cmd_monitor *)record;
        // A monitor record whose text the caller set, with owned 0, keeps that text.
        if (r->owned) {
            vx_free(r->text);
            r->text = nullptr;
            r->owned = 0;
        }
    }
    return VX_OK;
}
