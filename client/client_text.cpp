/*
 * Byte-level text helpers for the scripting object: a restricted UTF-8 decoder for data paths, a
 * digit test, the DesRun position-keyed byte shift, backslash doubling, a double-to-int32 clamp, a
 * bounded copy and JSON string escaping. They keep no state; each writes into caller buffers,
 * rewrites bytes in place or returns a std::string. Every bounded writer leaves a terminator
 * whenever its capacity is nonzero.
 */
#include "client_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace client {

namespace {

bool continuation(unsigned char byte) {
    // Continuation bytes have the form 10xxxxxx.
    return (byte & 0xC0) == 0x80;
}

// The length of the sequence at text[i] and its code point; 0 when invalid or
// longer than three bytes.
size_t decode_one(const unsigned char *text, size_t n, size_t i, uint32_t *code) {
    unsigned char lead = text[i];
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    // Leads 0x80..0xC1 fall through to 0, since they are continuation bytes or would start
    // overlong two-byte forms. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with length 2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        // i + 1 >= n catches a sequence cut short by the end of the text.
        if (i + 1 >= n || !continuation(text[i + 1])) {
            return 0;
        }
        *code = ((lead & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (i + 2 >= n || !continuation(text[i + 1]) || !continuation(text[i + 2])) {
            return 0;
        }
        uint32_t c = ((lead & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
        // Three-byte values below 0x800 are overlong forms and D800..DFFF are surrogates; both are
        // refused.
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) {
            return 0;
        }
        *code = c;
        return 3;
    }
    // Leads 0xF0 and above, the four-byte forms, are refused.
    return 0;
}

}  // namespace

bool decode_path_utf8(const char *text, size_t n, char16_t *out, size_t cap) {
    if (cap == 0) {
        return false;
    }
    // An empty text (n 0) returns true with this empty output.
    out[0] = u'\0';
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t count = 0;
    for (size_t i = 0; i < n;) {
        uint32_t code = 0;
        size_t used = decode_one(bytes, n, i, &code);
        // count + 1 >= cap keeps a unit for the terminator; with cap 260, the 255-character
        // kPathChars limit is reached first.
        if (used == 0 || code == 0 || count >= kPathChars || count + 1 >= cap) {
            // A failed decode leaves an empty output rather than a partial path.
            out[0] = u'\0';
            return false;
        }
        out[count++] = static_cast<char16_t>(code);
        i += used;
    }
    out[count] = u'\0';
    return true;
}

bool is_number_text(const char *text, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // Whether char is signed or unsigned, bytes 0x80 and above fall outside '0'..'9' and fail.
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

const int32_t kDesRunKey[7] = {3, 7, 1, 9, 4, 6, 2};

void des_run(unsigned char *text, size_t n, int32_t mode) {
    // Stops at the first NUL, so n is only an upper bound.
    for (size_t i = 0; i < n && text[i] != 0; i++) {
        int32_t key = kDesRunKey[i % 7];
        if (mode == 1) {
            int32_t b = text[i] + key;
            // Example: 'z' (122) at index 0 with key 3 gives 125, which is not below 122, so it
            // becomes 125 % 122 + 32 = 35.
            text[i] = static_cast<unsigned char>(b < 122 ? b : b % 122 + 32);
        } else {
            int32_t d = static_cast<unsigned char>(text[i] - key);
            // Reversing that example: 35 - 3 = 32, which is at most 32, so it becomes 122 again;
            // 'D' (68) at index 0 gives 65, 'A'.
            text[i] = static_cast<unsigned char>(d <= 32 ? d + 90 : d);
        }
    }
}

size_t double_backslashes(const char *text, size_t n, char *out, size_t cap) {
    if (cap == 0) {
        return 0;
    }
    size_t w = 0;
    for (size_t i = 0; i < n && text[i] != '\0'; i++) {
        size_t need = text[i] == '\\' ? 2 : 1;
        // cap - 1 reserves the NUL, and a backslash needs room for both bytes. With cap 4, "a\b"
        // gives 'a', '\', '\', then 'b' does not fit: 3 is returned.
        if (w + need > cap - 1) {
            break;
        }
        out[w++] = text[i];
        if (need == 2) {
            out[w++] = '\\';
        }
    }
    out[w] = '\0';
    return w;
}

int32_t clamp_to_i32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 3e9 gives INT32_MAX. Values in range truncate, so -2.7 gives -2.
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

void copy_cut(char *out, size_t cap, const char *text, size_t n) {
    if (cap == 0) {
        return;
    }
    // With cap 1 nothing is copied and only the NUL is written.
    size_t count = n < cap - 1 ? n : cap - 1;
    if (count > 0) {
        std::memcpy(out, text, count);
    }
    out[count] = '\0';
}

std::string json_escape(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace client
