// The key server's wire format, written on its own for localnet (both the
// server's side and a client's, which the downloader uses): a 16-byte header
// (u8 1, u8 0, u16 0, u32 total length, u32 sequence, u32 CRC-32 of the whole
// message with this field 0), then a body whose byte i is XORed with header
// byte i mod 8. Little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace localnet::keys {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kDefaultPort = 12345;
constexpr uint32_t kMaxTotal = 1024 * 1024;

struct Key {
    uint64_t offset = 0;
    uint64_t length = 0;
    Bytes key;  // 1..32 bytes in a good answer
};

struct Request {
    uint32_t seq = 0;
    uint64_t key_param = 0;
    uint64_t file_size = 0;
    Bytes gcid;  // 20 bytes
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// The keys the server hands out for a content: uneven ranges covering
// [0, size), lengths 1..32, all a function of the arguments.
std::vector<Key> generate(uint64_t seed, const Bytes &gcid, uint64_t size);

// XORs body bytes with header bytes 0..7.
void xor_body(const uint8_t *header, uint8_t *body, size_t n);
uint32_t crc_of(const Bytes &message);  // CRC-32 with bytes 12..15 taken as 0

// Server side. Parses a whole request; nullopt with *error on any fault.
std::optional<Request> parse_request(const Bytes &message, std::string *error);
// An answer's body (not scrambled) for keys, with count as written.
Bytes answer_body(const Bytes &gcid, const std::vector<Key> &keys, uint32_t count);
// Header plus scrambled body, the total and CRC filled in (total_override
// replaces the total field when set).
Bytes seal(uint32_t seq, Bytes body, std::optional<uint32_t> total_override = std::nullopt);

// Client side.
Bytes build_request(uint32_t seq, uint64_t key_param, uint64_t file_size, const Bytes &gcid,
                    const std::vector<std::pair<uint64_t, uint64_t>> &ranges);
// Decodes an unscrambled answer body; nullopt when malformed or empty.
std::optional<std::vector<Key>> parse_answer_body(const Bytes &body);

// Undoes (or applies) the keys over a payload at offset: each byte takes the
// key whose range has the greatest offset at or below it (the first named of
// equal offsets), the key index counting from 0 at the payload's first byte
// in that range. False when a byte has no key.
bool apply(const std::vector<Key> &keys, uint8_t *payload, uint64_t offset, size_t n);

// Fetches keys from a key server at 127.0.0.1:port; nullopt with *error.
std::optional<std::vector<Key>> fetch(uint16_t port, uint64_t key_param, uint64_t file_size,
                                      const Bytes &gcid, std::string *error);

}  // namespace localnet::keys
