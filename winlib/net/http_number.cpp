/*
 * Reads an unsigned decimal digit by digit and fails on any non-digit or on a value above the
 * given maximum.
 */
#include "net/http_number.h"

namespace kq::win32::net {

bool parse_decimal(std::string_view text, uint64_t max, uint64_t *out) {
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        auto digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying: with max 65535, value 6553 accepts the digit 5 but refuses
        // 6.
        if (value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

}  // namespace kq::win32::net
