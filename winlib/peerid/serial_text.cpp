#include "peerid/serial_text.h"

#include <utility>

#include "crypto/hex.h"

namespace kq {

namespace {

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_printable(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

// The hex reading: two digits per byte, blanks read as "0". False when a
// character is no hex digit or a byte is neither 0 nor printable.
bool read_hex(std::string_view text, std::string &out) {
    unsigned byte = 0;
    int digits = 0;
    for (char c : text) {
        int v = is_blank(c) ? 0 : hex_digit_value(c);
        if (v < 0) {
            return false;
        }
        byte = byte << 4 | unsigned(v);
        if (++digits == 2) {
            if (byte != 0 && !is_printable(static_cast<unsigned char>(byte))) {
                return false;
            }
            out.push_back(char(byte));
            byte = 0;
            digits = 0;
        }
    }
    return true;
}

}  // namespace

std::string decode_serial_text(std::string_view text, bool swap) {
    text = text.substr(0, text.find('\0'));
    std::string out;
    if (!read_hex(text, out)) {
        out.assign(text);
        for (char c : out) {
            if (!is_printable(static_cast<unsigned char>(c))) {
                return {};
            }
        }
    }
    // A zero byte read from hex ends the text.
    out.resize(out.find('\0') == out.npos ? out.size() : out.find('\0'));
    if (swap) {
        for (size_t i = 0; i + 1 < out.size(); i += 2) {
            std::swap(out[i], out[i + 1]);
        }
        if (out.size() % 2 != 0) {
            out.pop_back();
        }
    }
    size_t first = 0, last = out.size();
    while (first < last && is_blank(out[first])) {
        ++first;
    }
    while (last > first && is_blank(out[last - 1])) {
        --last;
    }
    return out.substr(first, last - first);
}

}  // namespace kq
