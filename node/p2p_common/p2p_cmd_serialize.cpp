/*
 * Turns a command record into its wire form: a header of version, length and type, then a body
 * written by the serializer that codec_of picks for the record's type. Each body codec gives its
 * size either as a fixed count or through a size function, so p2p_cmd_serialize can measure the
 * whole command, stamp version and length into the record, and only then write. A call with a null
 * buffer only measures. p2p_cmd_build runs that pair twice, first to learn the size and then into
 * a buffer from the connection's allocator, and hands the result over as a send unit.
 */
#include <cstring>

#include "common/bytebuf.h"
#include "common/vx_errors.h"
#include "p2p_common/p2p_cmd.h"
#include "p2p_common/p2p_monitor_text.h"
#include "p2p_common/p2p_range_pack.h"

// Largest whole command: the cursor counts in 31 bits.
static const uint64_t MAX_FRAME = 0x7FFFFFFF;

// One serializer: the body's size (fixed, or computed when size is set),
// then its bytes (with a size already known to fit).
typedef struct body_codec {
    // Body bytes when size is null; when size is set this field is not read, and the size
    // function's result is used instead.
    uint32_t fixed;
    // Sets *n to the body size for this record, or returns an error for a record that cannot be
    // written, such as a count with no array.
    int (*size)(const p2p_cmd_header *rec, uint64_t *n);
    // Writes the body, moving *cur forward and lowering *remain; it must write exactly the size
    // reported, or p2p_cmd_serialize fails.
    int (*write)(p2p_cmd_header *rec, uint8_t **cur, int32_t *remain);
} body_codec;

// Text lengths as written: a text never goes past its array.
static uint32_t text_len(const char *s, uint32_t max) {
    // strnlen stops at max, so an array filled to the end without a NUL still yields max. The size
    // pass and the write both use this same count, so they agree.
    return (uint32_t)strnlen(s, max);
}

// Writes the steps in order, stopping at the first failure.
#define W(call)             \
    do {                    \
        int rc_ = (call);   \
        if (rc_ != VX_OK) { \
            return rc_;     \
        }                   \
    } while (0)

// Writes n zero u32 values, 4*n bytes, stopping at the first failed write.
static int zeros_u32(uint8_t **cur, int32_t *remain, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        W(bytebuf_write_u32(cur, remain, 0));
    }
    return VX_OK;
}

// The group both handshake directions carry between the peer id and their
// text: reserved fields, the public-address flag and the capability.
static int address_group_write(uint8_t **c, int32_t *n, uint8_t public_address,
                               uint32_t capability) {
    // The group is always 46 bytes: 4 + 8 + 8 + 1 + 16 + 4 + 4 + 1. Only the flag and the
    // capability come from the record.
    W(bytebuf_write_u32(c, n, 4));
    W(bytebuf_write_u64(c, n, 0));
    W(bytebuf_write_u64(c, n, 0));
    W(bytebuf_write_u8(c, n, public_address));
    W(zeros_u32(c, n, 4));
    W(bytebuf_write_u32(c, n, capability));
    W(bytebuf_write_u32(c, n, 4));
    return bytebuf_write_u8(c, n, 0);
}

// Bodiless commands: EMPTY's fixed size is 0, so nothing is written.
static int empty_write(p2p_cmd_header *, uint8_t **, int32_t *) {
    return VX_OK;
}

static int handshake_size(const p2p_cmd_header *h, uint64_t *n) {
    const p2p_cmd_handshake *r = (const p2p_cmd_handshake *)h;
    *n = 120 + text_len(r->ip_text, P2P_IP_TEXT_MAX) + text_len(r->tail, P2P_TEXT_WRITE_MAX);
    return VX_OK;
}

// The field order here is the wire order. Any change must be matched in handshake_size, or the
// remain check in p2p_cmd_serialize rejects the command.
static int handshake_write(p2p_cmd_header *h, uint8_t **c, int32_t *n) {
    const p2p_cmd_handshake *r = (const p2p_cmd_handshake *)h;
    W(bytebuf_write_u32(c, n, r->pipe_seq));
    W(bytebuf_write_u8(c, n, 1));
    W(bytebuf_write_lenbytes(c, n, r->gcid, P2P_GCID_LEN));
    W(bytebuf_write_u64(c, n, r->file_size));
    W(bytebuf_write_u8(c, n, 1));
    W(bytebuf_write_lenbytes(c, n, r->peer_id, P2P_PEER_ID_LEN));
    W(bytebuf_write_lenbytes(c, n, (const uint8_t *)r->ip_text,
                             text_len(r->ip_text, P2P_IP_TEXT_MAX)));
    W(bytebuf_write_u32(c, n, r->tcp_port));
    W(address_group_write(c, n, r->public_address, r->p2p_capability));
    W(bytebuf_write_lenbytes(c, n, (const uint8_t *)r->tail,
                             text_len(r->tail, P2P_TEXT_WRITE_MAX)));
    return bytebuf_write_u32(c, n, 0);
}

// Same scheme as handshake_size: 100 fixed bytes plus the lengths of text and user_id.
static int handshake_resp_size(const p2p_cmd_header *h, uint64_t *n) {
    const p2p_cmd_handshake_resp *r = (const p2p_cmd_handshake_resp *)h;
    *n = 100 + text_len(r->text, P2P_TEXT_WRITE_MAX) + text_len(r->user_id, P2P_USER_ID_MAX);
    return VX_OK;
}

static int handshake_resp_write(p2p_cmd_header *h, uint8_t **c, int32_t *n) {
    const p2p_cmd_handshake_resp *r = (const p2p_cmd_handshake_resp *)h;
    W(bytebuf_write_u8(c, n, r->result));
    W(bytebuf_write_lenbytes(c, n, r->peer_id, P2P_PEER_ID_LEN));
    W(address_group_write(c, n, r->public_address, r->p2p_capability));
    W(bytebuf_write_lenbytes(c, n, (const uint8_t *)r->text,
                             text_len(r->text, P2P_TEXT_WRITE_MAX)));
    // Both fields carry the constant request unit, not values taken from the record.
    W(bytebuf_write_u32(c, n, P2P_REQUEST_UNIT));
    W(bytebuf_write_u32(c, n, P2P_REQUEST_UNIT));
    W(bytebuf_write_lenbytes(c, n, (const uint8_t *)r->user_id,
                             text_len(r->user_id, P2P_USER_ID_MAX)));
    W(bytebuf_write_lenbytes(c, n, r->node_id, P2P_NODE_ID_LEN));
    return bytebuf_write_u8(c, n, r->encryption);
}

// Nine bytes, matching INTERESTED's fixed size: a u8 and two u32.
static int interested_write(p2p_cmd_header *h, uint8_t **c, int32_t *n) {
    const p2p_cmd_interested *r = (const p2p_cmd_interested *)h;
    W(bytebuf_write_u8(c, n, r->flag));
    W(bytebuf_write_u32(c, n, r->reserved));
    return bytebuf_write_u32(c, n, r->max_ranges);
}

// The 5 covers percent (u8) and count (u32); each range adds its packed size. The loop stops once
// the sum passes MAX_FRAME, so a huge count is not walked in full, and the frame check in
// p2p_cmd_serialize then refuses it.
static int interested_resp_size(const p2p_cmd_header *h, uint64_t *n) {
    const p2p_cmd_interested_resp *r = (const p2p_cmd_interested_resp *)h;
    if (r->count > 0 && r->ranges == nullptr) {
        return P2P_ERR_WRONG_TYPE;
    }
    *n = 5;
    for (uint32_t i = 0; i < r->count && *n <= MAX_FRAME; i++) {
        *n += p2p_range_packed_size(&r->ranges[i]);
    }
    return VX_OK;
}

static int interested_resp_write(p2p_cmd_header *h, uint8_t **c, int32_t *n) {
    const p2p_cmd_interested_resp *r = (const p2p_cmd_interested_resp *)h;
    W(bytebuf_write_u8(c, n, r->percent));
    W(bytebuf_write_u32(c, n, r->count));
    for (uint32_t i = 0; i < r->count; i++) {
        W(p2p_range_write(c, n, &r->ranges[i]));
    }
    return VX_OK;
}

// REQUEST's fixed 47 bytes are 23 for the named fields plus 24, that is six u32, for reserved.
static int request_write(p2p_cmd_header *h, uint8_t **c, int32_t *n) {
    const p2p_cmd_request *r = (const p2p_cmd_request *)h;
    W(bytebuf_write_u8(c, n, r->flag));
    W(bytebuf_write_u64(c, n, r->offset));
    W(bytebuf_write_u64(c, n, r->length));
    W(bytebuf_write_u32(c, n, r->unit));
    W(bytebuf_write_u8(c, n, r->flag2));
    for (uint32_t v : r->reserved) {
        W(bytebuf_write_u32(c, n, v));
    }
    return bytebuf_write_u8(c, n, r->flag3);
}

// The size of a body of fixed bytes plus len variable ones; a length
// without its bytes is refused.
static int variable_size(uint64_t fixed, const void *bytes, uint32_t len, uint64_t *n) {
    // A nonzero length with a null pointer is refused before anything is written; a zero length
    // may have a null pointer.
    if (len > 0 && bytes == nullptr) {
        return P2P_ERR_WRONG_TYPE;
    }
    *n = fixed + (uint64_t)len;
    return VX_OK;
}

static int data_size(const p2p_cmd_header *h, uint64_t *n) {
    const p2p_cmd_data *r = (const p2p_cmd_data *)h;
    // 13 is flag (1), offset (8) and length (4); the payload follows raw, with no second length.
    return variable_size(13, r->payload, r->length, n);
}

static int data_write(p2p_cmd_header *h, uint8_t **c, int32_t *n) {
    const p2p_cmd_data *r = (const p2p_cmd_data *)h;
    W(bytebuf_write_u8(c, n, r->flag));
    W(bytebuf_write_u64(c, n, r->offset));
    W(bytebuf_write_u32(c, n, r->length));
    return bytebuf_write_bytes(c, n, r->payload, r->length);
}

static int cmd117_size(const p2p_cmd_header *h, uint64_t *n) {
    const p2p_cmd_117_rec *r = (const p2p_cmd_117_rec *)h;
    // 12 is a and b (4 each) plus, by this count, a 4-byte length before the bytes.
    return variable_size(12, r->bytes, r->bytes_len, n);
}

static int cmd117_write(p2p_cmd_header *h, uint8_t **c, int32_t *n) {
    const p2p_cmd_117_rec *r = (const p2p_cmd_117_rec *)h;
    W(bytebuf_write_u32(c, n, r->a));
    W(bytebuf_write_u32(c, n, r->b));
    return bytebuf_write_lenbytes(c, n, r->bytes, r->bytes_len);
}

// Three u32, the 12 bytes of CMD119.
static int cmd119_write(p2p_cmd_header *h, uint8_t **c, int32_t *n) {
    const p2p_cmd_119_rec *r = (const p2p_cmd_119_rec *)h;
    W(bytebuf_write_u32(c, n, r->a));
    W(bytebuf_write_u32(c, n, r->b));
    return bytebuf_write_u32(c, n, r->c);
}

static int monitor_size(const p2p_cmd_header *h, uint64_t *n) {
    const p2p_cmd_monitor *r = (const p2p_cmd_monitor *)h;
    // The 4 is the length in front of the scrambled text.
    return variable_size(4, r->text, r->text_len, n);
}

// The text is scrambled in place for the write and restored after it.
static int monitor_write(p2p_cmd_header *h, uint8_t **c, int32_t *n) {
    // Decoding runs even when the write fails, so the caller's text comes back unchanged. The
    // write's error takes precedence over the decode's.
    p2p_cmd_monitor *r = (p2p_cmd_monitor *)h;
    uint8_t *text = (uint8_t *)r->text;
    W(p2p_monitor_text_encode(text, r->text_len));
    int rc = bytebuf_write_lenbytes(c, n, text, r->text_len);
    int rc2 = p2p_monitor_text_decode(text, r->text_len);
    return rc != VX_OK ? rc : rc2;
}

// A fixed count of 0 paired with a size function marks a variable body.
static const body_codec EMPTY = {0, nullptr, empty_write};
static const body_codec HANDSHAKE = {0, handshake_size, handshake_write};
static const body_codec HANDSHAKE_RESP = {0, handshake_resp_size, handshake_resp_write};
static const body_codec INTERESTED = {9, nullptr, interested_write};
static const body_codec INTERESTED_RESP = {0, interested_resp_size, interested_resp_write};
static const body_codec REQUEST = {47, nullptr, request_write};
static const body_codec DATA = {0, data_size, data_write};
static const body_codec CMD117 = {0, cmd117_size, cmd117_write};
static const body_codec CMD119 = {12, nullptr, cmd119_write};
static const body_codec MONITOR = {0, monitor_size, monitor_write};

// The serializer and written version of a type; NULL for types the node
// never sends.
static const body_codec *codec_of(uint8_t type, uint32_t *version) {
    *version = P2P_VERSION;
    // Every type writes P2P_VERSION except the handshake response and data, which stamp their own
    // versions.
    switch (type) {
        case P2P_CMD_HANDSHAKE:
            return &HANDSHAKE;
        case P2P_CMD_HANDSHAKE_RESP:
            *version = P2P_VERSION_HANDSHAKE_RESP;
            return &HANDSHAKE_RESP;
        case P2P_CMD_INTERESTED:
            return &INTERESTED;
        case P2P_CMD_INTERESTED_RESP:
            return &INTERESTED_RESP;
        case P2P_CMD_REQUEST:
            return &REQUEST;
        case P2P_CMD_DATA:
            *version = P2P_VERSION_DATA;
            return &DATA;
        case P2P_CMD_KEEPALIVE:
        case P2P_CMD_CANCEL:
        case P2P_CMD_CANCEL_RESP:
        case P2P_CMD_CHOKE:
        case P2P_CMD_UNCHOKE:
        case P2P_CMD_ANSWER_116:
            return &EMPTY;
        case P2P_CMD_117:
            return &CMD117;
        case P2P_CMD_119:
            return &CMD119;
        case P2P_CMD_MONITOR_QUERY:
        case P2P_CMD_MONITOR_ANSWER:
            return &MONITOR;
        // Types with no serializer; p2p_cmd_serialize reports them as P2P_ERR_UNKNOWN_TYPE.
        default:
            return nullptr;
    }
}

// Measures, then writes. With a null buffer, only *size and the record's version and length are
// set; otherwise capacity must reach *size. Returns P2P_ERR_WRONG_TYPE when the frame would pass
// MAX_FRAME, or when the write used a different count than it measured.
int p2p_cmd_serialize(p2p_cmd_header *record, uint8_t *buffer, uint32_t capacity, uint32_t *size) {
    if (record == nullptr || size == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t version = 0;
    const body_codec *codec = codec_of(record->type, &version);
    if (codec == nullptr) {
        return P2P_ERR_UNKNOWN_TYPE;
    }
    uint64_t body = codec->fixed;
    if (codec->size != nullptr) {
        W(codec->size(record, &body));
    }
    // Keeps the total within 31 bits, so it fits the int32_t remain below and the u32 length.
    if (body + P2P_CMD_HEADER_SIZE > MAX_FRAME) {
        return P2P_ERR_WRONG_TYPE;
    }
    record->version = version;
    // One more than the body, so the length also counts the type byte written after it: a 128-byte
    // body gives 129.
    record->length = (uint32_t)body + 1;
    *size = (uint32_t)body + P2P_CMD_HEADER_SIZE;
    if (buffer == nullptr) {
        return VX_OK;
    }
    if (capacity < *size) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    uint8_t *cur = buffer;
    // remain starts at the exact size, not the capacity. A body that writes more than it measured
    // fails inside bytebuf, and one that writes less leaves remain above 0.
    int32_t remain = (int32_t)*size;
    W(bytebuf_write_u32(&cur, &remain, record->version));
    W(bytebuf_write_u32(&cur, &remain, record->length));
    W(bytebuf_write_u8(&cur, &remain, record->type));
    W(codec->write(record, &cur, &remain));
    // A size pass that disagrees with the write is a serializer fault.
    return remain == 0 ? (int)VX_OK : (int)P2P_ERR_WRONG_TYPE;
}

// On success the unit owns the buffer and its exact length; on any failure after allocation, the
// buffer goes back through alloc->free.
int p2p_cmd_build(p2p_send_unit *unit, const p2p_allocator *alloc, p2p_cmd_header *record) {
    if (unit == nullptr || record == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // A missing allocator or allocator slot is reported as P2P_ERR_WRONG_TYPE, not as a bad
    // argument.
    if (alloc == nullptr || alloc->alloc == nullptr || alloc->free == nullptr) {
        return P2P_ERR_WRONG_TYPE;
    }
    uint32_t size = 0;
    W(p2p_cmd_serialize(record, nullptr, 0, &size));
    uint8_t *buf = nullptr;
    uint32_t len = size;
    // The allocator may raise len. The second pass checks capacity against that len and sets size
    // to the exact count again.
    W(alloc->alloc(alloc->connection, &buf, &len));
    int rc = p2p_cmd_serialize(record, buf, len, &size);
    if (rc != VX_OK) {
        alloc->free(alloc->connection, buf);
        return rc;
    }
    unit->buffer = buf;
    unit->length = size;
    unit->type = record->type;
    return VX_OK;
}
