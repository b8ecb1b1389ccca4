// The real libzeph_client.so, loaded by path, against localnet's naming
// server and gateway; every case runs in its own process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "localnet_child.h"
#include "wait_for.h"
#include "zeph_lib.h"

namespace {

// Reads the whole file at p into a string; a path that cannot be opened yields an empty string, so
// callers polling a record that does not exist yet just see no matches.
std::string read_file(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts overlapping matches because each search restarts one character after the last hit: "aaa"
// holds "aa" twice.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

class InterfaceE2E : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX of tmpl in place, so dir takes the created folder's real name;
    // cfg, data and record all live under it and go with it in TearDown.
    void SetUp() override {
        char tmpl[] = "/tmp/zeph_e2e.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cfg = dir + "/cfg";
        data = dir + "/data";
        record = dir + "/localnet-mgr.log";
        std::string error;
        ASSERT_TRUE(zeph_lib_load(ZEPH_CLIENT_LIB, &lib, &error)) << error;
    }
    // Uninit runs only when the library loaded and before localnet stops, so the client never
    // outlives its servers; the folder is removed last.
    void TearDown() override {
        if (lib.handle != nullptr) {
            EXPECT_EQ(lib.zeph_client_uninit(), 0);
        }
        net.stop();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // The folder name zeph_210 matches the product id that init passes. The node ports come from
    // the pid: pid 123456 gives tcp 43456 and udp 53456, so processes whose pids differ modulo
    // 10000 do not collide.
    void start_localnet() {
        ASSERT_TRUE(net.start(LOCALNET_PROGRAM, record));
        std::string profiles = cfg + "/zeph_210/Profiles";
        ASSERT_EQ(system(("mkdir -p '" + profiles + "'").c_str()), 0);
        std::ofstream out(profiles + "/zeph.cfg");
        out << "[dmgr]\n"
            << "zeph_dns_server_host=127.0.0.1\n"
            << "zeph_dns_server_port=" << net.naming_port << "\n"
            << "zeph_gateway_server_host=127.0.0.1\n"
            << "zeph_gateway_server_port=" << net.gateway_port << "\n"
            << "[ptl]\n"
            << "nat_server_addr=127.0.0.1\n"
            << "ping_server_addr=127.0.0.1\n"
            << "netcheck_server_addr=127.0.0.1\n"
            << "tcp_port=" << 40000 + getpid() % 10000 << "\n"
            << "udp_port=" << 50000 + getpid() % 10000 << "\n";
    }
    // Product 210, each path with its byte length, and a quota of 1 << 30 bytes (1 GiB), which the
    // space query in ThreeRunsInOneProcess must report back.
    int init() {
        return lib.zeph_client_init(210, cfg.c_str(), (int32_t)cfg.size(), data.c_str(),
                                    (int32_t)data.size(), 1ull << 30);
    }
    // Gives the state on success, otherwise the nonzero return code; s starts at -1, which
    // LoginCycles reads as a library without a manager.
    int state() {
        int32_t s = -1, e = 0;
        int rc = lib.zeph_client_get_state(&s, &e);
        return rc == 0 ? s : rc;
    }

    zeph_lib lib;
    LocalnetChild net;
    std::string dir, cfg, data, record;
};

// Checks the count three ways: the loader's own count, the dynamic symbol table listed by nm, and
// each listed name being resolvable and starting with "zeph_".
TEST_F(InterfaceE2E, ExactlyTheTwentyFourExports) {
    EXPECT_EQ(zeph_lib_export_count(), 24);
    std::string cmd = std::string("nm -D --defined-only '") + ZEPH_CLIENT_LIB + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        char addr[64], type[8], name[400];
        // Only lines with address, type and name are counted; the widths keep each field inside
        // its buffer.
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) {
            names.insert(name);
        }
    }
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(names.size(), 24u);
    for (const std::string &n : names) {
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_NE(host_dl_symbol(lib.handle, n.c_str()), nullptr) << n;
        EXPECT_EQ(n.rfind("zeph_", 0), 0u) << n;
    }
}

// Three runs in one process: switches, data path, the explicit folder.
TEST_F(InterfaceE2E, ThreeRunsInOneProcess) {
    ASSERT_NO_FATAL_FAILURE(start_localnet());
    for (int cycle = 0; cycle < 3; cycle++) {
        // Each cycle must leave the library uninitialised, since the next init expects 0 and start
        // after uninit must give 1035.
        ASSERT_EQ(init(), 0) << cycle;
        EXPECT_EQ(lib.zeph_client_get_status(), 1);
        ASSERT_EQ(lib.zeph_client_stop(), 0);
        EXPECT_TRUE(wait_for([&] { return lib.zeph_client_get_status() == 0; }, 5000));
        ASSERT_EQ(lib.zeph_client_start(), 0);
        EXPECT_TRUE(wait_for([&] { return lib.zeph_client_get_status() == 1; }, 5000));
        char buf[1024] = {};
        // Passing one byte less than the zeroed buffer keeps a terminating zero after the path.
        ASSERT_EQ(lib.zeph_client_get_data_path(buf, sizeof buf - 1), 0);
        EXPECT_EQ(std::string(buf), data);
        // The cache store answers the space query: the host's quota, nothing used yet.
        uint64_t q = 0, u = 1;
        EXPECT_TRUE(wait_for([&] { return lib.zeph_client_get_current_space(&q, &u) == 0; }, 5000));
        EXPECT_EQ(q, 1ull << 30);
        EXPECT_EQ(u, 0u);
        ASSERT_EQ(lib.zeph_client_uninit(), 0);
        EXPECT_EQ(lib.zeph_client_start(), 1035);
    }
    EXPECT_NE(read_file(cfg + "/zeph_210/Profiles/zeph.cfg").find("[dmgr]"), std::string::npos);
}

// The host program loads the library by path, runs it and stops it cleanly.
TEST_F(InterfaceE2E, HostProgramRunsTheNode) {
    ASSERT_NO_FATAL_FAILURE(start_localnet());
    // Arguments are single-quoted: the library, cfg, data and a final "1".
    std::string cmd = std::string("'") + ZEPH_HOST_PROGRAM + "' '" + ZEPH_CLIENT_LIB + "' '" + cfg +
                      "' '" + data + "' 1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        out += line;
    }
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("(24 exports)"), std::string::npos) << out;
    EXPECT_NE(out.find("init (product 210, user 1001, 1 GiB): 0"), std::string::npos) << out;
    EXPECT_NE(out.find("data folder: " + data + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stop: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("uninit: 0"), std::string::npos) << out;
}

// Login, node id, switches reported to the gateway, three times.
TEST_F(InterfaceE2E, LoginCycles) {
    ASSERT_NO_FATAL_FAILURE(start_localnet());
    ASSERT_EQ(init(), 0);
    if (state() == -1) {
        GTEST_SKIP() << "the library has no manager yet: login cycles need it";
    }
    for (int cycle = 0; cycle < 3; cycle++) {
        if (cycle > 0) {
            ASSERT_EQ(init(), 0);
        }
        // Login can take up to 20 s; state 2 is the logged-in state this loop needs before reading
        // the id.
        ASSERT_TRUE(wait_for([&] { return state() == 2; }, 20000)) << cycle;
        unsigned char id[16] = {};
        ASSERT_EQ(lib.zeph_client_get_zephid((char *)id, sizeof id), 0);
        // Only the first 12 of the 16 bytes are compared.
        const unsigned char want[12] = {0x59, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_EQ(memcmp(id, want, 12), 0);
        // Start and stop should each add one "id=36" record, hence the count before plus 2.
        size_t before = count_of(read_file(record), "id=36");
        ASSERT_EQ(lib.zeph_client_start(), 0);
        ASSERT_EQ(lib.zeph_client_stop(), 0);
        EXPECT_TRUE(
            wait_for([&] { return count_of(read_file(record), "id=36") >= before + 2; }, 10000));
        EXPECT_EQ(lib.zeph_client_get_status(), 0);
        ASSERT_EQ(lib.zeph_client_start(), 0);
        EXPECT_TRUE(wait_for([&] { return lib.zeph_client_get_status() == 1; }, 5000));
        // The deploy limit and the emptied UPnP table reach the gateway, in
        // the record's inner fields (tag, u32 length, value): 19 and 23.
        ASSERT_EQ(lib.zeph_client_set_deploy_speed(1000), 0);
        ASSERT_EQ(lib.zeph_client_unset_upnp(), 0);
        // Worked example: 13 00000004 000003e8 is tag 19, length 4, value 1000, and 17 00000001 00
        // is tag 23, length 1, value 0.
        EXPECT_TRUE(wait_for(
            [&] {
                std::string r = read_file(record);
                return r.find("1300000004000003e8") != std::string::npos &&
                       r.find("170000000100") != std::string::npos;
            },
            10000))
            << read_file(record);
        ASSERT_EQ(lib.zeph_client_set_deploy_speed(0), 0);
        ASSERT_EQ(lib.zeph_client_unset_upnp(), 0);
        // A deploy speed of 0 must reach the gateway as ffffffff in field 19.
        EXPECT_TRUE(wait_for(
            [&] { return read_file(record).find("1300000004ffffffff") != std::string::npos; },
            10000));
        char *info = nullptr;
        // The test only asks that the call does not return 14338; the pointer is freed whatever
        // came back.
        EXPECT_NE(lib.zeph_get_clientinfo(&info), 14338);
        lib.zeph_free_clientinfo(info);
        ASSERT_EQ(lib.zeph_client_uninit(), 0);
    }
}

}  // namespace
