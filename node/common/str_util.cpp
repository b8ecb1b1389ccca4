/*
 * Number parsing and printing, dotted IPv4 addresses, a string hash, hex conversion and path
 * normalising. The number parsers never fail: they skip leading C-locale white space, read digits
 * up to the first other character and wrap, so "12ab" gives 12 and a NULL or digitless text gives
 * 0.
 */
#include "common/str_util.h"

#include <cstdio>
#include <cstring>

#include "common/vx_errors.h"

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The C locale's white space, without locale look-ups or signed-char traps.
static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static const char *skip_space(const char *p) {
    while (is_space(*p)) {
        p++;
    }
    return p;
}

// Digits up to the first other character, wrapping modulo 2^64.
static uint64_t parse_digits(const char *p) {
    uint64_t v = 0;
    while (is_digit(*p)) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        p++;
    }
    return v;
}

uint64_t str_to_uint64(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    const char *p = skip_space(text);
    // Only a '+' sign is taken here; "-5" stops at the '-' and gives 0.
    if (*p == '+') {
        p++;
    }
    return parse_digits(p);
}

int64_t str_to_int64(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    const char *p = skip_space(text);
    if (*p == '-') {
        if (!is_digit(p[1])) {
            return 0;
        }
        // The negation wraps in unsigned arithmetic: "-5" gives 2^64 - 5, which casts to -5.
        return static_cast<int64_t>(0 - parse_digits(p + 1));
    }
    return static_cast<int64_t>(str_to_uint64(p));
}

int32_t str_to_int32(const char *text) {
    // Digits summed in wrapping 32-bit arithmetic give the 64-bit sum modulo
    // 2^32, so the low half of the 64-bit parse is the same number.
    return static_cast<int32_t>(static_cast<uint32_t>(str_to_int64(text)));
}

// Writes the digits and a NUL, up to 21 bytes for UINT64_MAX, and returns the digit count; the
// do-while prints 0 as "0".
int uint64_to_str(uint64_t value, char *buf) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < n; i++) {
        buf[i] = digits[n - 1 - i];
    }
    buf[n] = '\0';
    return n;
}

int uint32_to_str(char *buf, uint32_t value) {
    return uint64_to_str(value, buf);
}

int vx_inet_addr(const char *text, uint32_t *out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (text == nullptr) {
        return VX_ERR_NOT_AN_ADDRESS;
    }
    uint8_t octets[4];
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *p++ != '.') {
            return VX_ERR_NOT_AN_ADDRESS;
        }
        if (!is_digit(*p) || (p[0] == '0' && is_digit(p[1]))) {
            return VX_ERR_NOT_AN_ADDRESS;
        }
        uint32_t part = 0;
        for (int k = 0; k < 3 && is_digit(*p); k++) {
            part = part * 10 + static_cast<uint32_t>(*p++ - '0');
        }
        if (part > 255 || is_digit(*p)) {
            return VX_ERR_NOT_AN_ADDRESS;
        }
        octets[i] = static_cast<uint8_t>(part);
    }
    uint32_t addr = 0;
    std::memcpy(&addr, octets, sizeof addr);
    if (*p != '\0' || addr == 0xFFFFFFFFu) {
        return VX_ERR_NOT_AN_ADDRESS;
    }
    *out = addr;
    return VX_OK;
}

int vx_inet_ntoa(uint32_t addr, char *buf, uint32_t n) {
    uint8_t o[4];
    std::memcpy(o, &addr, sizeof o);
    char text[16];
    int len = std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    uint32_t copy = static_cast<uint32_t>(len) + 1;
    // Copies the text and its NUL, cut to n bytes when n is smaller.
    std::memcpy(buf, text, copy < n ? copy : n);
    return VX_OK;
}

int str_hash(uint32_t len, const char *text, uint32_t *out) {
    if (text == nullptr || len == 0) {
        return STR_HASH_NO_TEXT;
    }
    uint32_t h = 0;
    for (uint32_t i = 0; i < len; i++) {
        // int8_t: the same value whether char is signed or not.
        int32_t c = static_cast<int8_t>(text[i]);
        h = h * 16 + static_cast<uint32_t>(c);
        // Once h has more than 28 bits, its top nibble is XORed into bits 4-7 and cleared, keeping
        // h below 2^28; "A" gives 65.
        if (h > 0x0FFFFFFFu) {
            uint32_t top = h & 0xF0000000u;
            h = (h ^ (top >> 24)) & ~top;
        }
    }
    *out = h & 0x7FFFFFFFu;
    return VX_OK;
}

// Writes two uppercase digits per byte and no NUL, stopping at the last pair that fits: n = 3 with
// out_size = 5 writes four characters.
int bytes_to_hex(char *out, const uint8_t *bytes, uint32_t n, uint32_t out_size) {
    static const char digits[] = "0123456789ABCDEF";
    // 64-bit index arithmetic: 2i + 2 cannot wrap for any u32 i.
    for (uint64_t i = 0; i < n && 2 * i + 2 <= out_size; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return VX_OK;
}

int hex_to_bytes(uint32_t len, const char *text, uint8_t *out, uint32_t out_size) {
    // Reads whole pairs only, so an odd last character is ignored; a non-hex character counts as
    // 0.
    for (uint64_t i = 0; 2 * i + 1 < len && i < out_size; i++) {
        out[i] = static_cast<uint8_t>(hex_char_value(text[2 * i]) << 4 |
                                      hex_char_value(text[2 * i + 1]));
    }
    return VX_OK;
}

int hex_char_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

// Valid when any of the 20 bytes is non-zero.
bool is_cid_valid(const uint8_t *bytes) {
    if (bytes == nullptr) {
        return false;
    }
    for (int i = 0; i < 20; i++) {
        if (bytes[i] != 0) {
            return true;
        }
    }
    return false;
}

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Turns each run of '/' or '\' into one '\': "a//b/c" gives "a\b\c" and *out_len 5. Zero-filling
// out first leaves the result NUL-terminated.
int path_normalize(char *out, const char *path, uint32_t *out_len) {
    if (out == nullptr || path == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    size_t in_len = strnlen(path, PATH_NORMALIZE_SIZE);
    if (in_len == 0 || in_len >= PATH_NORMALIZE_SIZE) {
        return VX_ERR_BAD_ARGUMENT;
    }
    std::memset(out, 0, PATH_NORMALIZE_SIZE);
    uint32_t n = 0;
    for (size_t i = 0; i < in_len; i++) {
        if (is_separator(path[i]) && i > 0 && is_separator(path[i - 1])) {
            continue;
        }
        // Room for this character and the NUL after it.
        if (n + 1 >= PATH_NORMALIZE_SIZE) {
            return VX_ERR_BUFFER_TOO_SMALL;
        }
        out[n++] = is_separator(path[i]) ? '\\' : path[i];
    }
    if (out_len != nullptr) {
        *out_len = n;
    }
    return VX_OK;
}
