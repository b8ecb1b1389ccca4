// The downloader against a seed peer that answers some pieces with 104 (no
// payload): counted and skipped when allowed, a failure otherwise.
#include <gtest/gtest.h>

#include "localnet/lib/downloader.h"
#include "localnet/lib/fixture_ids.h"
#include "localnet/lib/seed_peer.h"

namespace {

TEST(Downloader, PiecesAnswered104AreCountedOnlyWhenAllowed) {
    constexpr uint64_t kSeed = 31, kSize = 3 * localnet::kFixtureBlock + 5000;
    localnet::seed::Faults faults;
    faults.lie_blocks = {localnet::kFixtureBlock, 3 * localnet::kFixtureBlock};
    localnet::seed::SeedServer seed("LOCALNETSEED0104", faults);
    const localnet::FixtureIds ids = localnet::fixture_ids(kSeed, kSize);
    seed.add_content(ids.gcid, {kSeed, kSize, {}});
    std::string error;
    ASSERT_TRUE(seed.start(&error)) << error;

    localnet::peer::Options o;
    o.port = seed.port();
    o.handshake.gcid = ids.gcid;
    o.handshake.file_size = kSize;
    o.seed = kSeed;
    o.timeout_ms = 5000;
    const struct {
        uint64_t offset, length;
        uint32_t absent;  // pieces (16 KiB from the offset on) starting in a lying block
        uint64_t bytes;
    } cases[] = {
        {0, 0, 16 + 1, kSize - localnet::kFixtureBlock - 5000},  // the last block: one short piece
        {localnet::kFixtureBlock - 100, 16484, 1, 16384},        // a short lying piece at the end
        {localnet::kFixtureBlock + 20000, 30000, 2, 0},          // two pieces, both absent
    };
    for (const auto &c : cases) {
        o.offset = c.offset;
        o.length = c.length;
        o.allow_absent = true;
        localnet::peer::Result r = localnet::peer::download(o);
        EXPECT_TRUE(r.ok) << c.offset << ": " << r.error;
        EXPECT_EQ(r.absent, c.absent) << c.offset;
        EXPECT_EQ(r.bytes, c.bytes) << c.offset;
        o.allow_absent = false;
        r = localnet::peer::download(o);
        EXPECT_FALSE(r.ok) << c.offset;
        EXPECT_NE(r.error.find("result 104"), std::string::npos) << r.error;
    }
}

}  // namespace
