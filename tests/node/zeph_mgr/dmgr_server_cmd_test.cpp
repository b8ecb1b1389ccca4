// The gateway's commands through localnet's gateway: each is answered (or
// acted on) once the service modules run, and nothing else comes back.
#include <cJSON.h>

#include <atomic>

#include "dmgr_fixture.h"
#include "platform/vx_platform_hooks.h"

namespace dmgr_test {
namespace {

std::atomic<int32_t> g_exit_status{-1};
void record_exit(int32_t status) {
    g_exit_status = status;
}

class ServerCmdTest : public NodeTest {
  protected:
    void SetUp() override {
        NodeTest::SetUp();
        g_exit_status = -1;
        vx_hook_set_process_exit(record_exit);
    }
    void TearDown() override {
        NodeTest::TearDown();
        vx_hook_set_process_exit(nullptr);
        g_zc_host.deploy_switch.store(1);
    }
    static bool send(ln::GatewayConnection &c, uint32_t id, std::vector<ln::Field> more = {}) {
        std::vector<ln::Field> f = {ln::bytes(1, id_bytes(0xA0))};
        f.insert(f.end(), more.begin(), more.end());
        return c.send(id, f, true);
    }
    // Nothing but unsolicited reports came before the probe's answer.
    static void expect_nothing(ln::GatewayConnection &c) {
        ASSERT_TRUE(send(c, MGR_MSG_GET_CLIENT_INFO));
        EXPECT_TRUE(c.expect(MGR_MSG_GET_CLIENT_INFO_RESP, 5000ms).has_value());
    }
};

TEST_F(ServerCmdTest, QueriesAreAnswered) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    struct Case {
        uint32_t sent;
        uint32_t answer;
    };
    for (const Case &k : {Case{5, 6}, Case{34, 36}, Case{37, 38}}) {
        ASSERT_TRUE(send(*c, k.sent)) << k.sent;
        auto m = c->expect(k.answer, 5000ms);
        ASSERT_TRUE(m.has_value()) << k.sent;
        if (k.answer == 38) {
            ASSERT_NE(m->find(1), nullptr);
            EXPECT_EQ(ln::as_str(*m->find(1)).value_or("?"), "0");
            ASSERT_NE(m->find(2), nullptr);
            EXPECT_EQ(m->find(2)->raw, id_bytes(0xA0));
            ASSERT_NE(m->find(3), nullptr);
            cJSON *doc = cJSON_Parse(ln::as_str(*m->find(3)).value_or("").c_str());
            ASSERT_NE(doc, nullptr);
            const cJSON *r = cJSON_GetObjectItem(doc, "result");
            EXPECT_NE(cJSON_GetObjectItem(r, "gateway_info"), nullptr);
            EXPECT_STREQ(cJSON_GetObjectItem(r, "zeph_id")->valuestring,
                         "A0A1A2A3A4A5A6A7A8A9AAAB");
            cJSON_Delete(doc);
        }
    }
    // Ids without a command, or answers the node itself sends, do nothing;
    // the upload server (a recorder here) does not run, so 24 goes unanswered.
    for (uint32_t id : {4u, 6u, 24u, 47u, 99u}) {
        ASSERT_TRUE(send(*c, id)) << id;
        expect_nothing(*c);
    }
}

TEST_F(ServerCmdTest, ControlSwitchesAndEnds) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(send(*c, MGR_MSG_CONTROL_CLIENT, {ln::u8(2, 0)}));
    ASSERT_TRUE(c->expect(MGR_MSG_REPORT_CLIENT_RUNNING_INFO, 5000ms).has_value());
    EXPECT_TRUE(wait_for([] { return upload_switch() == 0; }));
    EXPECT_EQ(g_zc_host.deploy_switch.load(), 0);

    ASSERT_TRUE(send(*c, MGR_MSG_CONTROL_CLIENT, {ln::u8(2, 1)}));
    ASSERT_TRUE(c->expect(MGR_MSG_REPORT_CLIENT_RUNNING_INFO, 5000ms).has_value());
    EXPECT_TRUE(wait_for([] { return upload_switch() == 1; }));
    EXPECT_EQ(g_zc_host.deploy_switch.load(), 1);

    ASSERT_TRUE(send(*c, MGR_MSG_CONTROL_CLIENT, {ln::u8(2, 7)}));
    expect_nothing(*c);
    EXPECT_EQ(g_exit_status.load(), -1);
    EXPECT_EQ(upload_switch(), 1);

    ASSERT_TRUE(send(*c, MGR_MSG_CONTROL_CLIENT, {ln::u8(2, 2)}));
    EXPECT_TRUE(wait_for([] { return g_exit_status.load() == 0; }));
}

TEST_F(ServerCmdTest, UnansweredUntilTheServiceModulesStart) {
    start();
    auto c = login(g, login_resp(0, 0));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_state(DMGR_LOGGED_IN));
    ASSERT_TRUE(send(*c, MGR_MSG_GET_CLIENT_INFO));
    EXPECT_FALSE(c->expect(MGR_MSG_GET_CLIENT_INFO_RESP, 300ms).has_value());
}

}  // namespace
}  // namespace dmgr_test
