// The host program's line commands against localnet's naming server and
// gateway: the loaded library and the linked twin with a scaled clock run the
// client's start, its queries and a clean shutdown.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "localnet_child.h"
#include "tests/support/json_line_process.h"
#include "tests/support/loopback.h"

namespace {

using zeph_test::JsonLineProcess;
using zeph_test::num;
using zeph_test::str;

std::string read_file(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct HostKind {
    const char *name;
    const char *program;
    std::vector<std::string> extra;  // after CFG_DIR DATA_DIR
};

void PrintTo(const HostKind &kind, std::ostream *os) {
    *os << kind.name;
}

class HostCommands : public ::testing::TestWithParam<HostKind> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zeph_host_cmd.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cfg = dir + "/cfg";
        data = dir + "/data";
        record = dir + "/localnet-mgr.log";
        ASSERT_TRUE(net.start(LOCALNET_PROGRAM, record));
        std::string profiles = cfg + "/zeph_210/Profiles";
        ASSERT_EQ(system(("mkdir -p '" + profiles + "'").c_str()), 0);
        // Ports the system just had free, not ones derived from the pid.
        std::string settings = net.node_settings();
        for (const char *key : {"tcp_port=", "udp_port="}) {
            size_t at = settings.find(key);
            ASSERT_NE(at, std::string::npos);
            size_t eol = settings.find('\n', at);
            settings.replace(
                at, eol - at,
                key + std::to_string(netns::free_port(key[0] == 't' ? SOCK_STREAM : SOCK_DGRAM)));
        }
        std::ofstream(profiles + "/zeph.cfg") << settings;
    }
    void TearDown() override {
        host.stop();
        net.stop();
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    // Sends one command and returns its answer (deleted by the caller).
    cJSON *ask(const std::string &line, int timeout_ms = 10000) {
        std::string event = line.substr(0, line.find(' '));
        host.command(line);
        return host.wait_event(event, timeout_ms);
    }
    int ask_rc(const std::string &line) {
        cJSON *a = ask(line);
        int rc = num(a, "rc");
        cJSON_Delete(a);
        return rc;
    }

    JsonLineProcess host;
    LocalnetChild net;
    std::string dir, cfg, data, record;
};

TEST_P(HostCommands, ClientStartQueriesAndCleanEnd) {
    const HostKind &kind = GetParam();
    std::vector<std::string> args;
    if (std::string(kind.name) == "loaded") {
        args.push_back(ZEPH_CLIENT_LIB);
    }
    args.push_back(cfg);
    args.push_back(data);
    args.insert(args.end(), kind.extra.begin(), kind.extra.end());
    ASSERT_TRUE(host.start(kind.program, args));

    // Nothing answers for a node that is not there yet; bad lines are named.
    EXPECT_NE(ask_rc("state"), 0);
    cJSON *a = ask("init 1 2 3");
    EXPECT_NE(str(a, "error"), "");
    cJSON_Delete(a);
    a = ask("bogus");
    EXPECT_EQ(str(a, "error"), "unknown command");
    cJSON_Delete(a);

    a = ask("init 0 4242");
    ASSERT_EQ(num(a, "rc"), 0);
    EXPECT_EQ(num(a, "user_rc"), 0);
    EXPECT_EQ(str(a, "quota_text"), "18446744073709551615");
    cJSON_Delete(a);
    a = ask("start");
    ASSERT_EQ(num(a, "rc"), 0);
    EXPECT_EQ(num(a, "upload_speed_rc"), 0);
    EXPECT_EQ(num(a, "deploy_speed_rc"), 0);
    // The gateway gives the node its id at login, which may already have
    // come by the time start answers: no id yet, or the gateway's.
    const std::string early = str(a, "zeph_id");
    EXPECT_TRUE(early == "000000000000000000000000" || early == "590000000000000000000001")
        << early;
    cJSON_Delete(a);

    int state = -1;
    std::string id;
    for (int i = 0; i < 200 && state != 2; i++) {
        a = ask("state");
        state = num(a, "state");
        id = str(a, "zeph_id");
        cJSON_Delete(a);
        if (state != 2) {
            usleep(100000);
        }
    }
    ASSERT_EQ(state, 2);
    EXPECT_EQ(id, "590000000000000000000001");
    // The login carries the host's user id as text and product 210.
    std::string rec = read_file(record);
    EXPECT_NE(rec.find("id=1 "), std::string::npos) << rec;
    EXPECT_NE(rec.find(" 2:5:3432343200 "), std::string::npos) << rec;
    EXPECT_NE(rec.find(" 4:4:000000d2 "), std::string::npos) << rec;

    // No quota: the disk's free space in whole 512 MiB data files, never the
    // all-ones value wrapped into something else.
    a = ask("space");
    EXPECT_EQ(num(a, "rc"), 0);
    uint64_t quota = strtoull(str(a, "quota_text").c_str(), nullptr, 10);
    uint64_t used = strtoull(str(a, "used_text").c_str(), nullptr, 10);
    cJSON_Delete(a);
    struct statvfs fs = {};
    ASSERT_EQ(statvfs(data.c_str(), &fs), 0);
    uint64_t disk = (uint64_t)fs.f_blocks * fs.f_frsize;
    EXPECT_GT(quota, 0u);
    EXPECT_EQ(quota % (512ull << 20), 0u) << quota;
    EXPECT_LE(quota, disk) << quota;
    EXPECT_LE(used, quota);

    a = ask("clientinfo");
    EXPECT_EQ(num(a, "rc"), 0);
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(a, "doc"))) << cJSON_PrintUnformatted(a);
    cJSON_Delete(a);

    // A later upload limit reaches the upload server (at its next tick), as
    // the document shows.
    EXPECT_EQ(ask_rc("speed upload 2048"), 0);
    int limit = 0;
    for (int i = 0; i < 50 && limit != 2048; i++) {
        a = ask("clientinfo");
        const cJSON *up = cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(a, "doc"), "result"), "upload_info");
        limit = num(const_cast<cJSON *>(up), "upload_limit");
        cJSON_Delete(a);
        if (limit != 2048) {
            usleep(100000);
        }
    }
    EXPECT_EQ(limit, 2048);
    EXPECT_EQ(ask_rc("speed deploy -1"), 0);
    a = ask("speed");
    EXPECT_EQ(num(a, "rc"), 0);
    cJSON_Delete(a);
    a = ask("speed sideways 1");
    EXPECT_NE(str(a, "error"), "");
    cJSON_Delete(a);

    EXPECT_EQ(ask_rc("upnp set tcp:4000:14000 udp:4001:14001"), 0);
    EXPECT_EQ(ask_rc("upnp unset"), 0);
    a = ask("upnp set tcp:70000:1");
    EXPECT_NE(str(a, "error"), "");
    cJSON_Delete(a);

    a = ask("stats");
    EXPECT_GT(strtoull(str(a, "heap_text").c_str(), nullptr, 10), 0u);
    EXPECT_GE(num(a, "fds"), 3);
    EXPECT_GE(num(a, "threads"), 2);
    cJSON_Delete(a);

    EXPECT_EQ(ask_rc("stop"), 0);
    int running = -1;
    for (int i = 0; i < 50 && running != 0; i++) {
        a = ask("state");
        running = num(a, "running");
        cJSON_Delete(a);
        if (running != 0) {
            usleep(100000);
        }
    }
    EXPECT_EQ(running, 0);
    EXPECT_EQ(ask_rc("uninit"), 0);
    a = ask("quit");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(a, "uninit_rc"), nullptr);
    cJSON_Delete(a);
    EXPECT_EQ(host.wait_exit(20000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostCommands,
    ::testing::Values(HostKind{"loaded", ZEPH_HOST_PROGRAM, {"--commands"}},
                      HostKind{"linked", ZEPH_HOST_STATIC_PROGRAM, {"--clock-scale", "10"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
