// One node per test process: the node library through its exports, logged
// into `localnet mgr`, its cache filled by cache_fill, content keys from
// `localnet keys`; downloaders are `localnet download` children.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ptl/ptl.h"
#include "tests/support/kernel_call.h"
#include "tests/support/test_sys.h"
#include "upload_children.h"
#include "upload_manager/p2p_upload_key_manager.h"
#include "upload_manager/upload_manager.h"
#include "zeph_client/zeph_client.h"
#include "zeph_mgr/dmgr.h"

namespace upload_test {

// Every node and downloader in a test derives the content from kSeed, so both sides produce the
// same bytes. kSize is 8 << 20 = 8388608 bytes, the default length.
constexpr uint64_t kSeed = 5;
constexpr uint64_t kSize = 8ull << 20;

// Polls pred every 5 ms until the steady-clock deadline, then checks it once more, so a condition
// that becomes true during the last sleep still counts. With timeout_ms 0 it is a single check.
inline bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Slurps the whole file through rdbuf. If the file can't be opened, nothing is inserted and the
// result is empty, which the 40-character gcid assertion in start_node then catches.
inline std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own temp directory. start_keys and start_node launch the children and the
// in-process node, and download runs a downloader against them. TearDown undoes only what was
// started: the node only if init succeeded, while stopping a child that never started is left to
// Child.
class UploadNode : public ::testing::Test {
  protected:
    // Only the directory is created here. cfg, data and the record log are just paths until
    // start_node writes to them.
    void SetUp() override {
        dir = zeph_test::make_temp_dir("zeph_upload.");
        ASSERT_FALSE(dir.empty());
        cfg = dir + "/cfg";
        data = dir + "/data";
        record = dir + "/localnet-mgr.log";
    }

    // The node is uninitialised before its key and manager children are stopped. The key endpoint
    // is then cleared, so a later test in the same process starts with none set.
    void TearDown() override {
        if (node_running) {
            EXPECT_EQ(zeph_client_uninit(), 0);
        }
        keys.stop();
        mgr.stop();
        p2p_upload_key_set_endpoint(nullptr, 0);
        EXPECT_TRUE(zeph_test::remove_tree(dir));
    }

    // The key server child with a fault ("none" for good answers).
    void start_keys(const std::string &fault = "none") {
        // Calling this a second time replaces the earlier key child, for example to change the
        // fault.
        keys.stop();
        ASSERT_TRUE(keys.start(LOCALNET_PROGRAM, {"keys", "--port", "0", "--fault", fault}));
        std::string line = keys.line_starting("keys 127.0.0.1:", 10000);
        unsigned port = 0;
        ASSERT_EQ(sscanf(line.c_str(), "keys 127.0.0.1:%u", &port), 1) << line;
        key_port = (uint16_t)port;
        // The node's key manager is pointed at the child as soon as its port is known, so the node
        // can be started before or after this call.
        p2p_upload_key_set_endpoint("127.0.0.1", key_port);
    }

    // Fills the cache, starts localnet's manager and the node, waits for the
    // login and the service modules. extra: more zeph.cfg lines.
    void start_node(const std::string &extra = "", uint64_t size = kSize) {
        // Runs cache_fill through the shell with single-quoted paths. It fills the data directory
        // with size bytes from kSeed and writes the content's gcid to gcid.txt.
        std::string fill = std::string("'") + CACHE_FILL_PROGRAM + "' '" + data + "' " +
                           std::to_string(kSeed) + " " + std::to_string(size) + " > '" + dir +
                           "/gcid.txt'";
        ASSERT_EQ(system(fill.c_str()), 0);
        gcid_hex = read_text(dir + "/gcid.txt");
        // Trailing newlines are stripped; the remaining 40 hex characters are checked next.
        while (!gcid_hex.empty() && gcid_hex.back() == '\n') {
            gcid_hex.pop_back();
        }
        ASSERT_EQ(gcid_hex.size(), 40u);
        // The manager prints one line for its naming port and one for its gateway port. Each is
        // awaited for up to 10 s, and a line missing the port fails the sscanf assertion.
        ASSERT_TRUE(mgr.start(LOCALNET_PROGRAM, {"mgr", "--record", record}));
        unsigned naming = 0, gateway = 0;
        std::string l1 = mgr.line_starting("naming 127.0.0.1:", 10000);
        std::string l2 = mgr.line_starting("gateway 127.0.0.1:", 10000);
        ASSERT_EQ(sscanf(l1.c_str(), "naming 127.0.0.1:%u", &naming), 1);
        ASSERT_EQ(sscanf(l2.c_str(), "gateway 127.0.0.1:%u", &gateway), 1);
        std::string profiles = cfg + "/zeph_210/Profiles";
        ASSERT_TRUE(zeph_test::make_dirs(profiles));
        // Ports: a start the transport walks up from when taken.
        unsigned base = 20000 + (unsigned)(getpid() * 7919u) % 30000;
        std::ofstream out(profiles + "/zeph.cfg");
        // Sends naming and gateway traffic to the manager child and every ptl server address to
        // localhost. extra is written last.
        out << "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" << naming
            << "\nzeph_gateway_server_host=127.0.0.1\nzeph_gateway_server_port=" << gateway
            << "\n[ptl]\nnat_server_addr=127.0.0.1\nping_server_addr=127.0.0.1\n"
            << "netcheck_server_addr=127.0.0.1\ntcp_port=" << base << "\nudp_port=" << base + 1
            << "\n"
            << extra;
        out.close();
        ASSERT_EQ(zeph_client_init(210, cfg.c_str(), (int32_t)cfg.size(), data.c_str(),
                                   (int32_t)data.size(), 1ull << 30),
                  0);
        // Set right after a successful init, so TearDown still uninitialises the node if start or
        // the login wait fails below.
        node_running = true;
        // Optional hook that runs after init but before zeph_client_start.
        if (before_login) {
            before_login();
        }
        ASSERT_EQ(zeph_client_start(), 0);
        // Succeeds only once dmgr reports DMGR_LOGGED_IN and the start flag is 1, within 20 s.
        ASSERT_TRUE(wait_until(
            [] {
                int32_t s = -1, e = 0, on = 0;
                dmgr_get_state(&s, &e);
                dmgr_get_zeph_start(&on);
                return s == DMGR_LOGGED_IN && on == 1;
            },
            20000));
        // Reads the node's TCP port on the kernel; 0 means no port was reported.
        zeph_test::on_kernel([this] { ptl_get_tcp_port(&node_port); });
        ASSERT_NE(node_port, 0);
    }

    // Snapshot of the upload manager's counters, taken on the kernel through on_kernel.
    upload_manager_counts counts() {
        upload_manager_counts c = {};
        zeph_test::on_kernel([&] { upload_manager_get_counts(&c); });
        return c;
    }

    // A downloader child; its summary line's counts.
    struct Summary {
        unsigned served = 0, refused = 0, failed = 0;
        std::string output;
    };
    // Passes the node port, gcid, size_, seed and key port to the child, with more appended after
    // them. If the child fails to start, the result is all zeros with empty output. If the
    // returned line doesn't match the summary format, the counts stay zero. The child's full
    // output is kept for failure messages.
    Summary download(std::vector<std::string> more, int timeout_ms = 60000) {
        std::vector<std::string> args = {"download",
                                         "--port",
                                         std::to_string(node_port),
                                         "--gcid",
                                         gcid_hex,
                                         "--size",
                                         std::to_string(size_),
                                         "--seed",
                                         std::to_string(kSeed),
                                         "--key-port",
                                         std::to_string(key_port)};
        args.insert(args.end(), more.begin(), more.end());
        Child d;
        Summary s;
        if (!d.start(LOCALNET_PROGRAM, args)) {
            return s;
        }
        std::string line = d.line_starting("{\"event\":\"summary\"", timeout_ms);
        sscanf(line.c_str(), "{\"event\":\"summary\",\"served\":%u,\"refused\":%u,\"failed\":%u}",
               &s.served, &s.refused, &s.failed);
        s.output = d.seen();
        d.stop();
        return s;
    }

    std::string dir, cfg, data, record, gcid_hex;
    Child mgr, keys;
    uint16_t key_port = 1;  // nothing listens there unless start_keys ran
    uint16_t node_port = 0;
    // Sent to downloaders as --size. start_node's size argument does not change it.
    uint64_t size_ = kSize;
    bool node_running = false;
    std::function<void()> before_login;
};

}  // namespace upload_test
