/*
 * Percent-encodes and decodes byte strings. url_encode keeps ASCII letters, digits and the bytes
 * in keep, and writes every other byte as '%' plus two upper-case hex digits through hex_encode.
 * url_decode turns each escape back with hex_digit_value.
 */
#include "crypto/url.h"

#include "crypto/hex.h"

namespace kq {

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string url_encode(std::string_view text, std::string_view keep) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (is_ascii_alnum(static_cast<unsigned char>(c)) || keep.find(c) != keep.npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out += hex_encode(std::string_view(&c, 1));
        }
    }
    return out;
}

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Fewer than three characters from i means '%' lacks two digits. In "a%4" at i = 1 only 2
        // remain, so the whole result is dropped.
        if (text.size() - i < 3) {
            return {};
        }
        int hi = hex_digit_value(text[i + 1]);
        int lo = hex_digit_value(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return {};
        }
        out.push_back(static_cast<char>(hi << 4 | lo));
        // Skips the two digits; the loop's ++i then moves past the escape.
        i += 2;
    }
    return out;
}

}  // namespace kq
