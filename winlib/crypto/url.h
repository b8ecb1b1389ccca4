#pragma once

#include <string>
#include <string_view>

namespace kq {

inline constexpr std::string_view url_default_keep = "-_.!~*'()";

// Percent-encodes every byte that is not an ASCII letter or digit and not in
// keep, as "%XX" with upper-case digits.
std::string url_encode(std::string_view text, std::string_view keep = url_default_keep);

// Turns each "%XX" back into its byte; a malformed escape gives "".
std::string url_decode(std::string_view text);

}  // namespace kq
