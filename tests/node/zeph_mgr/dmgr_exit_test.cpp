// control_client with command 2 ends the host process: the host program
// runs the real library as a child against this process's naming server and
// gateway, and exits with status 0 before its own stop.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_naming.h"
#include "localnet/lib/net.h"
#include "zeph_mgr/mgr_messages.h"

namespace {

using namespace std::chrono_literals;
namespace ln = localnet::mgr;

constexpr uint64_t kLoginKey = 0x0102030405060708ull;

using netns::free_port;

TEST(ExitHook, ControlTwoEndsTheHostWithStatusZero) {
    const std::string dir = zeph_test::make_temp_dir("zeph_exit_test.");
    ASSERT_FALSE(dir.empty());
    struct Remove {
        const std::string &dir;
        ~Remove() { EXPECT_TRUE(zeph_test::remove_tree(dir)); }
    } remove{dir};
    ln::Gateway gateway;
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    ln::NamingServer naming(ln::NamingAnswer{"127.0.0.1", gateway.port(), {}});
    ASSERT_TRUE(naming.start(&error)) << error;

    const std::string profiles = dir + "/cfg/zeph_210/Profiles";
    ASSERT_TRUE(zeph_test::make_dirs(profiles));
    {
        std::ofstream cfg(profiles + "/zeph.cfg");
        cfg << "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" << naming.port()
            << "\nzeph_gateway_server_host=127.0.0.1\nzeph_gateway_server_port=" << gateway.port()
            << "\n[ptl]\nnat_server_addr=127.0.0.1\nping_server_addr=127.0.0.1\n"
            << "netcheck_server_addr=127.0.0.1\ntcp_port=" << free_port(SOCK_STREAM)
            << "\nudp_port=" << free_port(SOCK_DGRAM) << "\n";
    }
    // Ended by this test whatever happens (an ended one is already reaped).
    struct Child {
        zeph_test::child_process p;
        ~Child() { zeph_test::child_close(&p); }
    } child;
    ASSERT_TRUE(zeph_test::child_start(&child.p, ZEPH_HOST_PROGRAM,
                                       {ZEPH_CLIENT_LIB, dir + "/cfg", dir + "/data", "120"},
                                       zeph_test::CHILD_PIPE_OUT));

    auto c = gateway.accept(30000ms);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->send(2,
                        {ln::bytes(1, ln::Bytes(12, 0x21)), ln::u64(2, kLoginKey), ln::u8(3, 1),
                         ln::u16(4, 0), ln::bytes(5, ln::Bytes(16, 0x5A)), ln::u32(6, 0)},
                        false));
    // The service modules run once the node reports itself.
    ASSERT_TRUE(c->expect(MGR_MSG_REPORT_CLIENT_INFO, 30000ms).has_value());
    ASSERT_TRUE(
        c->send(MGR_MSG_CONTROL_CLIENT, {ln::bytes(1, ln::Bytes(12, 0x21)), ln::u8(2, 2)}, true));

    // The child ends by itself: its output ends, then its status is there.
    std::string text;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + 30s;
    for (int n; std::chrono::steady_clock::now() < end &&
                (n = zeph_test::child_read(&child.p, buf, sizeof buf, 100)) != 0;) {
        if (n > 0) {
            text.append(buf, (size_t)n);
        }
    }
    int status = zeph_test::child_wait(&child.p, 5000);
    ASSERT_NE(status, zeph_test::CHILD_RUNNING) << text;
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("start: 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("stop:"), std::string::npos) << text;
    naming.stop();
}

}  // namespace
