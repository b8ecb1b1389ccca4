#pragma once

#include <cstdint>
#include <string_view>

namespace kq::win32::net {

// Plain decimal digits, no sign or blanks, at most max; false otherwise
// (overflow included).
bool parse_decimal(std::string_view text, uint64_t max, uint64_t *out);

}  // namespace kq::win32::net
