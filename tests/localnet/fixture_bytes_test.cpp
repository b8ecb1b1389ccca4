#include "localnet/lib/fixture_bytes.h"

#include <gtest/gtest.h>

namespace {

// A range produced in one piece must equal the same bytes produced one at a
// time, whatever its alignment, so seeds, origins and checkers that cut a
// content differently agree on every byte.
TEST(FixtureBytes, AnyRangeMatchesBytewise) {
    const struct {
        uint64_t offset;
        size_t length;
    } cases[] = {{0, 0}, {0, 1}, {0, 8}, {3, 5}, {7, 17}, {262143, 3}, {1ull << 33, 100}};
    for (const auto &c : cases) {
        auto range = localnet::fixture_range(42, c.offset, c.length);
        for (size_t i = 0; i < c.length; i++) {
            ASSERT_EQ(range[i], localnet::fixture_byte(42, c.offset + i))
                << "offset " << c.offset << " index " << i;
        }
    }
}

TEST(FixtureBytes, SeedsGiveDifferentContents) {
    auto a = localnet::fixture_range(1, 0, 4096);
    auto b = localnet::fixture_range(2, 0, 4096);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, localnet::fixture_range(1, 0, 4096));
}

TEST(FixtureBytes, MismatchFindsTheFirstWrongByte) {
    auto data = localnet::fixture_range(9, 5000, 10000);
    EXPECT_EQ(localnet::fixture_mismatch(9, 5000, data.data(), data.size()), data.size());
    data[4097] ^= 1;
    data[6000] ^= 1;
    EXPECT_EQ(localnet::fixture_mismatch(9, 5000, data.data(), data.size()), 4097u);
    EXPECT_EQ(localnet::fixture_mismatch(9, 5001, data.data(), 1), 0u);
}

}  // namespace
