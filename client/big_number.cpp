/*
 * Unsigned big integers held as 32-bit words, least significant first, with count words in use and
 * no zero word on top after trimming, so zero has count 0. Functions that build a result return
 * false when it would need more than kMaxWords words. bn_divide works by shifting and subtracting
 * on top of the shift, compare and subtract helpers. bn_mod_exp chains bn_multiply and bn_divide,
 * reducing after each step. Hex text is read one digit at a time with a 4-bit shift and an add.
 */
#include "big_number.h"

#include <cstring>

namespace client::member {

namespace {

// Dropping zero words on top keeps count minimal, which bn_compare depends on because it compares
// counts first.
void trim(BigNumber *n) {
    while (n->count > 0 && n->words[n->count - 1] == 0) {
        --n->count;
    }
}

// Example: words {0x1, 0x1} with count 2 give 32 + 1 = 33 bits.
int bit_length(const BigNumber &n) {
    if (n.count == 0) {
        return 0;
    }
    uint32_t top = n.words[n.count - 1];
    int bits = 0;
    while (top != 0) {
        ++bits;
        top >>= 1;
    }
    return (n.count - 1) * 32 + bits;
}

// Bits at or above count words read as 0.
bool bit(const BigNumber &n, int index) {
    int word = index / 32;
    return word < n.count && ((n.words[word] >> (index % 32)) & 1u) != 0;
}

// a -= b for a >= b.
void subtract(BigNumber *a, const BigNumber &b) {
    // When cur is smaller, cur - sub wraps (0 - 1 gives 0xFFFFFFFF) and a borrow of 1 goes to the
    // next word; a final borrow is dropped, hence the precondition a >= b.
    uint64_t borrow = 0;
    for (int i = 0; i < a->count; ++i) {
        uint64_t sub = static_cast<uint64_t>(i < b.count ? b.words[i] : 0) + borrow;
        uint64_t cur = a->words[i];
        borrow = cur < sub ? 1 : 0;
        a->words[i] = static_cast<uint32_t>(cur - sub);
    }
    trim(a);
}

}  // namespace

// The whole struct is zeroed so the words above count are 0, which the functions that OR bits in
// depend on.
void bn_set_small(BigNumber *n, uint32_t value) {
    std::memset(n, 0, sizeof *n);
    n->words[0] = value;
    n->count = value != 0 ? 1 : 0;
}

int bn_compare(const BigNumber &a, const BigNumber &b) {
    if (a.count != b.count) {
        return a.count < b.count ? -1 : 1;
    }
    for (int i = a.count - 1; i >= 0; --i) {
        if (a.words[i] != b.words[i]) {
            return a.words[i] < b.words[i] ? -1 : 1;
        }
    }
    return 0;
}

bool bn_multiply(const BigNumber &a, const BigNumber &b, BigNumber *out) {
    // Counts of m and n words give a product of m + n or m + n - 1 words, so beyond kMaxWords + 1
    // it cannot fit; the exact check follows once the result is trimmed.
    if (a.count + b.count > BigNumber::kMaxWords + 1) {
        return false;
    }
    uint32_t result[2 * BigNumber::kMaxWords] = {};
    for (int i = 0; i < a.count; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < b.count; ++j) {
            // At most (2^32-1)^2 + 2(2^32-1) = 2^64-1, so the sum never overflows.
            uint64_t cur = static_cast<uint64_t>(a.words[i]) * b.words[j] + result[i + j] + carry;
            result[i + j] = static_cast<uint32_t>(cur);
            carry = cur >> 32;
        }
        result[i + b.count] = static_cast<uint32_t>(carry);
    }
    int count = a.count + b.count;
    while (count > 0 && result[count - 1] == 0) {
        --count;
    }
    if (count > BigNumber::kMaxWords) {
        return false;
    }
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->words, result, sizeof(uint32_t) * static_cast<size_t>(count));
    out->count = count;
    return true;
}

// count grows as the carry passes the top word; false means the carry ran past kMaxWords words,
// and the lower words have already been changed by then.
bool bn_add_small(BigNumber *n, uint32_t value) {
    uint64_t carry = value;
    for (int i = 0; carry != 0; ++i) {
        if (i == BigNumber::kMaxWords) {
            return false;
        }
        uint64_t cur = static_cast<uint64_t>(i < n->count ? n->words[i] : 0) + carry;
        n->words[i] = static_cast<uint32_t>(cur);
        carry = cur >> 32;
        if (i >= n->count) {
            n->count = i + 1;
        }
    }
    return true;
}

// Multiplying by 0 leaves zero words, which trim turns into count 0.
bool bn_multiply_small(BigNumber *n, uint32_t value) {
    uint64_t carry = 0;
    for (int i = 0; i < n->count; ++i) {
        uint64_t cur = static_cast<uint64_t>(n->words[i]) * value + carry;
        n->words[i] = static_cast<uint32_t>(cur);
        carry = cur >> 32;
    }
    if (carry != 0) {
        if (n->count == BigNumber::kMaxWords) {
            return false;
        }
        n->words[n->count++] = static_cast<uint32_t>(carry);
    }
    trim(n);
    return true;
}

bool bn_shift_left(BigNumber *n, int bits) {
    if (bits <= 0 || n->count == 0) {
        return true;
    }
    // Refuses a result wider than 32 * kMaxWords bits, so no set bit can be lost.
    if (bit_length(*n) + bits > 32 * BigNumber::kMaxWords) {
        return false;
    }
    int words = bits / 32;
    int rest = bits % 32;
    uint32_t result[BigNumber::kMaxWords] = {};
    for (int i = n->count - 1; i >= 0; --i) {
        uint64_t v = static_cast<uint64_t>(n->words[i]) << rest;
        // Bits carried out of the top word are dropped; the width check above ensures they are
        // zero.
        if (i + words + 1 < BigNumber::kMaxWords) {
            result[i + words + 1] |= static_cast<uint32_t>(v >> 32);
        }
        result[i + words] |= static_cast<uint32_t>(v);
    }
    std::memcpy(n->words, result, sizeof result);
    // The new count is found by trimming from the top of the array.
    n->count = BigNumber::kMaxWords;
    trim(n);
    return true;
}

void bn_shift_right(BigNumber *n, int bits) {
    if (bits <= 0) {
        return;
    }
    int words = bits / 32;
    int rest = bits % 32;
    uint32_t result[BigNumber::kMaxWords] = {};
    for (int i = words; i < n->count; ++i) {
        uint64_t v = n->words[i];
        if (i + 1 < n->count) {
            v |= static_cast<uint64_t>(n->words[i + 1]) << 32;
        }
        // Joining the next word into v moves bits across the word boundary; for words {0x1, 0x3}
        // shifted by 4, word 0 becomes 0x30000000.
        result[i - words] = static_cast<uint32_t>(v >> rest);
    }
    std::memcpy(n->words, result, sizeof result);
    n->count = n->count > words ? n->count - words : 0;
    trim(n);
}

// One quotient bit per bit of a, from the top; r < b before each doubling, so 2r + 1 < 2b and one
// subtraction is enough. Example 13 / 5: r goes 1, 3, 6-5=1 (quotient bit 1), 3, giving quotient 2
// and remainder 3.
bool bn_divide(const BigNumber &a, const BigNumber &b, BigNumber *quotient, BigNumber *remainder) {
    if (b.count == 0) {
        return false;
    }
    // Shift and subtract, one bit of the quotient per pass.
    BigNumber q;
    BigNumber r;
    bn_set_small(&q, 0);
    bn_set_small(&r, 0);
    for (int i = bit_length(a) - 1; i >= 0; --i) {
        bn_shift_left(&r, 1);
        if (bit(a, i)) {
            // OR-ing the low bit into zero needs count 1 to make the bit count.
            if (r.count == 0) {
                r.count = 1;
            }
            r.words[0] |= 1u;
        }
        if (bn_compare(r, b) >= 0) {
            subtract(&r, b);
            q.words[i / 32] |= 1u << (i % 32);
            if (q.count < i / 32 + 1) {
                q.count = i / 32 + 1;
            }
        }
    }
    // Either output may be null, and both are written only after the loop, so they may alias a or
    // b, as bn_mod_exp does.
    if (quotient != nullptr) {
        *quotient = q;
    }
    if (remainder != nullptr) {
        *remainder = r;
    }
    return true;
}

// Left-to-right square and multiply. Example: 3^5 mod 7 with exponent bits 101 gives 1 then 3, 9
// mod 7 = 2, 4 then 12 mod 7 = 5.
bool bn_mod_exp(const BigNumber &base, const BigNumber &exponent, const BigNumber &modulus,
                BigNumber *out) {
    if (modulus.count == 0) {
        return false;
    }
    BigNumber result;
    bn_set_small(&result, 1);
    // Starting from 1 mod modulus makes modulus 1 give 0.
    if (!bn_divide(result, modulus, nullptr, &result)) {
        return false;
    }
    BigNumber b;
    // Reducing the base first keeps every product below modulus squared.
    if (!bn_divide(base, modulus, nullptr, &b)) {
        return false;
    }
    BigNumber product;
    for (int i = bit_length(exponent) - 1; i >= 0; --i) {
        if (!bn_multiply(result, result, &product) ||
            !bn_divide(product, modulus, nullptr, &result)) {
            return false;
        }
        if (bit(exponent, i)) {
            if (!bn_multiply(result, b, &product) ||
                !bn_divide(product, modulus, nullptr, &result)) {
                return false;
            }
        }
    }
    *out = result;
    return true;
}

// length sets how many characters are read, with no terminator check; any non-hex character counts
// as digit 0 but still shifts, so "1g" reads as 0x10.
bool bn_from_hex(BigNumber *n, const char *text, int length) {
    bn_set_small(n, 0);
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        uint32_t v = 0;
        if (c >= '0' && c <= '9') {
            v = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            v = static_cast<uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            v = static_cast<uint32_t>(c - 'a' + 10);
        }
        if (!bn_shift_left(n, 4) || !bn_add_small(n, v)) {
            return false;
        }
    }
    return true;
}

int bn_to_hex(const BigNumber &n, char *out) {
    // Only values under 5 words (at most 32 digits) are written; out needs room for the digits and
    // a terminator.
    if (n.count >= 5) {
        return -1;
    }
    if (n.count == 0) {
        out[0] = '0';
        out[1] = '\0';
        return 1;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    // Upper-case digits with no leading zeros; bit_length 9 gives 3 digits.
    int digits = (bit_length(n) + 3) / 4;
    for (int i = 0; i < digits; ++i) {
        int shift = (digits - 1 - i) * 4;
        // shift is a multiple of 4, so a nibble never spans two words.
        out[i] = kDigits[(n.words[shift / 32] >> (shift % 32)) & 0xF];
    }
    out[digits] = '\0';
    return digits;
}

}  // namespace client::member
