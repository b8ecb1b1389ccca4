// The bytes of the generated contents that localnet's seed peers, HTTP
// origins and downloaders serve and check. Each byte is a function of the
// content's seed and its absolute offset only, so any range of any content
// can be produced or checked without holding the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace localnet {

// The byte at `offset` of the content generated from `seed`.
uint8_t fixture_byte(uint64_t seed, uint64_t offset);

// Writes `length` bytes of the content starting at `offset` into `out`.
void fixture_fill(uint64_t seed, uint64_t offset, uint8_t *out, size_t length);

// The same range as a vector.
std::vector<uint8_t> fixture_range(uint64_t seed, uint64_t offset, size_t length);

// Offset of the first byte of `data` that differs from the content at
// `offset`, counted from `offset`; `length` when all match.
size_t fixture_mismatch(uint64_t seed, uint64_t offset, const uint8_t *data, size_t length);

}  // namespace localnet
