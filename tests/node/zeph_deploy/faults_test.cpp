// Seeds that lie, corrupt, stall or close, each beside a good seed: the job
// still completes and every block reads back as generated.
#include "tests/node/zeph_deploy/deploy_fixture.h"

namespace deploy_test {
namespace {

using localnet::seed::Content;
using localnet::seed::Faults;
using localnet::seed::SeedServer;

// The seed of the generated content that both seeds serve and that the block ids are hashed from.
constexpr uint64_t kSeed = 1234;
// 2 << 20 is 0x200000, which is eight blocks of 0x40000.
constexpr uint64_t kSize = 2u << 20;
constexpr uint32_t kBlock = 0x40000;

// name becomes the test's suffix. asked is compared with whether the faulty seed received any
// request.
struct FaultCase {
    const char *name;
    Faults faults;
    bool asked;  // the faulty seed gets requests
};

// Marks every other block, starting at 0: offsets 0, 0x80000, 0x100000 and 0x180000, which is four
// of the eight blocks.
Faults lies() {
    Faults f;
    for (uint64_t o = 0; o < kSize; o += 2 * kBlock) {
        f.lie_blocks.insert(o);
    }
    return f;
}
// Marks all eight blocks as bad, with bad_times set to 1.
Faults bad_once() {
    Faults f;
    for (uint64_t o = 0; o < kSize; o += kBlock) {
        f.bad_blocks.insert(o);
    }
    f.bad_times = 1;
    return f;
}
// This is the one case whose asked is false: the test expects the seed never to receive a request.
Faults never_unchokes() {
    Faults f;
    f.no_unchoke = true;
    return f;
}
Faults silent_after(int64_t n) {
    Faults f;
    f.silent_after = n;
    return f;
}
Faults closes_after(int64_t n) {
    Faults f;
    f.close_after = n;
    return f;
}

class FaultySeed : public DeployTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultySeed, JobCompletesBesideAGoodSeed) {
    const Bytes gcid = gcid_of(11);
    // The faulty seed takes this case's faults, and the good seed runs with none.
    SeedServer bad("BADSEED000000001", GetParam().faults);
    SeedServer good("GOODSEED00000002");
    std::string error;
    for (SeedServer *s : {&bad, &good}) {
        s->add_content(gcid, Content{kSeed, kSize, {}});
        ASSERT_TRUE(s->start(&error)) << error;
    }
    // The faulty one first: it gets work before the good one.
    hub.set_peers(gcid, {hub_peer(bad), hub_peer(good)});
    auto c = started();
    ASSERT_NE(c, nullptr);
    const auto blocks = blocks_of(kSize, kBlock);
    // Type 18 assigns the job, and type 19 must answer it with 0 in field 3. The test then waits
    // up to 90 s for the type-17 result, which must carry 2 in field 3.
    ASSERT_TRUE(c->send(18, assign_fields(77, gcid, kSize, task_blocks(kSeed, blocks)), true));
    auto resp = c->expect(19, 5000ms);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(field_uint(*resp, 3), 0u);
    auto result = c->expect(17, 90000ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(field_uint(*result, 3), 2u);
    for (const Block &b : blocks) {
        std::vector<uint8_t> data;
        ASSERT_EQ(read_back(gcid, b.offset, b.length, &data), 0) << b.offset;
        // fixture_mismatch is expected to return the full length, the same value the jobs test
        // checks, for every block.
        EXPECT_EQ(localnet::fixture_mismatch(kSeed, b.offset, data.data(), data.size()), b.length)
            << b.offset;
    }
    // The faulty seed must have been handshaken at least once, and the good seed must have sent
    // data.
    EXPECT_GE(bad.handshakes().size(), 1u);
    EXPECT_EQ(bad.requests() > 0, GetParam().asked);
    EXPECT_GT(good.data_bytes_sent(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, FaultySeed,
    ::testing::Values(FaultCase{"lies", lies(), true}, FaultCase{"bad_once", bad_once(), true},
                      FaultCase{"never_unchokes", never_unchokes(), false},
                      FaultCase{"silent_mid_block", silent_after(100000), true},
                      FaultCase{"closes_mid_block", closes_after(100000), true}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace deploy_test
