#pragma once

#include <cstddef>
#include <cstdint>

namespace kq {

// The initial state of the store's scrambler.
inline constexpr uint32_t peerid_store_initial_state = 0x2F6B19D4;

// Scrambles bytes in place: each byte gains the sum of the state's four
// bytes, then the state advances with the plain byte and the counter.
void peerid_store_scramble(uint8_t *bytes, size_t length, uint32_t *state, uint32_t *counter);
// The inverse of peerid_store_scramble from the same state and counter.
void peerid_store_unscramble(uint8_t *bytes, size_t length, uint32_t *state, uint32_t *counter);

}  // namespace kq
