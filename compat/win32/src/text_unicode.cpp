// UTF-8 <-> UTF-16 and the one case mapping.
#include "kqwin32/text.h"

namespace compat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one code point at text[*pos], advancing *pos; ill-formed sequences
// (overlong, surrogates, beyond U+10FFFF, truncated) give U+FFFD for their
// first byte. *valid is cleared on any such sequence.
char32_t decode_utf8(std::string_view text, size_t *pos, bool *valid) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(*pos);
    size_t need;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
        ++*pos;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        ++*pos;
        *valid = false;
        return kReplacement;
    }
    if (text.size() - *pos <= need) {
        ++*pos;
        *valid = false;
        return kReplacement;
    }
    for (size_t i = 1; i <= need; ++i) {
        unsigned char b = byte(*pos + i);
        if ((b & 0xC0) != 0x80) {
            ++*pos;
            *valid = false;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*pos;
        *valid = false;
        return kReplacement;
    }
    *pos += need + 1;
    return cp;
}

}  // namespace

std::string to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        append_utf8(out, c);
    }
    return out;
}

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    bool valid = true;
    for (size_t pos = 0; pos < utf8.size();) {
        char32_t cp = decode_utf8(utf8, &pos, &valid);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view utf8) {
    bool valid = true;
    for (size_t pos = 0; pos < utf8.size() && valid;) {
        decode_utf8(utf8, &pos, &valid);
    }
    return valid;
}

char16_t fold_case(char16_t c) {
    if (c < 0x80) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
    }
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A)) {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c == 0x3C2) {  // final sigma
        return 0x3A3;
    }
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<char16_t>(c - 0x50);
    }
    // Latin Extended-A: upper case even, lower case odd, except where the
    // pairs shift by one (0x139-0x148, 0x179-0x17E) and the dotless i.
    if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        bool lower = shifted ? (c % 2 == 0) : (c % 2 == 1);
        return lower ? static_cast<char16_t>(c - 1) : c;
    }
    // Cyrillic pairs from U+0460 to U+0481 and U+048A to U+04BF.
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) {
        return c % 2 == 1 ? static_cast<char16_t>(c - 1) : c;
    }
    return c;
}

std::u16string fold_case(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t &c : out) {
        c = fold_case(c);
    }
    return out;
}

std::string fold_case_utf8(std::string_view utf8) {
    return to_utf8(fold_case(to_utf16(utf8)));
}

bool equal_without_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold_case(a[i]) != fold_case(b[i])) {
            return false;
        }
    }
    return true;
}

bool equal_without_case_utf8(std::string_view a, std::string_view b) {
    return equal_without_case(to_utf16(a), to_utf16(b));
}

}  // namespace compat
