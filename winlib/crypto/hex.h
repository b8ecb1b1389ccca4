#pragma once

#include <string>
#include <string_view>

namespace kq {

// Two upper-case hex digits per byte.
std::string hex_encode(std::string_view bytes);

// One byte per pair of hex digits of either case; an odd length or another
// character gives "".
std::string hex_decode(std::string_view text);

// The value of one hex digit of either case, or -1.
int hex_digit_value(char c);

}  // namespace kq
