// The core's part in hole punching: a connection that has not connected
// yet sends its request to a candidate address without changing state, an
// answer to that probe is reported with its source, and connecting then
// completes the handshake.
#include <gtest/gtest.h>

#include "udt_link.h"

using namespace udt_test;

namespace {

uint32_t state_of(const udt_conn *c) {
    uint32_t st = 99;
    udt_get_state(c, &st);
    return st;
}

TEST(UdtPunch, ProbeAnswerIsReportedThenTheConnectCompletes) {
    sim s(3);
    udt_conn *c = nullptr;
    ASSERT_EQ(0, udt_create(&s.p[0].mod, &s.p[0], peer_id(1), 0, &c));
    uint16_t id = 0;
    ASSERT_EQ(0, udt_get_local_id(c, &id));
    EXPECT_NE(0, id);
    // A probe to a silent address, then one to the peer.
    ASSERT_EQ(0, udt_send_request_to(&s.p[0].mod, c, 0x09090909u, 9, s.now()));
    ASSERT_EQ(0, udt_send_request_to(&s.p[0].mod, c, s.p[1].ip, s.p[1].port, s.now()));
    EXPECT_EQ((uint32_t)UDT_STATE_NONE, state_of(c));
    ASSERT_TRUE(s.run([&] { return s.p[0].count_events(UDT_EV_EARLY_ANSWER, 0) > 0; }, 2000));
    EXPECT_EQ((uint32_t)UDT_STATE_NONE, state_of(c)) << "the answer alone connects nothing";
    uint32_t ip = 0;
    uint16_t port = 0;
    udt_get_peer(c, &ip, &port);
    EXPECT_EQ(s.p[1].ip, ip);
    EXPECT_EQ(s.p[1].port, port);
    EXPECT_EQ(0u, s.p[0].count_events(UDT_EV_CONNECTED, 0));

    ASSERT_EQ(0, udt_connect(&s.p[0].mod, c, ip, port, s.now()));
    ASSERT_TRUE(s.run(
        [&] {
            return s.p[0].count_events(UDT_EV_CONNECTED, 0) > 0 &&
                   s.p[1].count_events(UDT_EV_CONNECTED, 0) > 0;
        },
        10000));
    EXPECT_EQ((uint32_t)UDT_STATE_ESTABLISHED, state_of(c));
    EXPECT_EQ(1u, s.p[1].accepted.size()) << "the repeated request found the same passive one";
    // A connecting or connected connection probes no more.
    EXPECT_NE(0, udt_send_request_to(&s.p[0].mod, c, s.p[1].ip, s.p[1].port, s.now()));
}

}  // namespace
