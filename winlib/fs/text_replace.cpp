/*
 * Byte-wise text helpers with ASCII-only case folding. replace_all scans left to right and appends
 * either the replacement or the current byte. percent_decode_printable turns "%XY" into a byte
 * only when the value is printable.
 */
#include "fs/text_replace.h"

namespace kq {

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The caller must make sure that pattern.size() bytes remain from pos. replace_all checks this
// before it calls.
bool matches_at(std::string_view text, size_t pos, std::string_view pattern, bool ignore_case) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        char a = text[pos + i];
        char b = pattern[i];
        if (ignore_case ? ascii_lower(a) != ascii_lower(b) : a != b) {
            return false;
        }
    }
    return true;
}

// Gives the value of a hex digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement, bool ignore_case) {
    if (pattern.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        // After a match, the scan jumps past the whole pattern, so matches never overlap. For
        // example, "aaa" with pattern "aa" gives one replacement followed by the last "a".
        if (text.size() - pos >= pattern.size() && matches_at(text, pos, pattern, ignore_case)) {
            out.append(replacement);
            pos += pattern.size();
        } else {
            out.push_back(text[pos++]);
        }
    }
    return out;
}

std::string percent_decode_printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size(); ++pos) {
        // A "%" needs two more bytes after it. A "%" near the end is copied as it is.
        if (text[pos] == '%' && text.size() - pos >= 3) {
            int high = hex_value(text[pos + 1]);
            int low = hex_value(text[pos + 2]);
            // value is only used when both digits are valid. "%41" gives 4*16+1 = 65 ('A'), while
            // "%0A" gives 10, which is kept as the three bytes.
            int value = high * 16 + low;
            if (high >= 0 && low >= 0 && value >= 32 && value <= 126) {
                out.push_back(static_cast<char>(value));
                pos += 2;
                continue;
            }
        }
        out.push_back(text[pos]);
    }
    return out;
}

}  // namespace kq
