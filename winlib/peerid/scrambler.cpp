/*
 * A byte-wise additive scrambler whose state follows the plain text already seen. Each byte gets
 * the low byte of the sum of the state's four bytes added to it. The state then advances by a
 * multiply-add with that plain byte and a running counter. Both directions advance with the plain
 * byte, so unscrambling from the same state and counter replays the same sequence.
 */
#include "peerid/scrambler.h"

namespace kq {

namespace {

uint8_t state_sum(uint32_t s) {
    return uint8_t((s & 0xFF) + ((s >> 8) & 0xFF) + ((s >> 16) & 0xFF) + (s >> 24));
}

// 6851488017 mod 2^32.
constexpr uint32_t multiplier = 0x98616911;

void advance(uint32_t *state, uint32_t *counter, uint8_t plain) {
    *state = *state * multiplier + plain + *counter + 12345;
    ++*counter;
}

}  // namespace

void peerid_store_scramble(uint8_t *bytes, size_t length, uint32_t *state, uint32_t *counter) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t plain = bytes[i];
        bytes[i] = uint8_t(plain + state_sum(*state));
        advance(state, counter, plain);
    }
}

void peerid_store_unscramble(uint8_t *bytes, size_t length, uint32_t *state, uint32_t *counter) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t plain = uint8_t(bytes[i] - state_sum(*state));
        bytes[i] = plain;
        advance(state, counter, plain);
    }
}

}  // namespace kq
