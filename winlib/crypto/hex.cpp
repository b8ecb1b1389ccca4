/*
 * Converts between bytes and hex text: hex_encode writes each byte as its high then low nibble
 * from an upper-case digit table, and hex_decode reads digit pairs through hex_digit_value, which
 * url_decode also uses for its escapes.
 */
#include "crypto/hex.h"

namespace kq {

namespace {
constexpr char upper_digits[] = "0123456789ABCDEF";
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // b is an unsigned char, so b >> 4 is 0..15; 0x3C gives '3' then 'C'.
        out.push_back(upper_digits[b >> 4]);
        out.push_back(upper_digits[b & 15]);
    }
    return out;
}

std::string hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return {};
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit_value(text[i]);
        int lo = hex_digit_value(text[i + 1]);
        // One bad digit drops all output so far.
        if (hi < 0 || lo < 0) {
            return {};
        }
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

}  // namespace kq
