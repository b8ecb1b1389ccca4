// Reconnecting: the doubling back-off, the naming restart after six
// failures, one connection at a time, and the keep-alive.
#include "tests/node/zeph_mgr/dmgr_fixture.h"

namespace dmgr_test {
namespace {

// A loopback port nobody listens on.
uint16_t dead_port() {
    // Binding to port 0 lets the system pick a free loopback port; the socket is never put into
    // listening, so the node's connects to this port fail.
    std::string error;
    localnet::net::Fd s = localnet::net::bind_loopback(SOCK_STREAM, 0, &error);
    return localnet::net::local_port(s.get());
}

// The third value is compared with now_sec() in the tests, so it reads as the absolute wall second
// at which the next reconnect is due.
uint32_t next_reconnect_time() {
    int32_t n = 0, code = 0, at = 0;
    dmgr_get_reconnect_times(&n, &code, &at);
    return (uint32_t)at;
}

// The object can hold several members named "errcode", one per recorded failure, so this counts
// them rather than looking one up; it is filled on the kernel thread, where the manager runs.
int errcode_members() {
    int n = 0;
    on_kernel([&] {
        cJSON *o = cJSON_CreateObject();
        dmgr_fill_gateway_info(o);
        for (cJSON *m = o->child; m != nullptr; m = m->next) {
            n += strcmp(m->string, "errcode") == 0;
        }
        cJSON_Delete(o);
    });
    return n;
}

class Backoff : public NodeTest {};

TEST_F(Backoff, DoublingWaitsThenNamingAgain) {
    Options o;
    o.naming_port = dead_port();
    // The naming server answers at most one UDP query; the test only needs a second naming request
    // to arrive after the restart.
    o.naming_faults.udp_answer_limit = 1;
    start(o);
    // Each failed connect doubles the wait from 2 s, so failures 1 to 5 wait 2, 4, 8, 16 and 32 s;
    // the sixth failure restarts naming instead of waiting 64 s.
    const uint32_t waits[] = {2, 4, 8, 16, 32};
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(wait_for([&] { return reconnects() == i + 1; })) << i;
        EXPECT_EQ(state(), DMGR_CONNECTING);
        // Both sides are uint32 wall seconds, so the difference is the pending wait; for example,
        // after the third failure it is 8.
        EXPECT_EQ(next_reconnect_time() - now_sec(), waits[i]) << i;
        // Moving the clock by exactly the wait fires the pending attempt, which fails against the
        // dead port and brings the next wait.
        advance(waits[i] * 1000);
    }
    ASSERT_TRUE(naming->wait_requests(2, 5000ms));
    // After the naming restart, the count goes back to 0 and the state to idle, and the next wait
    // starts again at 2 s.
    ASSERT_TRUE(wait_for([] { return reconnects() == 0; }));
    EXPECT_EQ(state(), DMGR_IDLE);
    EXPECT_EQ(next_reconnect_time() - now_sec(), 2u);
    EXPECT_EQ(errcode_members(), 6);
}

TEST_F(Backoff, ErrorListKeepsEleven) {
    Options o;
    o.naming_port = dead_port();
    o.naming_faults.udp_answer_limit = 1;
    start(o);
    ASSERT_TRUE(wait_for([] { return reconnects() == 1; }));
    // Each round moves the clock to the due time and waits until a new due time is set, so more
    // failures happen than the list can hold.
    for (int failures = 1; failures < 13; failures++) {
        uint32_t at = next_reconnect_time();
        // The cast makes the multiply 64-bit, so a large wait in seconds cannot overflow uint32
        // when turned into milliseconds.
        advance((uint64_t)(at - now_sec()) * 1000);
        ASSERT_TRUE(wait_for([&] { return next_reconnect_time() != at; })) << failures;
    }
    EXPECT_EQ(errcode_members(), 11);
}

TEST_F(Backoff, NamingAnswerDuringPendingReconnectGivesOneConnection) {
    Options o;
    o.naming_port = dead_port();
    start(o);
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(wait_for([&] { return reconnects() == i + 1; })) << i;
        // The fifth failure is left waiting its 32 s, so the naming answer below changes while a
        // reconnect is pending.
        if (i < 4) {
            advance((uint64_t)(next_reconnect_time() - now_sec()) * 1000);
        }
    }
    ln::NamingAnswer live;
    live.port = g.port();
    naming->set_answer(live);
    advance(32000);
    auto c = g.accept(5000ms);
    ASSERT_NE(c, nullptr);
    // Five more seconds must bring no second connection, which shows the pending attempt and the
    // new answer did not each open one.
    advance(5000);
    EXPECT_EQ(g.accept(300ms), nullptr);
    EXPECT_TRUE(c->open());
}

TEST_F(Backoff, RealTimeRecoveryAfterGatewayCloses) {
    Options o;
    o.fake_clock = false;
    start(o);
    auto c = login(g, login_resp(0, 1));
    ASSERT_TRUE(wait_state(DMGR_LOGGED_IN));
    auto t0 = std::chrono::steady_clock::now();
    c->close();
    auto c2 = login(g, login_resp(0, 1));
    ASSERT_NE(c2, nullptr);
    ASSERT_TRUE(wait_for([] { return state() == DMGR_LOGGED_IN && reconnects() == 0; }));
    // The first wait is 2 s of real time, so 3.5 s leaves margin for the connect and the login.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
}

struct Keepalive {
    const char *name;
    uint64_t clock_start_ms;
};

class KeepaliveTest : public NodeTest, public ::testing::WithParamInterface<Keepalive> {};

TEST_P(KeepaliveTest, PingAfterIntervalAndSilenceFails) {
    Options o;
    o.clock_start_ms = GetParam().clock_start_ms;
    auto c = started_node(o);
    ASSERT_NE(c, nullptr);
    // At 5 s steps the clock passes 55 s with no ping (id 3) yet.
    advance(55000, 5000);
    EXPECT_FALSE(c->expect(3, 100ms).has_value());
    // The keep-alive looks every 5 s: the first look past 60 s pings.
    advance(11000, 5000);
    auto ping = c->expect(3, 5000ms);
    ASSERT_TRUE(ping.has_value());
    EXPECT_TRUE(ping->encrypted);
    EXPECT_EQ(state(), DMGR_LOGGED_IN);
    EXPECT_EQ(reconnects(), 0);
    // Nothing comes from the gateway: after 300 s the connection fails.
    advance(225000, 5000);
    EXPECT_EQ(reconnects(), 0);
    ASSERT_TRUE(advance_until([] { return reconnects() == 1; }, 15000));
    int32_t n = 0, code = 0;
    dmgr_get_reconnect_times(&n, &code, nullptr);
    EXPECT_EQ(code, 14340);
    EXPECT_EQ(state(), DMGR_LOGGED_IN);  // until the reconnect attempt
}

// Starting at 0xFFFFFFFF - 30000 ms makes the low 32 bits of the millisecond clock wrap about 30 s
// in, inside the first 55 s advance; the ping and the timeout must still come at the same relative
// times.
INSTANTIATE_TEST_SUITE_P(Clock, KeepaliveTest,
                         ::testing::Values(Keepalive{"plain", 1000},
                                           Keepalive{"across_wrap", 0xFFFFFFFFull - 30000}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmgr_test
