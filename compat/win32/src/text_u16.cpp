// The UTF-16 replacements for the C library's wide functions.
#include <cstdint>
#include <limits>

#include "kqwin32/text.h"

namespace compat {

size_t u16len(const char16_t *s) {
    size_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}

size_t u16nlen(const char16_t *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0) {
        ++n;
    }
    return n;
}

int u16cmp(const char16_t *a, const char16_t *b) {
    return u16ncmp(a, b, SIZE_MAX);
}

int u16ncmp(const char16_t *a, const char16_t *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
        if (a[i] == 0) {
            return 0;
        }
    }
    return 0;
}

int u16icmp(const char16_t *a, const char16_t *b) {
    return u16nicmp(a, b, SIZE_MAX);
}

int u16nicmp(const char16_t *a, const char16_t *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char16_t x = fold_case(a[i]);
        char16_t y = fold_case(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == 0) {
            return 0;
        }
    }
    return 0;
}

const char16_t *u16chr(const char16_t *s, char16_t c) {
    for (;; ++s) {
        if (*s == c) {
            return s;
        }
        if (*s == 0) {
            return nullptr;
        }
    }
}

const char16_t *u16rchr(const char16_t *s, char16_t c) {
    const char16_t *found = nullptr;
    for (;; ++s) {
        if (*s == c) {
            found = s;
        }
        if (*s == 0) {
            return found;
        }
    }
}

const char16_t *u16str(const char16_t *haystack, const char16_t *needle) {
    size_t n = u16len(needle);
    if (n == 0) {
        return haystack;
    }
    for (; *haystack != 0; ++haystack) {
        if (u16ncmp(haystack, needle, n) == 0) {
            return haystack;
        }
    }
    return nullptr;
}

bool u16cpy_s(char16_t *dest, size_t cap, const char16_t *src) {
    if (cap == 0) {
        return false;
    }
    size_t n = u16nlen(src, cap);
    if (n >= cap) {
        dest[0] = 0;
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        dest[i] = src[i];
    }
    dest[n] = 0;
    return true;
}

bool u16cat_s(char16_t *dest, size_t cap, const char16_t *src) {
    size_t used = u16nlen(dest, cap);
    if (used >= cap) {
        return false;
    }
    size_t n = u16nlen(src, cap - used);
    if (used + n >= cap) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        dest[used + i] = src[i];
    }
    dest[used + n] = 0;
    return true;
}

namespace {

int digit_value(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'z') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'Z') {
        return c - u'A' + 10;
    }
    return 99;
}

bool is_blank(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Parses the magnitude; saturates at UINT64_MAX. Sets negative for a '-'.
uint64_t parse_magnitude(const char16_t *s, const char16_t **end, int base, bool *negative) {
    const char16_t *p = s;
    while (is_blank(*p)) {
        ++p;
    }
    *negative = false;
    if (*p == u'+' || *p == u'-') {
        *negative = *p == u'-';
        ++p;
    }
    if (base == 16 && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && digit_value(p[2]) < 16) {
        p += 2;
    }
    const char16_t *digits = p;
    uint64_t value = 0;
    bool overflow = false;
    for (int d; (d = digit_value(*p)) < base; ++p) {
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            overflow = true;
        } else {
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
    }
    if (end != nullptr) {
        *end = p == digits ? s : p;
    }
    return overflow ? UINT64_MAX : value;
}

}  // namespace

int64_t u16toi64(const char16_t *s, const char16_t **end, int base) {
    if (base < 2 || base > 36) {
        base = 10;
    }
    bool negative = false;
    uint64_t magnitude = parse_magnitude(s, end, base, &negative);
    if (negative) {
        return magnitude >= static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                 : -static_cast<int64_t>(magnitude);
    }
    return magnitude > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                        : static_cast<int64_t>(magnitude);
}

uint64_t u16toui64(const char16_t *s, const char16_t **end, int base) {
    if (base < 2 || base > 36) {
        base = 10;
    }
    bool negative = false;
    uint64_t magnitude = parse_magnitude(s, end, base, &negative);
    return negative ? 0 - magnitude : magnitude;
}

int u16toi(const char16_t *s) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(u16toi64(s))));
}

std::u16string u16_from_uint(uint64_t value, int base) {
    if (base < 2 || base > 36) {
        base = 10;
    }
    char16_t digits[65];
    size_t n = 0;
    do {
        int d = static_cast<int>(value % static_cast<uint64_t>(base));
        digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + d - 10);
        value /= static_cast<uint64_t>(base);
    } while (value != 0);
    std::u16string out;
    while (n > 0) {
        out.push_back(digits[--n]);
    }
    return out;
}

std::u16string u16_from_int(int64_t value, int base) {
    if (value >= 0) {
        return u16_from_uint(static_cast<uint64_t>(value), base);
    }
    return u"-" + u16_from_uint(0 - static_cast<uint64_t>(value), base);
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace compat
