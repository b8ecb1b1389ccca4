// The node's deploy road end to end: the hub and the seeds as localnet
// children.
#include "deploy_e2e_fixture.h"

namespace {

// Reads the decimal count after the first "data " in the service's captured text, or 0 when that
// word never appears; strtoull stops at the first non-digit, so "data 8192 bytes" gives 8192. The
// tests call it only after stopping the seed.
uint64_t data_sent(const LocalnetService &s) {
    size_t at = s.text.find("data ");
    return at == std::string::npos ? 0 : strtoull(s.text.c_str() + at + 5, nullptr, 10);
}

// The hub is handed both seeds as "id:port" and the job carries no peers of its own, so every
// block has to come through the hub's list; both seeds must then report data sent.
TEST_F(DeployE2E, TwoSeedsThroughTheHub) {
    ASSERT_NO_FATAL_FAILURE(start_seed(&seed_a, "E2ESEEDAAAAAAAA1"));
    ASSERT_NO_FATAL_FAILURE(start_seed(&seed_b, "E2ESEEDBBBBBBBB2"));
    ASSERT_NO_FATAL_FAILURE(start_hub({"E2ESEEDAAAAAAAA1:" + std::to_string(seed_a.port),
                                       "E2ESEEDBBBBBBBB2:" + std::to_string(seed_b.port)}));
    auto c = start_node();
    ASSERT_NE(c, nullptr);
    auto end = run_job(*c, 1001, {});
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(field_uint(*end, 2), 1001u);
    EXPECT_EQ(field_uint(*end, 3), 2u);
    int status = -1;
    std::string out = read_back(&status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(count_of(out, " ok "), kSize / kBlock);
    seed_a.stop();
    seed_b.stop();
    EXPECT_GT(data_sent(seed_a), 0u) << seed_a.text;
    EXPECT_GT(data_sent(seed_b), 0u) << seed_b.text;
}

// Here the hub knows no seeds: the two reach the node only through the job's own peer records, and
// the end message's field 3 must still be 2, as in the test above.
TEST_F(DeployE2E, SeedsOnlyAsTaskPeers) {
    ASSERT_NO_FATAL_FAILURE(start_seed(&seed_a, "E2ESEEDAAAAAAAA1"));
    ASSERT_NO_FATAL_FAILURE(start_seed(&seed_b, "E2ESEEDBBBBBBBB2"));
    ASSERT_NO_FATAL_FAILURE(start_hub({}));
    auto c = start_node();
    ASSERT_NE(c, nullptr);
    auto end =
        run_job(*c, 1002,
                {peer_record(seed_a, "E2ESEEDAAAAAAAA1"), peer_record(seed_b, "E2ESEEDBBBBBBBB2")});
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(field_uint(*end, 3), 2u);
    int status = -1;
    std::string out = read_back(&status);
    EXPECT_EQ(status, 0) << out;
}

// A seed that always corrupts two blocks, alone: the job fails and reports
// exactly the other blocks, which read back; the two are not held.
TEST_F(DeployE2E, AlwaysBadBlocksFailTheJobWithTheGoodRanges) {
    const uint64_t bad1 = 3 * kBlock, bad2 = 60 * kBlock;
    ASSERT_NO_FATAL_FAILURE(
        start_seed(&seed_a, "E2EBADSEEDAAAAA1",
                   {"--bad-block", std::to_string(bad1), "--bad-block", std::to_string(bad2)}));
    ASSERT_NO_FATAL_FAILURE(start_hub({"E2EBADSEEDAAAAA1:" + std::to_string(seed_a.port)}));
    auto c = start_node();
    ASSERT_NE(c, nullptr);
    auto end = run_job(*c, 1003, {});
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(field_uint(*end, 3), 3u);
    // Each pair is the offset and length of a stored run; with K for kBlock they are {0, 3K}, {4K,
    // 56K} and {61K, kSize - 61K}, the two bad blocks being the gaps.
    const std::vector<std::pair<uint64_t, uint64_t>> want = {
        {0, bad1}, {bad1 + kBlock, bad2 - bad1 - kBlock}, {bad2 + kBlock, kSize - bad2 - kBlock}};
    EXPECT_EQ(ranges_of(*end), want);
    int status = -1;
    std::string out = read_back(&status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("block " + std::to_string(bad1) + " missing 12290"), std::string::npos)
        << out;
    EXPECT_NE(out.find("block " + std::to_string(bad2) + " missing 12290"), std::string::npos);
    EXPECT_EQ(count_of(out, " ok "), kSize / kBlock - 2) << out;
}

}  // namespace
