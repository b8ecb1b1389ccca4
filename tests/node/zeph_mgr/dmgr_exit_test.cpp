// control_client with command 2 ends the host process: the host program
// runs the real library as a child against this process's naming server and
// gateway, and exits with status 0 before its own stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/loopback.h"
#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_naming.h"
#include "localnet/lib/net.h"
#include "tests/e2e/interface/localnet_child.h"
#include "zeph_mgr/mgr_messages.h"

namespace {

using namespace std::chrono_literals;
namespace ln = localnet::mgr;

constexpr uint64_t kLoginKey = 0x0102030405060708ull;

using netns::free_port;

TEST(ExitHook, ControlTwoEndsTheHostWithStatusZero) {
    char tmpl[] = "/tmp/zeph_exit_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Remove {
        const std::string &dir;
        ~Remove() { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    } remove{dir};
    ln::Gateway gateway;
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    ln::NamingServer naming(ln::NamingAnswer{"127.0.0.1", gateway.port(), {}});
    ASSERT_TRUE(naming.start(&error)) << error;

    const std::string profiles = dir + "/cfg/zeph_210/Profiles";
    ASSERT_EQ(system(("mkdir -p '" + profiles + "'").c_str()), 0);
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
        pid_t pid = -1;
        int out = -1;
        ~Child() { stop_child(&pid, &out); }
    } child;
    ASSERT_TRUE(spawn_with_output(ZEPH_HOST_PROGRAM,
                                  {ZEPH_CLIENT_LIB, dir + "/cfg", dir + "/data", "120"}, &child.pid,
                                  &child.out));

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

    int status = -1;
    bool ended = false;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            ended = true;
            child.pid = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ended);
    // The child is gone: its output ends.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(child.out, buf, sizeof buf)) > 0;) {
        text.append(buf, (size_t)n);
    }
    EXPECT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("start: 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("stop:"), std::string::npos) << text;
    naming.stop();
}

}  // namespace
