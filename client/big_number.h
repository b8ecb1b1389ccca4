// The small big-number unit of the member login's credential block: up to
// 35 little-endian 32-bit words, no library.
#pragma once

#include <cstdint>

namespace client::member {

struct BigNumber {
    static constexpr int kMaxWords = 35;
    uint32_t words[kMaxWords];
    int count;  // significant words; 0 for zero
};

void bn_set_small(BigNumber *n, uint32_t value);
// -1, 0 or 1.
int bn_compare(const BigNumber &a, const BigNumber &b);
// out = a * b; false when the product needs more than 35 words.
bool bn_multiply(const BigNumber &a, const BigNumber &b, BigNumber *out);
bool bn_add_small(BigNumber *n, uint32_t value);
bool bn_multiply_small(BigNumber *n, uint32_t value);
// quotient and remainder of a / b (either may be null); false for b = 0.
bool bn_divide(const BigNumber &a, const BigNumber &b, BigNumber *quotient, BigNumber *remainder);
// n <<= bits (false on overflow) or n >>= bits.
bool bn_shift_left(BigNumber *n, int bits);
void bn_shift_right(BigNumber *n, int bits);
// out = base ^ exponent mod modulus, left to right; false for a zero modulus
// or an overflow.
bool bn_mod_exp(const BigNumber &base, const BigNumber &exponent, const BigNumber &modulus,
                BigNumber *out);
// Hexadecimal text in (any other character counts as 0); false when it
// needs more than 35 words.
bool bn_from_hex(BigNumber *n, const char *text, int length);
// Upper-case hexadecimal, at most 32 digits, zero as "0": the digit count,
// or -1 for a number of 5 or more words. out holds 33 bytes.
int bn_to_hex(const BigNumber &n, char *out);

}  // namespace client::member
