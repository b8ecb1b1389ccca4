#pragma once

#include <string>
#include <string_view>

namespace kq {

// UTF-8 <-> UTF-16 with lengths in bytes and UTF-16 units. Invalid UTF-8
// (one U+FFFD per maximal bad subsequence) and lone surrogates become
// U+FFFD; a conversion never fails.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Second entry points: the same conversions into a caller's string.
void utf8_to_utf16(std::string_view text, std::u16string &out);
void utf16_to_utf8(std::u16string_view text, std::string &out);

// The UTF-8 bytes (1 to 4, their count returned) of the character at
// text[*i], which is advanced past it (a surrogate pair is one character, a
// lone surrogate U+FFFD). For writers that must not hold a std::string.
size_t next_utf8(std::u16string_view text, size_t *i, char out[4]);

// Assigns n units of text to out; a null text or n = 0 gives "".
void assign_wide(std::u16string &out, const char16_t *text, size_t n);

// A copy with ASCII a-z upper-cased; every other unit unchanged.
std::u16string to_upper(std::u16string_view text);

}  // namespace kq
