// The gateway's commands through localnet's gateway: each is answered (or
// acted on) once the service modules run, and nothing else comes back.
#include <cJSON.h>

#include <atomic>
#include <optional>
#include <set>
#include <tuple>

#include "dmgr_fixture.h"
#include "env/settings.h"
#include "platform/vx_platform_hooks.h"

namespace dmgr_test {
namespace {

// -1 means the node has not asked to exit.
std::atomic<int32_t> g_exit_status{-1};
void record_exit(int32_t status) {
    g_exit_status = status;
}

class ServerCmdTest : public NodeTest {
  protected:
    void SetUp() override {
        NodeTest::SetUp();
        g_exit_status = -1;
        // With the exit hook set, the end command records its status instead of ending the test
        // process.
        vx_hook_set_process_exit(record_exit);
    }
    void TearDown() override {
        NodeTest::TearDown();
        vx_hook_set_process_exit(nullptr);
        // deploy_switch is global and outlives the test, so it is put back to 1, the value
        // ControlSwitchesAndEnds ends with before its last command.
        g_zc_host.deploy_switch.store(1);
    }
};

TEST_F(ServerCmdTest, QueriesAreAnswered) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    struct Case {
        uint32_t sent;
        uint32_t answer;
    };
    // Each pair is the message sent and the answer it must bring.
    for (const Case &k : {Case{5, 6}, Case{8, 9}, Case{34, 36}, Case{37, 38}}) {
        ASSERT_TRUE(gw_send(*c, k.sent)) << k.sent;
        auto m = c->expect(k.answer, 5000ms);
        ASSERT_TRUE(m.has_value()) << k.sent;
        if (k.answer == 9) {
            // No store runs in this node.
            ASSERT_NE(m->find(2), nullptr);
            ASSERT_NE(m->find(3), nullptr);
            // value_or(1) makes a missing or unreadable value fail the check instead of passing as
            // 0.
            EXPECT_EQ(ln::as_uint(*m->find(2)).value_or(1), 0u);
            EXPECT_EQ(ln::as_uint(*m->find(3)).value_or(1), 0u);
        }
        if (k.answer == 38) {
            ASSERT_NE(m->find(1), nullptr);
            EXPECT_EQ(ln::as_str(*m->find(1)).value_or("?"), "0");
            ASSERT_NE(m->find(2), nullptr);
            EXPECT_EQ(m->find(2)->raw, id_bytes(0xA0));
            ASSERT_NE(m->find(3), nullptr);
            // Field 3 is JSON text whose result holds gateway_info and the node's id as upper-case
            // hex.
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
        ASSERT_TRUE(gw_send(*c, id)) << id;
        expect_nothing(*c);
    }
}

TEST_F(ServerCmdTest, ControlSwitchesAndEnds) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    // Field 2 chooses the action: 0 turns the switches off and 1 turns them on, each answered with
    // a running-info report; 7 does nothing at all; 2 ends the process with status 0.
    ASSERT_TRUE(gw_send(*c, MGR_MSG_CONTROL_CLIENT, {ln::u8(2, 0)}));
    ASSERT_TRUE(c->expect(MGR_MSG_REPORT_CLIENT_RUNNING_INFO, 5000ms).has_value());
    EXPECT_TRUE(wait_for([] { return upload_switch() == 0; }));
    EXPECT_EQ(g_zc_host.deploy_switch.load(), 0);

    ASSERT_TRUE(gw_send(*c, MGR_MSG_CONTROL_CLIENT, {ln::u8(2, 1)}));
    ASSERT_TRUE(c->expect(MGR_MSG_REPORT_CLIENT_RUNNING_INFO, 5000ms).has_value());
    EXPECT_TRUE(wait_for([] { return upload_switch() == 1; }));
    EXPECT_EQ(g_zc_host.deploy_switch.load(), 1);

    ASSERT_TRUE(gw_send(*c, MGR_MSG_CONTROL_CLIENT, {ln::u8(2, 7)}));
    expect_nothing(*c);
    EXPECT_EQ(g_exit_status.load(), -1);
    EXPECT_EQ(upload_switch(), 1);

    ASSERT_TRUE(gw_send(*c, MGR_MSG_CONTROL_CLIENT, {ln::u8(2, 2)}));
    EXPECT_TRUE(wait_for([] { return g_exit_status.load() == 0; }));
}

TEST_F(ServerCmdTest, UnansweredUntilTheServiceModulesStart) {
    start();
    // Logged in, but with this login answer the service modules do not start, so the query gets no
    // reply.
    auto c = login(g, login_resp(0, 0));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_state(DMGR_LOGGED_IN));
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_CLIENT_INFO));
    EXPECT_FALSE(c->expect(MGR_MSG_GET_CLIENT_INFO_RESP, 300ms).has_value());
}

using Item = std::tuple<std::string, std::string, std::string>;

// Every item of the saved file as a reload sees it.
std::set<Item> load_items(const std::string &path) {
    // Reloads the file through the settings library and walks its circular lists, where each list
    // head is a sentinel that ends the loop.
    settings s;
    settings_init(&s);
    EXPECT_EQ(settings_load(&s, path.c_str()), 0);
    std::set<Item> out;
    for (list_node *n = s.sections.head.next; n != &s.sections.head; n = n->next) {
        const settings_section *sec = (const settings_section *)n->data;
        for (list_node *i = sec->items.head.next; i != &sec->items.head; i = i->next) {
            const settings_item *it = (const settings_item *)i->data;
            out.insert({sec->name, it->key, it->value});
        }
    }
    settings_close(&s);
    return out;
}

// Field 2 is an array with one record per item, carrying its section, key and value as fields 1, 2
// and 3.
ln::Field config_items(const std::vector<Item> &items) {
    std::vector<ln::Bytes> elems;
    for (const Item &i : items) {
        elems.push_back(ln::record_value(
            {ln::str(1, std::get<0>(i)), ln::str(2, std::get<1>(i)), ln::str(3, std::get<2>(i))}));
    }
    return ln::array(2, elems);
}

// Each message pairs a bad item with a good one. The good item is always saved; the bad one is
// saved only when a reload reads it back unchanged, so only " 7 " survives, trimmed to "7". Items
// that would inject a section, break a line, leave the section or key empty, or carry '=', a
// bracket, a leading '#', a trailing space or a blank value are left out.
TEST_F(ServerCmdTest, DispatchConfigSavesOnlyWhatReloadsTheSame) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    struct Row {
        Item bad;
        std::optional<Item> kept;  // what a reload finds of it
    };
    const std::vector<Row> rows = {
        {{"t", "v", "1\n[env]\npeerid=X"}, {}},
        {{"a\r\nb", "k", "1"}, {}},
        {{"", "k", "1"}, {}},
        {{"t", "x=y", "1"}, {}},
        {{"t", "[env]", "1"}, {}},
        {{"t", " #c", "1"}, {}},
        {{"t", "k ", "1"}, {}},
        {{"t", "", "1"}, {}},
        {{"t", "blank", "  "}, {}},
        {{"t", "v7", " 7 "}, Item{"t", "v7", "7"}},
    };
    // Starting from the file as it is makes the comparison also prove that nothing else changed.
    std::set<Item> want = load_items(cfg_file());
    for (size_t i = 0; i < rows.size(); i++) {
        // The row index keeps each good key distinct.
        Item ok{"t", "ok" + std::to_string(i), std::to_string(i)};
        ASSERT_TRUE(gw_send(*c, MGR_MSG_DISPATCH_CONFIG, {config_items({rows[i].bad, ok})})) << i;
        expect_nothing(*c);
        want.insert(ok);
        if (rows[i].kept) {
            want.insert(*rows[i].kept);
        }
        EXPECT_EQ(load_items(cfg_file()), want) << "row " << i << "\n" << read_cfg();
    }
    // Over 1024 items: the whole message is dropped.
    std::vector<Item> many;
    // 1025 is one more than the 1024 items accepted.
    for (int i = 0; i < 1025; i++) {
        many.push_back({"t", "m" + std::to_string(i), "1"});
    }
    ASSERT_TRUE(gw_send(*c, MGR_MSG_DISPATCH_CONFIG, {config_items(many)}));
    expect_nothing(*c);
    EXPECT_EQ(load_items(cfg_file()), want);
}

TEST_F(ServerCmdTest, DispatchedPingIntervalAppliesAtOnce) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(gw_send(*c, MGR_MSG_DISPATCH_CONFIG,
                        {config_items({{"dmgr", "ping_inerval_sec", "120"}})}));
    expect_nothing(*c);
    // With 120 s applied at once, there is no ping 66 s in and one by 126 s.
    advance(66000, 5000);
    EXPECT_FALSE(c->expect(3, 100ms).has_value());
    advance(60000, 5000);
    EXPECT_TRUE(c->expect(3, 5000ms).has_value());
    // Saved, and a new manager reads it.
    EXPECT_EQ(load_items(cfg_file()).count({"dmgr", "ping_inerval_sec", "120"}), 1u);
    uint32_t interval = 0;
    // Reinit runs on the kernel thread and reads the interval back from the saved file.
    on_kernel([&] {
        dmgr_uninit();
        dmgr_init();
        interval = g_dmgr->cfg.ping_interval_sec;
    });
    EXPECT_EQ(interval, 120u);
}

}  // namespace
}  // namespace dmgr_test
