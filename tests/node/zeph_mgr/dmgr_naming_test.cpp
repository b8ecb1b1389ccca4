// Which gateway the node uses: the UDP answer, the TCP answer, or the
// configured one.
#include "tests/node/zeph_mgr/dmgr_fixture.h"

namespace dmgr_test {
namespace {

class Naming : public NodeTest {};

// A UDP answer that carries an id gives both the gateway and the id: the login sends it as field
// 1, no TCP query is made, and the id is written to the config as upper-case hex.
TEST_F(Naming, UdpAnswerGivesGatewayAndId) {
    Options o;
    o.naming_id = true;
    start(o);
    auto c = g.accept(5000ms);
    ASSERT_NE(c, nullptr);
    const ln::Field *id = c->login().find(1);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->raw, id_bytes(0x10));
    EXPECT_EQ(naming->udp_count(), 1u);
    EXPECT_EQ(naming->tcp_count(), 0u);
    EXPECT_NE(read_cfg().find("zeph_id=101112131415161718191A1B"), std::string::npos);
}

TEST_F(Naming, GarbageBeforeTheAnswerIsIgnored) {
    Options o;
    o.naming_faults.udp_garbage_first = true;
    start(o);
    EXPECT_NE(g.accept(5000ms), nullptr);
}

// While UDP stays silent, each clock advance brings one more UDP request, and TCP is tried only
// after the tenth.
TEST_F(Naming, TenSilentUdpAttemptsThenTcp) {
    Options o;
    o.naming_faults.udp_silent = true;
    start(o);
    ASSERT_TRUE(naming->wait_requests(1, 5000ms));
    // The count starts at 2 because wait_requests has already seen the first request.
    for (size_t i = 2; i <= 10; i++) {
        ASSERT_TRUE(advance_until([&] { return naming->udp_count() == i; }, 5000)) << i;
    }
    EXPECT_EQ(naming->tcp_count(), 0u);
    ASSERT_TRUE(advance_until([&] { return naming->tcp_count() == 1; }, 5000));
    EXPECT_EQ(naming->udp_count(), 10u);
    EXPECT_EQ(naming->tcp_count(), 1u);
    EXPECT_NE(g.accept(5000ms), nullptr);
}

struct StoredId {
    const char *name;
    const char *setting;
    ln::Bytes login_id;
};

class StoredIdTest : public NodeTest, public ::testing::WithParamInterface<StoredId> {};

// A stored zeph_id goes out both in the naming request and in the login; a value that is not hex,
// or is too short, is sent as 12 zero bytes instead.
TEST_P(StoredIdTest, LoginCarriesTheStoredId) {
    Options o;
    o.extra_cfg = std::string("zeph_id=") + GetParam().setting + "\n";
    start(o);
    auto c = g.accept(5000ms);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->login().find(1), nullptr);
    EXPECT_EQ(c->login().find(1)->raw, GetParam().login_id);
    ASSERT_EQ(naming->requests().size(), 1u);
    EXPECT_EQ(naming->requests()[0].message.find(1)->raw, GetParam().login_id);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StoredIdTest,
    ::testing::Values(StoredId{"valid", "202122232425262728292a2b", id_bytes(0x20)},
                      StoredId{"not_hex", "20212223242526272829ZZ2b", ln::Bytes(12, 0)},
                      StoredId{"short", "2021", ln::Bytes(12, 0)}),
    [](const auto &info) { return std::string(info.param.name); });

struct TcpFault {
    const char *name;
    ln::NamingFaults::Tcp tcp;
    bool long_host;
};

class NamingFallback : public NodeTest, public ::testing::WithParamInterface<TcpFault> {};

// Each bad TCP outcome ends on the configured gateway g2. In the host200 row UDP does answer, but
// with a 200-byte host, which the decoder refuses, so those answers count as none.
TEST_P(NamingFallback, ConfiguredGatewayAfterBadTcpAnswer) {
    Options o;
    o.naming_faults.udp_silent = !GetParam().long_host;
    o.naming_faults.tcp = GetParam().tcp;
    if (GetParam().long_host) {
        o.naming_host = std::string(200, 'h');
    }
    start(o);
    ASSERT_TRUE(naming->wait_requests(1, 5000ms));
    // The clock moves only until the node turns to TCP: the connect and the
    // request then take real time, which must not run out its time-outs.
    auto tcp_started = [&] {
        bool started = false;
        // The manager's state belongs to the kernel thread, so tcp_query is read there.
        on_kernel([&] { started = g_dmgr != nullptr && g_dmgr->tcp_query != nullptr; });
        return started || naming->tcp_count() > 0;
    };
    // The 40 s budget lets the ten UDP attempts run out on the moved clock.
    ASSERT_TRUE(advance_until(tcp_started, 40000));
    ASSERT_TRUE(wait_for([&] { return naming->tcp_count() == 1; }));
    // The TCP answer is waited for 15 s at most.
    if (GetParam().tcp == ln::NamingFaults::Tcp::silent) {
        // Moving the clock 16 s passes the 15 s wait, so the silent query gives up.
        advance(16000);
    }
    EXPECT_NE(g2.accept(5000ms), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NamingFallback,
    ::testing::Values(TcpFault{"close", ln::NamingFaults::Tcp::close, false},
                      TcpFault{"body2000", ln::NamingFaults::Tcp::long_body, false},
                      TcpFault{"silent", ln::NamingFaults::Tcp::silent, false},
                      TcpFault{"host200", ln::NamingFaults::Tcp::answer, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmgr_test
