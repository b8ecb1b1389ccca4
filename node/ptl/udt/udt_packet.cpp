/*
 * Converts the five reliable-UDP packet types to and from udt_wire records, using bytebuf cursor
 * readers and writers over a pointer and a signed remaining count. udt_wire_decode reads the
 * shared five-byte start, then passes the cursor to one per-type decoder. That decoder checks the
 * remaining size first, so its unchecked reads cannot run past the buffer. Each encoder uses begin
 * to check capacity and bound the cursor to the exact packet size, then write_start and write_ids
 * write the shared fields in the order the decoders read them.
 */
#include "ptl/udt/udt_packet.h"

#include "common/bytebuf.h"
#include "common/vx_errors.h"

// Header fields shared by data, ack, keep-alive and close: ids, then hash.
static int read_ids(const uint8_t **cur, int32_t *remain, udt_wire *w) {
    // These fields take eight bytes in all; each read runs only while the previous one returned
    // VX_OK, and the first failure is what is returned.
    int rc = bytebuf_read_u16(cur, remain, &w->sender_id);
    rc = rc != VX_OK ? rc : bytebuf_read_u16(cur, remain, &w->receiver_id);
    return rc != VX_OK ? rc : bytebuf_read_u32(cur, remain, &w->sender_hash);
}

static int decode_data(const uint8_t *cur, int32_t remain, udt_wire *w) {
    // remain already excludes the five-byte start, so 28 bytes are needed for the ids and five u32
    // fields; this check is why the read results below are ignored.
    if (remain < UDT_DATA_HEADER - 5) {
        return -1;
    }
    read_ids(&cur, &remain, w);
    bytebuf_read_u32(&cur, &remain, &w->seq);
    bytebuf_read_u32(&cur, &remain, &w->ack);
    bytebuf_read_u32(&cur, &remain, &w->window);
    bytebuf_read_u32(&cur, &remain, &w->length);
    bytebuf_read_u32(&cur, &remain, &w->packet_no);
    // The header must be followed by exactly the payload: a 133-byte datagram leaves 100 bytes
    // here and needs length 100.
    if (w->length == 0 || w->length > UDT_MAX_PAYLOAD || w->length != (uint32_t)remain) {
        return -1;
    }
    // payload aliases the caller's buffer and is valid only while buf is.
    w->payload = cur;
    return 0;
}

static int decode_control(const uint8_t *cur, int32_t remain, udt_wire *w) {
    // Exactly 28 bytes: kind, ids, seq, ack, window and one trailing u32 that the control encoder
    // writes as 0.
    if (remain != UDT_CONTROL_SIZE - 5) {
        return -1;
    }
    uint32_t ignored = 0;
    bytebuf_read_u32(&cur, &remain, &w->kind);
    read_ids(&cur, &remain, w);
    bytebuf_read_u32(&cur, &remain, &w->seq);
    bytebuf_read_u32(&cur, &remain, &w->ack);
    bytebuf_read_u32(&cur, &remain, &w->window);
    bytebuf_read_u32(&cur, &remain, &ignored);
    // Other kinds are refused even though out is already filled in.
    return w->kind == UDT_CONTROL_REQUEST || w->kind == UDT_CONTROL_ANSWER ? 0 : -1;
}

static int decode_ack(const uint8_t *cur, int32_t remain, udt_wire *w) {
    // At least 32 bytes are needed for the ids and six u32 fields; the bitmap size can only be
    // checked once bit_count has been read.
    if (remain < UDT_ACK_HEADER - 5) {
        return -1;
    }
    read_ids(&cur, &remain, w);
    bytebuf_read_u32(&cur, &remain, &w->window);
    bytebuf_read_u32(&cur, &remain, &w->next_seq);
    bytebuf_read_u32(&cur, &remain, &w->ack);
    bytebuf_read_u32(&cur, &remain, &w->highest_seq);
    bytebuf_read_u32(&cur, &remain, &w->bitmap_base);
    bytebuf_read_u32(&cur, &remain, &w->bit_count);
    // 64 bits: (n + 7) wraps in 32 near 2^32 and would pass with no bytes.
    if (((uint64_t)w->bit_count + 7) / 8 != (uint64_t)remain) {
        return -1;
    }
    // With bit_count 0 no bytes may follow, and with 800 exactly 100 must; bitmap aliases the
    // caller's buffer.
    w->bitmap = cur;
    return 0;
}

int udt_wire_decode(const uint8_t *buf, uint32_t len, udt_wire *out) {
    *out = udt_wire{};
    // out is zeroed first, so fields a type does not carry read as 0, even on refusal. Fewer than
    // five bytes cannot hold version and type, and more than 0x7FFFFFFF would not fit the signed
    // remain.
    if (buf == nullptr || len < 5 || len > 0x7FFFFFFF) {
        return -1;
    }
    const uint8_t *cur = buf;
    int32_t remain = (int32_t)len;
    bytebuf_read_u32(&cur, &remain, &out->version);
    bytebuf_read_u8(&cur, &remain, &out->type);
    // This is only a lower bound, so versions above UDT_VERSION are still decoded.
    if (out->version < UDT_MIN_VERSION) {
        return -1;
    }
    switch (out->type) {
        case UDT_TYPE_DATA:
            return decode_data(cur, remain, out);
        case UDT_TYPE_CONTROL:
            return decode_control(cur, remain, out);
        case UDT_TYPE_ACK:
            return decode_ack(cur, remain, out);
        case UDT_TYPE_KEEPALIVE:
        case UDT_TYPE_CLOSE:
            // Keep-alive and close carry only the eight id bytes.
            return remain == UDT_SHORT_SIZE - 5 ? read_ids(&cur, &remain, out) : -1;
        default:
            return -1;
    }
}

// Writes u32 version and u8 type; every encoder starts here.
static int write_start(uint8_t **cur, int32_t *remain, const udt_wire *w) {
    // UDT_VERSION is always written; the encoders never read w->version.
    int rc = bytebuf_write_u32(cur, remain, UDT_VERSION);
    return rc != VX_OK ? rc : bytebuf_write_u8(cur, remain, w->type);
}

static int write_ids(uint8_t **cur, int32_t *remain, const udt_wire *w) {
    int rc = bytebuf_write_u16(cur, remain, w->sender_id);
    rc = rc != VX_OK ? rc : bytebuf_write_u16(cur, remain, w->receiver_id);
    return rc != VX_OK ? rc : bytebuf_write_u32(cur, remain, w->sender_hash);
}

// Checks the size first, so the writes below cannot fail part-way.
static int begin(uint8_t *out, uint32_t cap, uint32_t size, uint8_t **cur, int32_t *remain) {
    // remain is set to size, not cap, so the writes stay inside the packet even in a larger
    // buffer.
    if (out == nullptr || cap < size) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    *cur = out;
    *remain = (int32_t)size;
    return VX_OK;
}

int udt_wire_encode_data(const udt_wire *w, uint8_t *out, uint32_t cap, uint32_t *out_len) {
    uint8_t *cur = nullptr;
    int32_t remain = 0;
    int rc = begin(out, cap, UDT_DATA_HEADER, &cur, &remain);
    if (rc != VX_OK) {
        return rc;
    }
    write_start(&cur, &remain, w);
    write_ids(&cur, &remain, w);
    bytebuf_write_u32(&cur, &remain, w->seq);
    bytebuf_write_u32(&cur, &remain, w->ack);
    bytebuf_write_u32(&cur, &remain, w->window);
    bytebuf_write_u32(&cur, &remain, w->length);
    bytebuf_write_u32(&cur, &remain, w->packet_no);
    *out_len = UDT_DATA_HEADER + w->length;
    return VX_OK;
}

int udt_wire_encode_control(const udt_wire *w, uint8_t *out, uint32_t cap, uint32_t *out_len) {
    uint8_t *cur = nullptr;
    int32_t remain = 0;
    int rc = begin(out, cap, UDT_CONTROL_SIZE, &cur, &remain);
    if (rc != VX_OK) {
        return rc;
    }
    write_start(&cur, &remain, w);
    bytebuf_write_u32(&cur, &remain, w->kind);
    write_ids(&cur, &remain, w);
    bytebuf_write_u32(&cur, &remain, w->seq);
    bytebuf_write_u32(&cur, &remain, w->ack);
    bytebuf_write_u32(&cur, &remain, w->window);
    bytebuf_write_u32(&cur, &remain, 0);
    *out_len = UDT_CONTROL_SIZE;
    return VX_OK;
}

int udt_wire_encode_ack(const udt_wire *w, uint8_t *out, uint32_t cap, uint32_t *out_len) {
    // The size is computed in 64 bits, as in the decoder. bit_count 13 gives 2 bytes and a 39-byte
    // packet; anything above 100 bytes (800 bits) is refused before any write.
    uint64_t bytes = ((uint64_t)w->bit_count + 7) / 8;
    if (bytes > UDT_ACK_MAX_BITS / 8) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint8_t *cur = nullptr;
    int32_t remain = 0;
    uint32_t size = UDT_ACK_HEADER + (uint32_t)bytes;
    int rc = begin(out, cap, size, &cur, &remain);
    if (rc != VX_OK) {
        return rc;
    }
    write_start(&cur, &remain, w);
    write_ids(&cur, &remain, w);
    bytebuf_write_u32(&cur, &remain, w->window);
    bytebuf_write_u32(&cur, &remain, w->next_seq);
    bytebuf_write_u32(&cur, &remain, w->ack);
    bytebuf_write_u32(&cur, &remain, w->highest_seq);
    bytebuf_write_u32(&cur, &remain, w->bitmap_base);
    bytebuf_write_u32(&cur, &remain, w->bit_count);
    // With no bitmap bytes w->bitmap is never read, so it may be null.
    if (bytes > 0) {
        bytebuf_write_bytes(&cur, &remain, w->bitmap, (uint32_t)bytes);
    }
    *out_len = size;
    return VX_OK;
}

int udt_wire_encode_short(const udt_wire *w, uint8_t *out, uint32_t cap, uint32_t *out_len) {
    uint8_t *cur = nullptr;
    int32_t remain = 0;
    int rc = begin(out, cap, UDT_SHORT_SIZE, &cur, &remain);
    if (rc != VX_OK) {
        return rc;
    }
    // w->type picks keep-alive or close; the 13 bytes are five of start and eight of ids.
    write_start(&cur, &remain, w);
    write_ids(&cur, &remain, w);
    *out_len = UDT_SHORT_SIZE;
    return VX_OK;
}
