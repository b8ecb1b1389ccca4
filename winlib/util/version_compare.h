#pragma once

#include <cstdint>
#include <string_view>

namespace kq {

// Compares two "a.b.c.d" versions: four numbers of at most five digits and
// at most 65535, blanks allowed before each, any one character between
// them, anything after the fourth ignored. result is -1, 0 or 1. False when
// a text does not read so; false with last error 20100001 for an empty text.
bool compare_version(std::u16string_view first, std::u16string_view second, int8_t &result);

}  // namespace kq
