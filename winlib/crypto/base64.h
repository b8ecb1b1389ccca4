#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kq {

inline constexpr int base64_err_buffer_too_small = -16;
inline constexpr int base64_err_invalid_character = -18;

// Encodes without line breaks and puts a NUL after the text. -16 when out is
// too small, with *out_len set to the space needed (NUL included), or when
// the input is null or empty.
int base64_encode(uint8_t *out, size_t *out_len, const uint8_t *src, size_t src_len);

// Decodes, skipping "\r\n" and "\n". -18 for any other foreign byte, an
// alphabet byte after "=", a third "=", a final group of one character, or
// a null or empty input; -16 when out is smaller than the need reported in
// *out_len. On success *out_len is the number of bytes written. A final
// group of two or three characters decodes as if it were padded.
int base64_decode(uint8_t *out, size_t *out_len, const uint8_t *src, size_t src_len);

bool is_base64_char(int c);

// String forms: false for an empty or invalid input.
bool base64_encode(std::string_view bytes, std::string &text);
bool base64_decode(std::string_view text, std::string &bytes);

}  // namespace kq
