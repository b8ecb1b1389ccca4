/*
 * Converts between UTF-8 and UTF-16 by hand and replaces each malformed piece with U+FFFD instead
 * of failing. utf8_to_utf16 checks every sequence against the byte ranges allowed after its lead
 * byte. next_utf8 turns one UTF-16 unit or surrogate pair into up to four UTF-8 bytes and advances
 * the index; utf16_to_utf8 and any other caller building UTF-8 step by step rely on it. to_upper
 * changes only ASCII letters.
 */
#include "util/utf.h"

namespace kq {

namespace {

constexpr char16_t replacement = 0xFFFD;

void append_code_point(std::u16string &out, uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(char16_t(cp));
    } else {
        // Example: U+1F600 less 0x10000 is 0xF600, which gives the units 0xD800 + 0x3D = 0xD83D
        // and 0xDC00 + 0x200 = 0xDE00.
        cp -= 0x10000;
        out.push_back(char16_t(0xD800 + (cp >> 10)));
        out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    }
}

// Its only caller, next_utf8, passes at most 0x10FFFF and no lone surrogate. Example: U+00E9 gives
// 0xC3 0xA9.
size_t encode_utf8(uint32_t cp, char out[4]) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | cp >> 6);
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | cp >> 12);
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | cp >> 18);
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

bool is_high_surrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

bool is_low_surrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

void utf8_to_utf16(std::string_view text, std::u16string &out) {
    out.clear();
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t lead = uint8_t(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // The lead byte fixes the count of continuation bytes and the range
        // of the first one, which rules out overlong forms, surrogates and
        // values above U+10FFFF.
        int more;
        uint8_t low = 0x80, high = 0xBF;
        uint32_t cp;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            cp = lead & 0x0F;
            // A second byte of at least 0xA0 after 0xE0 rules out overlong forms, and at most 0x9F
            // after 0xED rules out surrogates.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            cp = lead & 0x07;
            // After 0xF0 the second byte must be at least 0x90 (no overlong form), and after 0xF4
            // at most 0x8F, which caps the value at U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a valid sequence; each one gives a
            // single replacement.
            out.push_back(replacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        for (; more > 0; --more, ++j) {
            if (j >= text.size()) {
                break;
            }
            const uint8_t next = uint8_t(text[j]);
            if (next < low || next > high) {
                break;
            }
            cp = cp << 6 | (next & 0x3F);
            // Only the first continuation byte has a narrowed range; the later ones take any of
            // 0x80 to 0xBF.
            low = 0x80;
            high = 0xBF;
        }
        if (more > 0) {
            // The bytes read so far are one bad sequence; the byte that broke
            // it starts over.
            out.push_back(replacement);
        } else {
            append_code_point(out, cp);
        }
        // Example: E2 82 41 yields one U+FFFD for E2 82, then 'A', because j stops at 0x41.
        i = j;
    }
}

// Requires *i < text.size(). Example: the pair D83D DE00 gives U+1F600 as four bytes and moves *i
// by 2; a lone surrogate becomes U+FFFD.
size_t next_utf8(std::u16string_view text, size_t *i, char out[4]) {
    const char16_t u = text[*i];
    uint32_t cp = u;
    if (is_high_surrogate(u) && *i + 1 < text.size() && is_low_surrogate(text[*i + 1])) {
        cp = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (text[*i + 1] - 0xDC00);
        ++*i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
        cp = replacement;
    }
    ++*i;
    return encode_utf8(cp, out);
}

void utf16_to_utf8(std::u16string_view text, std::string &out) {
    out.clear();
    // One unit yields at most three bytes, and a pair yields four bytes for two units, so this
    // covers the output.
    out.reserve(text.size() * 3);
    char bytes[4];
    for (size_t i = 0; i < text.size();) {
        out.append(bytes, next_utf8(text, &i, bytes));
    }
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    utf8_to_utf16(text, out);
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    utf16_to_utf8(text, out);
    return out;
}

void assign_wide(std::u16string &out, const char16_t *text, size_t n) {
    // A null pointer or zero length gives an empty string, so assign never sees a null pointer.
    if (text == nullptr || n == 0) {
        out.clear();
    } else {
        out.assign(text, n);
    }
}

std::u16string to_upper(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t &u : out) {
        if (u >= u'a' && u <= u'z') {
            u = char16_t(u - u'a' + u'A');
        }
    }
    return out;
}

}  // namespace kq
