// The gateway hears the node's client info again whenever the peer
// transport finds a new NAT type.
#include "ptl/ptl_sn.h"
#include "tests/node/zeph_mgr/dmgr_fixture.h"

namespace dmgr_test {
namespace {

class NatType : public NodeTest {};

TEST_F(NatType, EveryChangeIsReportedToTheGateway) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->expect(29, 5000ms).has_value());
    EXPECT_FALSE(c->expect(29, 300ms).has_value()) << "nothing new yet";
    for (int32_t type : {PTL_NAT_OPEN, PTL_NAT_FILTERING}) {
        on_kernel([&] { ptl_sn_set_nat_type(type); });
        EXPECT_TRUE(c->expect(29, 5000ms).has_value()) << type;
    }
}

}  // namespace
}  // namespace dmgr_test
