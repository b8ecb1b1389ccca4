// The client-info document: refused before the login, then built with its
// members in the order operators' tools read them.
#include <cJSON.h>

#include <string>
#include <vector>

#include "common/mempool.h"
#include "dmgr_fixture.h"
#include "p2p_monitor/p2p_monitor.h"

namespace dmgr_test {
namespace {

// Runs p2p_monitor_build_client_info on the kernel thread of a NodeTest node. It checks the
// refusal before login, the answer while the manager's state still reads logged in after a lost
// connection, and the member order of the unformatted JSON. names() returns an object's member
// keys in document order, which is what the order checks compare. build() copies the text and
// frees the builder's buffer with vx_free, so each Built holds its own copy.
std::vector<std::string> names(const cJSON *o) {
    std::vector<std::string> out;
    for (const cJSON *c = o != nullptr ? o->child : nullptr; c != nullptr; c = c->next) {
        out.push_back(c->string);
    }
    return out;
}

struct Built {
    // -1 until the builder has run.
    int rc = -1;
    std::string text;
};

Built build(int32_t detail) {
    Built b;
    // The builder runs on the kernel thread; the text is copied out before vx_free releases it.
    on_kernel([&] {
        char *p = nullptr;
        b.rc = p2p_monitor_build_client_info(&p, detail);
        if (p != nullptr) {
            b.text = p;
            vx_free(p);
        }
    });
    return b;
}

// Every fs_info member after the two leading ones, in the order they must appear.
const std::vector<std::string> kFsStatistics = {"max_file_num",
                                                "store_dir",
                                                "is_index_exist",
                                                "check_index_result",
                                                "runtime_index_broken_cnt",
                                                "meta_key_error_cnt",
                                                "index_file_reset_cnt",
                                                "index_file_create_time",
                                                "calc_crc_cnt",
                                                "current_index_crc",
                                                "opt_store_cnt",
                                                "bcid_check_ok_len",
                                                "bcid_check_error_len",
                                                "opt_read_cnt",
                                                "read_cache_hit_cnt",
                                                "total_read_len",
                                                "opt_remove_cnt",
                                                "total_remove_len",
                                                "upload_check_error_cnt"};

class ClientInfoDocTest : public NodeTest {};

TEST_F(ClientInfoDocTest, RefusedUntilLoggedIn) {
    start();
    Built b = build(1);
    // After start() with no login, the builder returns 14338 and no text comes back.
    EXPECT_EQ(b.rc, 14338);
    EXPECT_TRUE(b.text.empty());
    // p is preset to a known non-null value, so the check below proves that a refused call leaves
    // the out pointer unchanged.
    char *p = (char *)this;
    on_kernel([&] { EXPECT_EQ(p2p_monitor_build_client_info(&p, 0), 14338); });
    EXPECT_EQ(p, (char *)this);
}

// The rule is the manager's state, not a live login: a broken connection
// still answers until the reconnect timer starts the next attempt.
TEST_F(ClientInfoDocTest, AnsweredAfterABreakWhileTheStateIsLoggedIn) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    c->close();
    // Waits until the login flag has dropped and exactly one reconnect has been counted. In that
    // window the state still reads DMGR_LOGGED_IN.
    ASSERT_TRUE(wait_for([] {
        int ok = 1;
        on_kernel([&] { ok = dmgr_is_login_ok(); });
        return ok == 0 && reconnects() == 1;
    }));
    EXPECT_EQ(state(), DMGR_LOGGED_IN);
    Built b = build(0);
    EXPECT_EQ(b.rc, 0);
    EXPECT_NE(b.text.find("\"name\":\"client_info\""), std::string::npos) << b.text;
}

TEST_F(ClientInfoDocTest, MembersInOrderShortAndDetailed) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    // Detail 0 and 1 must list the same members except gateway_info. Only the detailed document
    // has it, placed just before ptl_info.
    for (int32_t detail : {0, 1}) {
        Built b = build(detail);
        ASSERT_EQ(b.rc, 0) << detail;
        EXPECT_EQ(b.text.find('\n'), std::string::npos) << "unformatted";
        cJSON *doc = cJSON_Parse(b.text.c_str());
        ASSERT_NE(doc, nullptr) << b.text;
        EXPECT_EQ(names(doc), (std::vector<std::string>{"err_code", "result", "name"}));
        EXPECT_STREQ(cJSON_GetObjectItem(doc, "name")->valuestring, "client_info");
        EXPECT_EQ(cJSON_GetObjectItem(doc, "err_code")->valueint, 0);
        const cJSON *r = cJSON_GetObjectItem(doc, "result");
        std::vector<std::string> want = {
            "now_time",        "peerid",      "os_platform", "zeph_version",
            "nat_type",        "init_cnt",    "uninit_cnt",  "zeph_run_start_time",
            "online_time_sec", "zeph_id",     "user_id",     "zeph_product_id",
            "is_zeph_start",   "deploy_info", "upload_info", "fs_info"};
        if (detail) {
            want.push_back("gateway_info");
        }
        want.push_back("ptl_info");
        EXPECT_EQ(names(r), want) << detail;
        // The node id of the login answer, as 24 upper-case hex digits.
        EXPECT_STREQ(cJSON_GetObjectItem(r, "zeph_id")->valuestring, "A0A1A2A3A4A5A6A7A8A9AAAB");
        EXPECT_EQ(cJSON_GetObjectItem(r, "is_zeph_start")->valueint, 1);
        EXPECT_EQ(cJSON_GetObjectItem(r, "zeph_product_id")->valueint, 0);
        EXPECT_EQ(strlen(cJSON_GetObjectItem(r, "peerid")->valuestring), 16u);
        EXPECT_STREQ(cJSON_GetObjectItem(r, "zeph_version")->valuestring, env_get_version_str());
        // Only the length of now_time is fixed: 19 characters.
        EXPECT_EQ(strlen(cJSON_GetObjectItem(r, "now_time")->valuestring), 19u);
        const std::vector<std::string> deploy = {
            "deploy_switch",       "deploy_speed_limit", "deploy_cur_valid_speed",
            "cur_recv_speed",      "deploy_pipe_cnt",    "total_deploy_valid_bytes",
            "total_recv_bytes",    "deploy_valid_ratio", "is_fs_available",
            "max_running_task_cnt"};
        std::vector<std::string> got = names(cJSON_GetObjectItem(r, "deploy_info"));
        // deploy_info is checked as a prefix only, so members after the ten listed ones are
        // allowed.
        ASSERT_GE(got.size(), deploy.size());
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + (long)deploy.size()), deploy);
        std::vector<std::string> fs = {"is_fs_available", "disk-srv-used"};
        fs.insert(fs.end(), kFsStatistics.begin(), kFsStatistics.end());
        const cJSON *f = cJSON_GetObjectItem(r, "fs_info");
        // fs_info must match exactly: the two leading members, then kFsStatistics.
        EXPECT_EQ(names(f), fs);
        // No store runs in this node.
        EXPECT_EQ(cJSON_GetObjectItem(f, "is_fs_available")->valueint, 0);
        EXPECT_STREQ(cJSON_GetObjectItem(f, "disk-srv-used")->valuestring, "0-0-0");
        if (detail) {
            const cJSON *gw = cJSON_GetObjectItem(r, "gateway_info");
            EXPECT_EQ(cJSON_GetObjectItem(gw, "is_gateway_login_ok")->valueint, 1);
        }
        // The ptl_info members are not pinned; the object only has to be non-empty.
        EXPECT_FALSE(names(cJSON_GetObjectItem(r, "ptl_info")).empty());
        cJSON_Delete(doc);
    }
}

}  // namespace
}  // namespace dmgr_test
