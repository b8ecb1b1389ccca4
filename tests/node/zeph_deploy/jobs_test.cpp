#include "tests/node/zeph_deploy/deploy_fixture.h"

namespace deploy_test {
namespace {

using localnet::seed::Content;
using localnet::seed::SeedServer;

constexpr uint64_t kSeed = 77;

class Jobs : public DeployTest {};

TEST_F(Jobs, AssignedJobCompletesAndEveryBlockReadsBack) {
    const uint64_t size = (2u << 20) + 1000;  // a short last block
    const Bytes gcid = gcid_of(1);
    SeedServer seed("SEEDPEER00000001");
    seed.add_content(gcid, Content{kSeed, size, {}});
    std::string error;
    ASSERT_TRUE(seed.start(&error)) << error;
    hub.set_peers(gcid, {hub_peer(seed)});

    auto c = started();
    ASSERT_NE(c, nullptr);
    const auto blocks = blocks_of(size, 0x40000);
    ASSERT_TRUE(c->send(18, assign_fields(555, gcid, size, task_blocks(kSeed, blocks)), true));
    auto resp = c->expect(19, 5000ms);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(field_uint(*resp, 2), 555u);
    EXPECT_EQ(field_uint(*resp, 3), 0u);

    auto result = c->expect(17, 60000ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(field_uint(*result, 2), 555u);
    EXPECT_EQ(field_uint(*result, 3), 2u);
    EXPECT_TRUE(ranges_of(*result).empty());

    for (const Block &b : blocks) {
        std::vector<uint8_t> data;
        ASSERT_EQ(read_back(gcid, b.offset, b.length, &data), 0) << b.offset;
        EXPECT_EQ(localnet::fixture_mismatch(kSeed, b.offset, data.data(), data.size()), b.length)
            << b.offset;
    }
    auto reqs = hub.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(reqs[0].fields_ok) << reqs[0].error;
    EXPECT_EQ(reqs[0].gcid, gcid);
    EXPECT_TRUE(reqs[0].cid.empty());
    EXPECT_EQ(reqs[0].file_size, size);
    ASSERT_FALSE(seed.handshakes().empty());
    EXPECT_EQ(seed.handshakes()[0].version, 62u);
    EXPECT_EQ(seed.handshakes()[0].gcid, gcid);
}

}  // namespace
}  // namespace deploy_test
