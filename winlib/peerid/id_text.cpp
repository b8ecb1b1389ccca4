/*
 * Turns numbers and serials into the short texts of a peer id, and checks stored texts by their
 * length and alphabet.
 */
#include "peerid/id_text.h"

#include <bit>

namespace kq {

namespace {

constexpr char base36_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char final_alphabet[] = "12345689ABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool all_of_length(std::string_view text, size_t length, int base) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        // For base 16 the letters run A to F, and for base 36 A to Z; lower case never passes.
        const bool letter = c >= 'A' && c < 'A' + (base - 10);
        if (!digit && !letter) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string peerid_base36_text(uint32_t a) {
    // 46655 = 36^3 - 1, so the value fits three digits. For example, 37 gives "110".
    a %= 46655;
    std::string text(3, '0');
    for (char &c : text) {
        c = base36_digits[a % 36];
        a /= 36;
    }
    return text;
}

std::string peerid_serial_hash(std::string_view serial) {
    uint32_t d = 0;
    for (char c : serial) {
        uint32_t v = 13;
        if (c >= '0' && c <= '9') {
            v = uint32_t(c - '0');
        } else if (c >= 'A' && c <= 'Z') {
            v = uint32_t(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'z') {
            v = uint32_t(c - 'a' + 10);
        }
        // Any other character counts as 13. "AB" folds to 10, then to 10 × 36 + 11 = 371, and
        // gives "CA0".
        d = (d * 36 + v) % 46654;
    }
    // Adding 1 keeps the value in 1..46654, so a serial never hashes to "000".
    return peerid_base36_text(d + 1);
}

char peerid_final_char(uint32_t n) {
    // bit_width gives 0 to 32, which stays inside the alphabet. For example, 5 gives index 3,
    // which is '4'.
    return final_alphabet[std::bit_width(n)];
}

bool is_valid_mac_text(std::string_view text) {
    return all_of_length(text, 12, 16);
}

bool is_valid_hash_text(std::string_view text) {
    return all_of_length(text, 3, 36);
}

}  // namespace kq
