// Wire format of the reliable UDP packets: little-endian, every packet opens
// with u32 version and u8 type.
//
// The decoder checks every length against the bytes that remain and refuses
// (-1) anything malformed; it never reads outside [buf, buf + len).
#pragma once
#include <cstdint>

enum {
    UDT_VERSION = 59,
    UDT_MIN_VERSION = 50,  // the transport drops anything older
    UDT_TYPE_CONTROL = 6,
    UDT_TYPE_CLOSE = 7,
    UDT_TYPE_KEEPALIVE = 8,
    UDT_TYPE_ACK = 17,
    UDT_TYPE_DATA = 18,
    UDT_CONTROL_REQUEST = 0,
    UDT_CONTROL_ANSWER = 1,
    UDT_DATA_HEADER = 33,
    UDT_CONTROL_SIZE = 33,
    UDT_ACK_HEADER = 37,
    UDT_SHORT_SIZE = 13,  // keep-alive and close
    UDT_MAX_PAYLOAD = 1407,
    UDT_PACKET_BUFFER = UDT_DATA_HEADER + UDT_MAX_PAYLOAD,  // 1440
    UDT_ACK_MAX_BITS = 800,
    UDT_ACK_MAX_SIZE = UDT_ACK_HEADER + UDT_ACK_MAX_BITS / 8,
};

// One decoded packet. Which fields are set depends on the type.
typedef struct udt_wire {
    uint32_t version;
    uint8_t type;
    uint16_t sender_id;
    uint16_t receiver_id;
    uint32_t sender_hash;
    uint32_t kind;           // control: request or answer
    uint32_t seq;            // data: first payload byte; control: initial sequence
    uint32_t ack;            // next byte the sender expects
    uint32_t window;         // sender's free receive window
    uint32_t length;         // data: payload bytes
    uint32_t packet_no;      // data
    uint32_t next_seq;       // ack: sender's next send sequence
    uint32_t highest_seq;    // ack: highest data sequence received
    uint32_t bitmap_base;    // ack: packet number of bit 0
    uint32_t bit_count;      // ack
    const uint8_t *payload;  // data: length bytes
    const uint8_t *bitmap;   // ack: (bit_count + 7) / 8 bytes, most significant bit first
} udt_wire;

// Decodes one datagram. 0, or -1 for a short or malformed packet: a size
// that does not fit the type, a payload above 1407 bytes or not equal to the
// bytes that follow, an empty payload, a control kind other than request or
// answer, a bitmap whose byte count is not (n + 7) / 8 or a type that is not
// one of the five.
int udt_wire_decode(const uint8_t *buf, uint32_t len, udt_wire *out);

// Encoders write into out (capacity cap) and give the size in *out_len;
// 1424 when it does not fit. Data writes only the 33-byte header: the
// payload already follows it in the same buffer.
int udt_wire_encode_data(const udt_wire *w, uint8_t *out, uint32_t cap, uint32_t *out_len);
int udt_wire_encode_control(const udt_wire *w, uint8_t *out, uint32_t cap, uint32_t *out_len);
// Also copies (bit_count + 7) / 8 bytes from w->bitmap.
int udt_wire_encode_ack(const udt_wire *w, uint8_t *out, uint32_t cap, uint32_t *out_len);
// Keep-alive or close, by w->type.
int udt_wire_encode_short(const udt_wire *w, uint8_t *out, uint32_t cap, uint32_t *out_len);
