// The login response in its outcomes, and what the start flag switches on.
#include "tests/node/zeph_mgr/dmgr_fixture.h"

namespace dmgr_test {
namespace {

class Login : public NodeTest {};

std::atomic<int> g_dispatched{0};
int count_dispatch(uint32_t, const uint8_t *, uint32_t) {
    g_dispatched++;
    return 0;
}

TEST_F(Login, RefusalIsStickyAcrossReconnect) {
    start();
    auto c = login(g, login_resp(5, 1));
    ASSERT_TRUE(wait_state(DMGR_REFUSED));
    EXPECT_EQ(errcode(), 5);
    c->close();
    ASSERT_TRUE(wait_for([] { return reconnects() == 1; }));
    advance(2000);
    auto c2 = g.accept(5000ms);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(state(), DMGR_REFUSED);
    EXPECT_EQ(errcode(), 5);
    EXPECT_TRUE(c2->send(2, login_resp(0, 1), false));
    EXPECT_TRUE(wait_state(DMGR_LOGGED_IN));
}

TEST_F(Login, StorageKeyOfFifteenBytesRefuses) {
    start();
    auto c = login(g, login_resp(0, 1, id_bytes(0xA0), 15));
    ASSERT_TRUE(wait_state(DMGR_REFUSED));
    EXPECT_EQ(errcode(), 14341);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Login, StartFlagZeroKeepsServicesOff) {
    start();
    g_dispatched = 0;
    dmgr_set_server_cmd_dispatch(count_dispatch);
    auto c = login(g, login_resp(0, 0));
    ASSERT_TRUE(wait_state(DMGR_LOGGED_IN));
    EXPECT_EQ(dmgr_is_zeph_start(), 0);
    ASSERT_TRUE(c->send(5, {}, true));
    on_kernel([] { dmgr_set_switch(0); });
    EXPECT_FALSE(c->expect(36, 300ms).has_value());
    EXPECT_EQ(g_dispatched.load(), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(dmgr_get_upload_switch(), 0);
    int rc = 0;
    on_kernel([&] { rc = dmgr_send_ping(); });
    EXPECT_EQ(rc, 14339);
}

TEST_F(Login, StartFlagStartsServicesOnceAndReports) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    auto info = c->expect(29, 5000ms);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->encrypted);
    ASSERT_NE(info->find(1), nullptr);
    EXPECT_EQ(info->find(1)->raw, id_bytes(0xA0));
    auto rec = ln::as_record(*info->find(2));
    ASSERT_TRUE(rec.has_value());
    ln::Message r{0, false, *rec};
    ASSERT_NE(r.find(12), nullptr);
    EXPECT_EQ(ln::as_uint(*r.find(12)), 105u);
    EXPECT_EQ(ln::as_uint(*r.find(19)), 0xFFFFFFFFu);
    EXPECT_EQ(r.tags().size(), 25u);
    EXPECT_NE(read_cfg().find("zeph_id=A0A1A2A3A4A5A6A7A8A9AAAB"), std::string::npos);
    EXPECT_EQ(calls(), (std::vector<std::string>{"upload start", "deploy start"}));

    // A second connection logs in again without a second start.
    c->close();
    ASSERT_TRUE(wait_for([] { return reconnects() == 1; }));
    advance(2000);
    auto c2 = login(g, login_resp(0, 1, id_bytes(0xB0)));
    ASSERT_NE(c2, nullptr);
    EXPECT_TRUE(c2->expect(29, 5000ms).has_value());
    EXPECT_EQ(calls(), (std::vector<std::string>{"upload start", "deploy start"}));
    stop();
    EXPECT_EQ(calls(), (std::vector<std::string>{"upload start", "deploy start", "deploy stop",
                                                 "upload stop"}));
}

TEST_F(Login, AbsentServiceModulesAreSkipped) {
    Options o;
    o.service_modules = false;
    auto c = started_node(o);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->expect(29, 5000ms).has_value());
    EXPECT_TRUE(calls().empty());
}

TEST_F(Login, SwitchSendsRunningInfoAndCommandsReachDispatch) {
    g_dispatched = 0;
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    dmgr_set_server_cmd_dispatch(count_dispatch);
    on_kernel([] { dmgr_set_switch(0); });
    auto m = c->expect(36, 5000ms);
    ASSERT_TRUE(m.has_value());
    auto rec = ln::as_record(*m->find(2));
    ASSERT_TRUE(rec.has_value());
    ln::Message r{0, false, *rec};
    EXPECT_EQ(ln::as_uint(*r.find(4)), 0u);
    EXPECT_EQ(dmgr_get_upload_switch(), 0);
    ASSERT_TRUE(c->send(5, {ln::bytes(1, id_bytes(0))}, true));
    EXPECT_TRUE(wait_for([] { return g_dispatched.load() == 1; }));
}

}  // namespace
}  // namespace dmgr_test
