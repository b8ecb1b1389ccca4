// Peer commands: a 9-byte frame (u32 version, u32 length of the type byte
// and body, u8 type) and the body, all little-endian.
//
// Serializers write the records the node sends; decoders read what peers
// send, checking every length against the bytes that remain. Every decoder
// takes the whole command (frame and body); the body is the length field's
// bytes after the type, which must all be present.
#pragma once

#include <cstdint>

#include "p2p_common/p2p_allocator.h"
#include "p2p_common/p2p_errors.h"
#include "p2p_common/p2p_pipe_peer.h"

enum {
    P2P_CMD_HEADER_SIZE = 9,
    P2P_GCID_LEN = 20,
    P2P_IP_TEXT_MAX = 23,  // written and accepted
    P2P_TEXT_DECODE_MAX = 256,
    P2P_TEXT_WRITE_MAX = 255,
    P2P_USER_ID_MAX = 32,
    P2P_NODE_ID_LEN = 12,
    P2P_KEY_BYTES_MAX = 32,
    P2P_CAPABILITY = 105,
    P2P_REQUEST_UNIT = 16384,
};

// Versions the node writes.
enum {
    P2P_VERSION = 62,
    P2P_VERSION_HANDSHAKE_RESP = 69,
    P2P_VERSION_DATA = 54,
};

typedef enum p2p_cmd_type {
    P2P_CMD_HANDSHAKE = 100,
    P2P_CMD_HANDSHAKE_RESP = 101,
    P2P_CMD_INTERESTED = 102,
    P2P_CMD_INTERESTED_RESP = 103,
    P2P_CMD_KEEPALIVE = 105,
    P2P_CMD_REQUEST = 106,
    P2P_CMD_DATA = 107,
    P2P_CMD_CANCEL = 108,
    P2P_CMD_CANCEL_RESP = 109,
    P2P_CMD_END_PIPE = 112,  // received only
    P2P_CMD_CHOKE = 113,
    P2P_CMD_UNCHOKE = 114,
    P2P_CMD_QUERY_115 = 115,  // received only, answered with 116
    P2P_CMD_ANSWER_116 = 116,
    P2P_CMD_117 = 117,
    P2P_CMD_119 = 119,
    P2P_CMD_MONITOR_QUERY = 130,
    P2P_CMD_MONITOR_ANSWER = 131,
} p2p_cmd_type;

typedef struct p2p_cmd_header {
    uint32_t version;
    uint32_t length;  // type byte plus body
    uint8_t type;
} p2p_cmd_header;

typedef struct p2p_cmd_handshake {
    p2p_cmd_header hdr;
    uint32_t pipe_seq;
    uint8_t gcid[P2P_GCID_LEN];
    uint64_t file_size;
    uint8_t peer_id[P2P_PEER_ID_LEN];
    char ip_text[P2P_IP_TEXT_MAX + 1];
    uint32_t tcp_port;
    uint8_t public_address;
    uint32_t p2p_capability;
    uint32_t tail_len;
    char tail[P2P_TEXT_DECODE_MAX + 1];
    // Decoded only, from newer senders.
    uint64_t p2p_id;
    uint32_t peer_capability;
    uint32_t is_namenat;  // bit 2 of peer_capability
    uint32_t has_key;     // the >= 69 group was present
    uint64_t key_param;
    uint8_t encryption;
    uint32_t key_len;
    uint8_t key[P2P_KEY_BYTES_MAX];
} p2p_cmd_handshake;

typedef struct p2p_cmd_handshake_resp {
    p2p_cmd_header hdr;
    uint8_t result;
    uint8_t peer_id[P2P_PEER_ID_LEN];
    uint8_t public_address;
    uint32_t p2p_capability;
    uint32_t text_len;
    char text[P2P_TEXT_DECODE_MAX + 1];
    uint32_t user_id_len;
    char user_id[P2P_USER_ID_MAX + 1];
    uint8_t node_id[P2P_NODE_ID_LEN];
    uint8_t encryption;
} p2p_cmd_handshake_resp;

typedef struct p2p_cmd_interested {
    p2p_cmd_header hdr;
    uint8_t flag;
    uint32_t reserved;
    uint32_t max_ranges;  // 0xFFFFFFFF: all
} p2p_cmd_interested;

typedef struct p2p_range {
    uint64_t offset;
    uint64_t length;
} p2p_range;

typedef struct p2p_cmd_interested_resp {
    p2p_cmd_header hdr;
    uint8_t percent;
    uint32_t count;
    p2p_range *ranges;  // heap array owned by the record (p2p_cmd_release)
} p2p_cmd_interested_resp;

typedef struct p2p_cmd_request {
    p2p_cmd_header hdr;
    uint8_t flag;
    uint64_t offset;
    uint64_t length;
    uint32_t unit;
    uint8_t flag2;
    uint32_t reserved[6];
    uint8_t flag3;
} p2p_cmd_request;

typedef struct p2p_cmd_data {
    p2p_cmd_header hdr;
    uint8_t flag;
    uint64_t offset;
    uint32_t length;
    const uint8_t *payload;  // not owned: the caller's bytes, or the decoded buffer's
} p2p_cmd_data;

typedef struct p2p_cmd_117_rec {
    p2p_cmd_header hdr;
    uint32_t a;
    uint32_t b;
    uint32_t bytes_len;
    const uint8_t *bytes;  // not owned
} p2p_cmd_117_rec;

typedef struct p2p_cmd_119_rec {
    p2p_cmd_header hdr;
    uint32_t a;
    uint32_t b;
    uint32_t c;
} p2p_cmd_119_rec;

typedef struct p2p_cmd_monitor {
    p2p_cmd_header hdr;
    uint32_t text_len;
    char *text;      // plain text; scrambled only on the wire
    uint32_t owned;  // decoded: the record owns text (p2p_cmd_release)
} p2p_cmd_monitor;

// A built command on its way to a pipe's send queue.
typedef struct p2p_send_unit {
    uint8_t *buffer;  // from the pipe's allocator
    uint32_t length;
    uint8_t type;
} p2p_send_unit;

// Computes the length field, stores version and length into the record and
// the whole size into *size; writes when buffer is not NULL. 1424 when
// capacity is below the size, 2058 for a type without serializer, 11277 when
// the record does not suit its type's serializer.
int p2p_cmd_serialize(p2p_cmd_header *record, uint8_t *buffer, uint32_t capacity, uint32_t *size);
// Sizes, allocates through the allocator and writes. 11277 without allocator
// or slots. On failure nothing stays allocated.
int p2p_cmd_build(p2p_send_unit *unit, const p2p_allocator *alloc, p2p_cmd_header *record);
// Frees what a decoded record owns; the record may be released twice.
int p2p_cmd_release(p2p_cmd_header *record);

// hdr->type on entry: the type expected, or 0 for any. 11276 for fewer than
// 9 bytes, a length of 0 or another type than expected.
int p2p_cmd_decode_header(const uint8_t *buf, uint32_t len, p2p_cmd_header *hdr);
int p2p_cmd_decode_handshake(const uint8_t *buf, uint32_t len, p2p_cmd_handshake *rec);
int p2p_cmd_decode_handshake_resp(const uint8_t *buf, uint32_t len, p2p_cmd_handshake_resp *rec);
int p2p_cmd_decode_interested(const uint8_t *buf, uint32_t len, p2p_cmd_interested *rec);
int p2p_cmd_decode_interested_resp(const uint8_t *buf, uint32_t len, p2p_cmd_interested_resp *rec);
int p2p_cmd_decode_request(const uint8_t *buf, uint32_t len, p2p_cmd_request *rec);
int p2p_cmd_decode_data(const uint8_t *buf, uint32_t len, p2p_cmd_data *rec);
int p2p_cmd_decode_monitor(const uint8_t *buf, uint32_t len, p2p_cmd_monitor *rec);
