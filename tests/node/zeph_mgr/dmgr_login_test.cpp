// The login response in its outcomes, and what the start flag switches on.
#include "tests/node/zeph_mgr/dmgr_fixture.h"

namespace dmgr_test {
namespace {

class Login : public NodeTest {};

// The record in field 2 of the next message of this id (empty when none).
ln::Message next_record(ln::GatewayConnection &c, uint32_t id) {
    auto m = c.expect(id, 5000ms);
    const ln::Field *f = m ? m->find(2) : nullptr;
    auto rec = f != nullptr ? ln::as_record(*f) : std::nullopt;
    return ln::Message{id, m && m->encrypted, rec.value_or(std::vector<ln::Field>{})};
}

// Atomic because the dispatch hook runs on the kernel thread while the test reads the count.
std::atomic<int> g_dispatched{0};
int count_dispatch(uint32_t, const uint8_t *, uint32_t) {
    g_dispatched++;
    return 0;
}

TEST_F(Login, RefusalIsStickyAcrossReconnect) {
    start();
    // Result 5 refuses, and the same number comes back as the error code.
    auto c = login(g, login_resp(5, 1));
    ASSERT_TRUE(wait_state(DMGR_REFUSED));
    EXPECT_EQ(errcode(), 5);
    c->close();
    ASSERT_TRUE(wait_for([] { return reconnects() == 1; }));
    advance(2000);
    auto c2 = g.accept(5000ms);
    ASSERT_NE(c2, nullptr);
    // A new connection alone does not clear the refusal; only a successful login response moves
    // the node to logged in.
    EXPECT_EQ(state(), DMGR_REFUSED);
    EXPECT_EQ(errcode(), 5);
    EXPECT_TRUE(c2->send(2, login_resp(0, 1), false));
    EXPECT_TRUE(wait_state(DMGR_LOGGED_IN));
}

TEST_F(Login, StorageKeyOfFifteenBytesRefuses) {
    start();
    auto c = login(g, login_resp(0, 1, id_bytes(0xA0), 15));
    ASSERT_TRUE(wait_state(DMGR_REFUSED));
    // The 15-byte storage field refuses with its own code, and no service module starts.
    EXPECT_EQ(errcode(), 14341);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Login, StartFlagZeroKeepsServicesOff) {
    start();
    g_dispatched = 0;
    dmgr_set_server_cmd_dispatch(count_dispatch);
    auto c = login(g, login_resp(0, 0));
    ASSERT_TRUE(wait_state(DMGR_LOGGED_IN));
    EXPECT_EQ(zeph_start(), 0);
    // With start flag 0, the command (id 5), the switch message (id 36) and the ping all stay off:
    // nothing reaches dispatch, no id 36 message comes, and dmgr_send_ping fails.
    ASSERT_TRUE(c->send(5, {}, true));
    on_kernel([] { dmgr_set_switch(0); });
    EXPECT_FALSE(c->expect(36, 300ms).has_value());
    EXPECT_EQ(g_dispatched.load(), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(upload_switch(), 0);
    int rc = 0;
    on_kernel([&] { rc = dmgr_send_ping(); });
    EXPECT_EQ(rc, 14339);
}

TEST_F(Login, StartFlagStartsServicesOnceAndReports) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    // Message 29 is the client-info report sent after the login; its record in field 2 holds 25
    // tags.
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
    // Field 19 reads 0xFFFFFFFF, the same value a limit of -1 gives in field 20.
    EXPECT_EQ(ln::as_uint(*r.find(19)), 0xFFFFFFFFu);
    EXPECT_EQ(r.tags().size(), 25u);
    EXPECT_NE(read_cfg().find("zeph_id=A0A1A2A3A4A5A6A7A8A9AAAB"), std::string::npos);
    EXPECT_EQ(calls(), (std::vector<std::string>{"upload start", "deploy start"}));

    // A second connection logs in again without a second start.
    c->close();
    ASSERT_TRUE(wait_for([] { return reconnects() == 1; }));
    advance(2000);
    // A different id (B0...) on the second login still brings a report, but the modules are not
    // started again.
    auto c2 = login(g, login_resp(0, 1, id_bytes(0xB0)));
    ASSERT_NE(c2, nullptr);
    EXPECT_TRUE(c2->expect(29, 5000ms).has_value());
    EXPECT_EQ(calls(), (std::vector<std::string>{"upload start", "deploy start"}));
    stop();
    // Stopping the node stops the modules in reverse order of their starts.
    EXPECT_EQ(calls(), (std::vector<std::string>{"upload start", "deploy start", "deploy stop",
                                                 "upload stop"}));
}

// Field 20 is the setting p2p_upload/upload_speed_limit, -1 (no limit) when
// absent, in the report after the login and in the answer to get_client_info.
TEST_F(Login, ClientInfoUploadLimitIsTheSetting) {
    // A setting of -1 and no setting at all both read 0xFFFFFFFF as an unsigned 32-bit value;
    // other values pass through unchanged.
    struct Case {
        const char *lines;
        uint64_t want;
    } cases[] = {
        {"", 0xFFFFFFFFu},
        {"[p2p_upload]\nupload_speed_limit=-1\n", 0xFFFFFFFFu},
        {"[p2p_upload]\nupload_speed_limit=0\n", 0},
        {"[p2p_upload]\nupload_speed_limit=512000\n", 512000},
    };
    // Each case starts and stops its own node within one test, so stop() and started_node() must
    // work when run again.
    for (const Case &k : cases) {
        Options o;
        o.extra_cfg = k.lines;
        auto c = started_node(o);
        ASSERT_NE(c, nullptr) << k.lines;
        ln::Message report = next_record(*c, 29);
        ASSERT_NE(report.find(20), nullptr) << k.lines;
        EXPECT_EQ(ln::as_uint(*report.find(20)), k.want) << k.lines;
        ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_CLIENT_INFO));
        ln::Message answer = next_record(*c, MGR_MSG_GET_CLIENT_INFO_RESP);
        ASSERT_NE(answer.find(20), nullptr) << k.lines;
        EXPECT_EQ(ln::as_uint(*answer.find(20)), k.want) << k.lines;
        c.reset();
        stop();
    }
}

TEST_F(Login, ClientInfoCarriesUpnpPorts) {
    // Without the peer transport both bound ports read 0.
    const zeph_upnp_item items[] = {{1, 9, 7001}, {0, 0, 7002}, {1, 0, 7003}, {0, 0, 7004}};
    ASSERT_EQ(zc_upnp_set(items, 4), 0);
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    ln::Message r = next_record(*c, 29);
    ASSERT_EQ(r.tags().size(), 25u);
    EXPECT_EQ(ln::as_uint(*r.find(23)), 1u);
    EXPECT_EQ(ln::as_uint(*r.find(24)), 7002u);
    EXPECT_EQ(ln::as_uint(*r.find(25)), 7003u);
    EXPECT_EQ(ln::as_uint(*r.find(2)), (uint64_t)kProduct);
    auto peer = ln::as_str(*r.find(1));
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->size(), 16u);
    EXPECT_EQ(ln::as_str(*r.find(6)), std::string("0.7.2.43041"));
}

TEST_F(Login, GatewayInfoMembers) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->expect(29, 5000ms).has_value());
    cJSON *o = cJSON_CreateObject();
    on_kernel([&] { dmgr_fill_gateway_info(o); });
    auto num = [&](const char *name) {
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(o, name);
        return m != nullptr && cJSON_IsNumber(m) ? m->valuedouble : -1.0;
    };
    // After one login with the clock not moved, each message counter reads 1 and the times
    // relative to zeph_start read 0.
    EXPECT_EQ(num("udp_query_dns_cnt"), 1);
    EXPECT_EQ(num("tcp_query_dns_cnt"), 0);
    EXPECT_EQ(num("gateway_port"), g.port());
    EXPECT_EQ(num("is_gateway_login_ok"), 1);
    EXPECT_EQ(num("dmgr_state"), 2);
    EXPECT_EQ(num("upload_module_switch"), 1);
    EXPECT_EQ(num("[c->s] login"), 1);
    EXPECT_EQ(num("[s->c] login_resp"), 1);
    EXPECT_EQ(num("[c->s] report_client_info"), 1);
    EXPECT_EQ(num("last_recv_data_tims_sec(relative to zeph_start)"), 0);
    EXPECT_EQ(num("last_ping_time_sec(relative to zeph_start)"), 0);
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(o, "recv_login_resp"), nullptr);
    // With no failure recorded there is no "errcode" member, whereas the back-off tests count one
    // per failure.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(o, "errcode"), nullptr);
    cJSON_Delete(o);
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
    // Once the services have started, the switch sends message 36 with 4 tags, and field 4 carries
    // the new value 0.
    on_kernel([] { dmgr_set_switch(0); });
    ln::Message r = next_record(*c, 36);
    EXPECT_TRUE(r.encrypted);
    ASSERT_EQ(r.tags().size(), 4u);
    EXPECT_EQ(ln::as_uint(*r.find(4)), 0u);
    EXPECT_EQ(upload_switch(), 0);
    // The same command id 5 that was dropped with start flag 0 now reaches the dispatch hook once.
    ASSERT_TRUE(c->send(5, {ln::bytes(1, id_bytes(0))}, true));
    EXPECT_TRUE(wait_for([] { return g_dispatched.load() == 1; }));
}

}  // namespace
}  // namespace dmgr_test
