/*
 * Encodes and decodes standard base64 with a two-step sizing contract: when out is too small, a
 * call returns base64_err_buffer_too_small with the needed size in *out_len, and the string forms
 * retry once with that size. The decoder validates the whole input before writing, steps over "\n"
 * and "\r\n" line breaks, and accepts at most two "=" and only at the end.
 */
#include "crypto/base64.h"

namespace kq {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(uint8_t c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Line breaks the decoder steps over: "\r\n" (two bytes) or "\n".
size_t line_break_at(const uint8_t *src, size_t i, size_t len) {
    if (src[i] == '\n') {
        return 1;
    }
    if (src[i] == '\r' && len - i >= 2 && src[i + 1] == '\n') {
        return 2;
    }
    return 0;
}

// Runs a string form once more when the first try reported a larger need.
template <typename Op>
bool run_sized(std::string_view in, std::string &out, size_t first_size, Op op) {
    if (in.empty()) {
        return false;
    }
    const uint8_t *src = reinterpret_cast<const uint8_t *>(in.data());
    std::string buffer(first_size, '\0');
    size_t len = buffer.size();
    int rc = op(reinterpret_cast<uint8_t *>(buffer.data()), &len, src, in.size());
    // Retries only when the reported need is larger; any other failure ends the call.
    if (rc == base64_err_buffer_too_small && len > buffer.size()) {
        buffer.assign(len, '\0');
        rc = op(reinterpret_cast<uint8_t *>(buffer.data()), &len, src, in.size());
    }
    if (rc != 0) {
        return false;
    }
    buffer.resize(len);
    out = std::move(buffer);
    return true;
}

}  // namespace

bool is_base64_char(int c) {
    // The range check keeps value_of to byte values, so negative and larger ints are not base64
    // characters.
    return c >= 0 && c < 256 && value_of(static_cast<uint8_t>(c)) >= 0;
}

int base64_encode(uint8_t *out, size_t *out_len, const uint8_t *src, size_t src_len) {
    if (out_len == nullptr) {
        return base64_err_buffer_too_small;
    }
    if (src == nullptr || src_len == 0) {
        *out_len = 0;
        return base64_err_buffer_too_small;
    }
    // Keeps text_len + 1 from overflowing size_t.
    if (src_len > (SIZE_MAX - 1) / 4 * 3 - 2) {
        *out_len = SIZE_MAX;
        return base64_err_buffer_too_small;
    }
    // For src_len = 5: (5 + 2) / 3 * 4 = 8 characters, so 9 bytes are required with the
    // terminating zero, yet *out_len returns 8.
    size_t text_len = (src_len + 2) / 3 * 4;
    if (out == nullptr || *out_len < text_len + 1) {
        *out_len = text_len + 1;
        return base64_err_buffer_too_small;
    }
    uint8_t *p = out;
    size_t i = 0;
    for (; i + 3 <= src_len; i += 3) {
        uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = alphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three and "="; for "M" (0x4D), v
    // >> 18 = 19 gives 'T' and (v >> 12) & 63 = 16 gives 'Q', so "TQ==".
    if (i < src_len) {
        uint32_t v = uint32_t(src[i]) << 16;
        if (i + 1 < src_len) {
            v |= uint32_t(src[i + 1]) << 8;
        }
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = i + 1 < src_len ? alphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = 0;
    *out_len = text_len;
    return 0;
}

int base64_decode(uint8_t *out, size_t *out_len, const uint8_t *src, size_t src_len) {
    if (out_len == nullptr || src == nullptr || src_len == 0) {
        return base64_err_invalid_character;
    }
    // Validate everything before writing anything.
    size_t symbols = 0, pads = 0;
    for (size_t i = 0; i < src_len;) {
        size_t skip = line_break_at(src, i, src_len);
        if (skip > 0) {
            i += skip;
            continue;
        }
        if (src[i] == '=') {
            if (++pads > 2) {
                return base64_err_invalid_character;
            }
        } else if (value_of(src[i]) < 0 || pads > 0) {
            return base64_err_invalid_character;
        } else {
            ++symbols;
        }
        ++i;
    }
    // A single leftover symbol carries 6 bits, too few for a byte.
    if (symbols % 4 == 1) {
        return base64_err_invalid_character;
    }
    // Rounds up, so need can exceed what is written: 6 symbols need (36 + 7) / 8 = 5 but yield 4
    // bytes; *out_len finally gets the count written.
    size_t need = (6 * symbols + 7) / 8;
    if (*out_len < need || (out == nullptr && need > 0)) {
        *out_len = need;
        return base64_err_buffer_too_small;
    }
    uint8_t *p = out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < src_len; ++i) {
        int v = value_of(src[i]);
        // Line breaks and "=" are skipped here, having been checked in the first pass.
        if (v < 0) {
            continue;
        }
        // Masking to 24 bits cannot lose pending bits, since at most 13 are pending after adding
        // 6.
        acc = (acc << 6 | uint32_t(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *p++ = uint8_t(acc >> bits);
        }
    }
    *out_len = size_t(p - out);
    return 0;
}

bool base64_encode(std::string_view bytes, std::string &text) {
    // Twice the input is usually enough; a 1-byte input starts with 2 bytes, needs 5, and takes
    // the retry.
    return run_sized(bytes, text, bytes.size() * 2,
                     [](uint8_t *o, size_t *ol, const uint8_t *s, size_t sl) {
                         return base64_encode(o, ol, s, sl);
                     });
}

bool base64_decode(std::string_view text, std::string &bytes) {
    // Valid text never decodes to more bytes than it has characters, so the first try always has
    // room.
    return run_sized(text, bytes, text.size(),
                     [](uint8_t *o, size_t *ol, const uint8_t *s, size_t sl) {
                         return base64_decode(o, ol, s, sl);
                     });
}

}  // namespace kq
