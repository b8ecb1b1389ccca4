#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kq {

// Reads a disk serial that devices give either as hex digits of its bytes
// or as plain text; with swap, characters are exchanged in pairs (an odd
// last one drops out). Blanks around the result are removed.
std::string decode_serial_text(std::string_view text, bool swap);

}  // namespace kq
