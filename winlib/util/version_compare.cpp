/*
 * Compares two version texts by packing each into one 64-bit number, 16 bits per part with the
 * first part highest, so one integer comparison orders them.
 */
#include "util/version_compare.h"

#include "base/errors.h"

namespace kq {

namespace {

bool is_blank(char16_t c) {
    // Space and the control units tab through carriage return count as blanks.
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Reads the text as "%hu%c%hu%c%hu%c%hu" would, into one 64-bit number.
bool parse_version(std::u16string_view text, uint64_t &value) {
    size_t i = 0;
    value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size()) {
                return false;
            }
            ++i;  // the separator, whatever it is
        }
        while (i < text.size() && is_blank(text[i])) {
            ++i;
        }
        uint32_t number = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            // The five-digit cap keeps number from overflowing before the 65535 check.
            if (++digits > 5) {
                return false;
            }
            number = number * 10 + uint32_t(text[i] - u'0');
            ++i;
        }
        if (digits == 0 || number > 65535) {
            return false;
        }
        value = value << 16 | number;
    }
    return true;
}

}  // namespace

bool compare_version(std::u16string_view first, std::u16string_view second, int8_t &result) {
    if (first.empty() || second.empty()) {
        SetLastError(error_bad_argument);
        return false;
    }
    uint64_t a, b;
    if (!parse_version(first, a) || !parse_version(second, b)) {
        return false;
    }
    result = a < b ? -1 : (a > b ? 1 : 0);
    return true;
}

}  // namespace kq
