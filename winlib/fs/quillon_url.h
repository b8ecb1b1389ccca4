#pragma once

#include <string>
#include <string_view>

namespace kq {

// The product's link scheme: "quillon://" + base64("AA" + URL + "ZZ"). Link
// texts are bytes.

// True when the text is longer than "quillon://" and starts with it (any case).
bool is_quillon_url(std::string_view text);
// "" with last error 20100001 for an empty URL.
std::string quillon_url_encode(std::string_view url);
// The URL, or "" when the text is no link or does not decode.
std::string quillon_url_decode(std::string_view link);

}  // namespace kq
