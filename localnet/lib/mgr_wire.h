// The manager protocol as the operator's servers see it: frames, tagged
// fields, AES-128-ECB with PKCS#7 and the MD5 checksum, over OpenSSL.
// Written apart from the node's codec so that a shared mistake shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace localnet::mgr {

using Bytes = std::vector<uint8_t>;

// One tagged field; raw holds the value bytes and its size is the size word.
struct Field {
    uint32_t tag = 0;
    Bytes raw;
};

struct Message {
    uint32_t id = 0;
    bool encrypted = false;
    std::vector<Field> fields;

    // The last field with this tag (a repeated tag replaces the earlier).
    const Field *find(uint32_t tag) const;
    std::vector<uint32_t> tags() const;
};

// Field builders.
Field u8(uint32_t tag, uint8_t v);
Field u16(uint32_t tag, uint16_t v);
Field u32(uint32_t tag, uint32_t v);
Field u64(uint32_t tag, uint64_t v);
Field str(uint32_t tag, const std::string &s);  // size length + 1, with its 0
Field null_str(uint32_t tag);                   // size 0
Field bytes(uint32_t tag, const Bytes &b);
Field record(uint32_t tag, const std::vector<Field> &fields);
Field array(uint32_t tag, const std::vector<Bytes> &elements);

// Element encodings for array().
Bytes u64_value(uint64_t v);
Bytes str_value(const std::string &s);
Bytes record_value(const std::vector<Field> &fields);

// Field readers; nullopt when the size does not fit the type.
std::optional<uint64_t> as_uint(const Field &f);    // 1, 2, 4 or 8 bytes big-endian
std::optional<std::string> as_str(const Field &f);  // without the 0; nullopt for size 0
std::optional<std::vector<Field>> as_record(const Field &f);
std::optional<std::vector<Bytes>> as_array(const Field &f);
std::optional<std::vector<Field>> parse_fields(const uint8_t *p, size_t n);

void put_varint(Bytes &out, uint32_t v);
Bytes encode_fields(const std::vector<Field> &fields);
Bytes encode_body(uint32_t id, const std::vector<Field> &fields);
std::optional<Message> decode_body(const uint8_t *p, size_t n);

// Cipher pieces.
Bytes key_of(uint64_t login_key);  // LE64 and 8 zero bytes
Bytes encrypt(uint64_t login_key, const Bytes &plain);
std::optional<Bytes> decrypt(uint64_t login_key, const uint8_t *p, size_t n);
uint16_t checksum(const uint8_t *p, size_t n);

Bytes frame_plain(uint32_t id, const std::vector<Field> &fields);
Bytes frame_encrypted(uint32_t id, const std::vector<Field> &fields, uint64_t login_key);
Bytes frame_of_body(const Bytes &body, uint16_t checksum);

enum { HEADER_SIZE = 12, MAX_BODY = 16 * 1024 * 1024 };

// Body length from a header; nullopt for a bad magic or an oversize body.
std::optional<uint32_t> header_body_length(const uint8_t *header);

// A whole frame: plain when its checksum is 0, else encrypted under the key
// (which must then verify and decrypt).
std::optional<Message> decode_frame(const Bytes &frame, uint64_t login_key);

std::string hex(const uint8_t *p, size_t n);
std::string describe(const Message &m);  // one line for records and logs

}  // namespace localnet::mgr
