// The ids of a generated content, as localnet's servers and checks name it:
// a SHA-1 per block of 256 KiB (bcid), the gcid over those, and the cid
// over three samples of the bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace localnet {

constexpr uint32_t kFixtureBlock = 0x40000;

struct FixtureIds {
    std::vector<std::vector<uint8_t>> bcids;  // one per block, the last one short
    std::vector<uint8_t> gcid;                // SHA-1 of the bcids one after the other
    std::vector<uint8_t> cid;                 // see fixture_ids()
};

// The cid hashes the whole content under 60 KiB; else its first 20 KiB, the
// 20 KiB at size / 3 and its last 20 KiB, one after the other.
FixtureIds fixture_ids(uint64_t seed, uint64_t size);

}  // namespace localnet
