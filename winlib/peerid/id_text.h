#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kq {

// Three base-36 characters of a mod 46655, least significant first.
std::string peerid_base36_text(uint32_t a);

// The hash a machine serial gives: the base-36 text of its folded value + 1.
std::string peerid_serial_hash(std::string_view serial);

// The id's last character for n: the alphabet's character at n's bit length.
char peerid_final_char(uint32_t n);

// What the store may hold: "mac" as 12 of 0-9A-F, "hash" and "rand" as 3 of
// 0-9A-Z. Anything else counts as absent.
bool is_valid_mac_text(std::string_view text);
bool is_valid_hash_text(std::string_view text);

}  // namespace kq
