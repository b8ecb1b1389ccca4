// Table-driven tagged-field codec of the manager's messages.
//
// A record is described by its fields, each (tag, type, offset, element
// descriptor). Encoding writes the fields in table order; decoding accepts
// them in any order, skips unknown tags by their size, lets a repeated tag
// replace the earlier value, and leaves a missing field at zero. Strings and
// byte strings a decode creates are owned by the record and released by
// mgr_record_free.
#pragma once

#include <cstdint>

#include "zeph_mgr/mgr_buffer.h"
#include "zeph_mgr/mgr_reader.h"

enum mgr_type : uint8_t {
    MGR_T_U8 = 1,
    MGR_T_U16,
    MGR_T_U32,
    MGR_T_U64,
    MGR_T_IPV4,        // u32 held in network byte order (see mgr_ipv4_to_wire)
    MGR_T_STRING,      // char *, NULL when absent
    MGR_T_BYTES,       // mgr_bytes
    MGR_T_FIXED,       // u8[width] from bytes: at most width copied, rest zero
    MGR_T_FIXED_TEXT,  // u8[width] from a string: at most width characters, rest zero
    MGR_T_RECORD,      // an inline record
    MGR_T_ARRAY,       // mgr_array of elements
};

// A field so marked must be present in an array element, or the element is
// dropped (a peer without an id is no peer).
enum { MGR_F_REQUIRED = 1 };
// A FIXED field so marked also stores the length it was sent with, as a u32
// right after its bytes (a 16-byte id is not a 20-byte one).
enum { MGR_F_KEEP_LEN = 2 };

typedef struct mgr_bytes {
    uint8_t *data;
    uint32_t len;
} mgr_bytes;

typedef struct mgr_array {
    void *items;
    uint32_t count;
    uint32_t capacity;
} mgr_array;

typedef struct mgr_elem_desc mgr_elem_desc;

typedef struct mgr_field_desc {
    uint32_t tag;
    uint8_t type;
    uint8_t flags;
    uint32_t offset;
    // FIXED and FIXED_TEXT: the width; RECORD: the record; ARRAY: the element.
    const mgr_elem_desc *elem;
} mgr_field_desc;

struct mgr_elem_desc {
    uint8_t type;
    uint32_t size;  // bytes in memory: record size, fixed width or element slot
    const mgr_field_desc *fields;
    uint32_t field_count;
};

// Writes the record's fields (tag, size, value) in table order.
int mgr_record_encode(mgr_buffer *b, const mgr_elem_desc *desc, const void *rec);
// Reads fields until the reader is exhausted. On failure the record is freed
// and -1 returned.
int mgr_record_decode(mgr_reader *r, const mgr_elem_desc *desc, void *rec);
// Releases what the record owns and zeroes its fields; repeatable.
int mgr_record_free(const mgr_elem_desc *desc, void *rec);

// The node holds IPv4 addresses as a u32 in network byte order; the wire
// carries that word's memory bytes read as a little-endian value, so
// 127.0.0.1 goes out as 01 00 00 7F. No other code converts.
int mgr_ipv4_to_wire(uint32_t held, uint32_t *wire);
int mgr_ipv4_from_wire(uint32_t wire, uint32_t *held);
