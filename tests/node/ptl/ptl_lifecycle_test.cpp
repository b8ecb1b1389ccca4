// Start and stop of the transport: a busy configured port, a failed UDP
// bind, init after uninit, and the bounded set of accepting connections.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "env/global_setting.h"
#include "p2p_common/p2p_builders.h"
#include "ptl/ptl_adapter.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// The node's settings folder with [ptl] tcp_port set.
class Configured : public TransportTest {
  protected:
    // Temporary root that holds the settings folder; SetUp creates it and TearDown removes it
    // after the settings are released.
    std::string dir;
    // Stays bound for the whole test, and its port is written as tcp_port, so the node's first
    // bind finds the configured port taken.
    Listener busy{0};  // all addresses, as the node binds
    // The config file is written and loaded by global_setting_init before the base SetUp runs; any
    // failed ASSERT returns before the base fixture is set up.
    void SetUp() override {
        dir = zeph_test::make_temp_dir("zeph_ptl_");
        ASSERT_FALSE(dir.empty());
        std::string folder = dir + "/zeph_1/Profiles";
        ASSERT_TRUE(zeph_test::make_dirs(folder));
        FILE *f = fopen((folder + "/zeph.cfg").c_str(), "w");
        ASSERT_NE(nullptr, f);
        // udp_port=0 and a ping interval of 0 are the edge cases that
        // BusyPortMovesOnAndIsReportedEverywhere checks.
        fprintf(f, "[ptl]\ntcp_port=%u\nudp_port=0\nping_server_interval_sec=0\n", busy.port);
        fclose(f);
        ASSERT_EQ(0, global_setting_init(dir.c_str(), (int32_t)dir.size(), 1));
        TransportTest::SetUp();
    }
    // Undoes SetUp in reverse order: the base fixture first, then the settings, then the folder
    // tree.
    void TearDown() override {
        TransportTest::TearDown();
        global_setting_uninit();
        EXPECT_TRUE(zeph_test::remove_tree(dir));
    }
};

// Allocator callback for the command builder: allocates *len bytes on the heap, so the test frees
// the built buffer with free().
int heap_alloc(ptl_connection *, uint8_t **out, uint32_t *len) {
    *out = (uint8_t *)malloc(*len);
    return 0;
}
int heap_free(ptl_connection *, uint8_t *buf) {
    free(buf);
    return 0;
}

// Atomic because the hook runs on the kernel thread while the test thread reads the count.
std::atomic<int> g_pings{0};
void count_ping(void) {
    g_pings++;
}

TEST_F(Configured, BusyPortMovesOnAndIsReportedEverywhere) {
    int rc = -1;
    uint16_t tcp = 0, udp = 0;
    int reported = 0;
    uint32_t in_handshake = 0;
    g_pings = 0;
    on_kernel([&] {
        ptl_set_ping_hook(count_ping);
        rc = ptl_init();
        ptl_get_tcp_port(&tcp);
        ptl_get_udp_port(&udp);
        cJSON *o = cJSON_CreateObject();
        ptl_fill_info(o);
        // The port the info object reports must match the port actually bound, not the configured
        // one.
        reported = cJSON_GetObjectItem(o, "bind_tcp_port")->valueint;
        cJSON_Delete(o);
        const uint8_t gcid[20] = {};
        p2p_allocator al = {heap_alloc, heap_free, nullptr, 0};
        p2p_send_unit u;
        // Build a handshake, then decode it, to read the tcp_port the node advertises to peers.
        ASSERT_EQ(0, p2p_cmd_build_handshake(&u, &al, gcid, 1, 1, 2));
        p2p_cmd_handshake hs;
        ASSERT_EQ(0, p2p_cmd_decode_handshake(u.buffer, u.length, &hs));
        in_handshake = hs.tcp_port;
        free(u.buffer);
    });
    ASSERT_EQ(0, rc);
    // The node moved past the taken port to a higher one rather than failing init.
    EXPECT_GT(tcp, busy.port);
    EXPECT_EQ(tcp, reported);
    EXPECT_EQ(tcp, in_handshake);
    EXPECT_GE(udp, PTL_DEFAULT_UDP_PORT) << "port 0 takes the default";
    // An interval of 0 is clamped: only init's first query within 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, g_pings.load());
    on_kernel([] {
        ptl_uninit();
        ptl_set_ping_hook(nullptr);
    });
}

// Another node's listen won the port this one bound (both reuse addresses):
// the first two listens fail as taken.
std::atomic<int> g_listens{0};
// Because of the && short-circuit, the counter grows only on listen calls: calls 1 and 2 return
// ADDR_IN_USE, and call 3 succeeds, which leaves g_listens at 3.
int lose_two_listens(int call, vx_socket) {
    return call == VX_SOCKET_FAULT_LISTEN && ++g_listens <= 2 ? VX_SOCKET_ADDR_IN_USE : 0;
}

TEST_F(Configured, ListenLostToAnotherNodeMovesOn) {
    g_listens = 0;
    vx_hook_set_socket_fault(lose_two_listens);
    int rc = -1;
    uint16_t tcp = 0;
    on_kernel([&] {
        rc = ptl_init();
        ptl_get_tcp_port(&tcp);
    });
    vx_hook_set_socket_fault(nullptr);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(3, g_listens.load());
    // Example: if busy.port is P, P fails at bind and P+1 and P+2 lose their listens, so the bound
    // port is at least P+3.
    EXPECT_GE(tcp, busy.port + 3) << "the busy port, then two lost listens";
    int fd = raw_connect(tcp);
    EXPECT_GE(fd, 0) << "listening where it says";
    close_socket(fd);
    on_kernel([] { ptl_uninit(); });
}

// Reads SO_TYPE to tell datagram sockets from stream sockets, so only the UDP bind fails and the
// TCP listener is set up normally first.
int refuse_udp_bind(int call, vx_socket s) {
    int type = 0;
    socklen_t n = sizeof type;
    getsockopt(s, SOL_SOCKET, SO_TYPE, (char *)&type, &n);
    return call == VX_SOCKET_FAULT_BIND && type == SOCK_DGRAM ? VX_SOCKET_INVALID : 0;
}

// The bind error comes back from ptl_init unchanged, the TCP part already set up is undone, and
// two full init/uninit rounds then succeed.
TEST_F(TransportTest, FailedUdpBindUndoesInitAndInitWorksAgain) {
    vx_hook_set_socket_fault(refuse_udp_bind);
    int rc = 0;
    // Starts at 1, so a 0 afterwards shows the getter reported "not initialised".
    uint16_t tcp = 1;
    on_kernel([&] {
        rc = ptl_init();
        ptl_get_tcp_port(&tcp);
    });
    vx_hook_set_socket_fault(nullptr);
    EXPECT_EQ(VX_SOCKET_INVALID, rc);
    EXPECT_EQ(0, tcp) << "not initialised";
    for (int round = 0; round < 2; round++) {
        on_kernel([&] {
            rc = ptl_init();
            ptl_get_tcp_port(&tcp);
        });
        ASSERT_EQ(0, rc) << round;
        ASSERT_NE(0, tcp);
        int fd = raw_connect(tcp);
        EXPECT_GE(fd, 0) << round;
        // A well-formed first command with no upload handler set; the node must close the
        // connection.
        raw_send(fd, frame_bytes(62, 1, 100, 0));
        EXPECT_TRUE(raw_peer_closed(fd)) << "no handler: closed, round " << round;
        close_socket(fd);
        on_kernel([&] { EXPECT_EQ(0, ptl_uninit()); });
        // A second uninit with nothing running still returns 0.
        on_kernel([&] { EXPECT_EQ(0, ptl_uninit()) << "idempotent"; });
    }
}

// uninit and init run in one kernel callback, so the old listener's cancelled accept completes
// only after the new listener exists.
TEST_F(PtlTest, ReinitInOneTurnKeepsTheNewListener) {
    // The old listener's cancelled accept comes back after the new init.
    int rc = -1;
    on_kernel([&] {
        ptl_uninit();
        rc = ptl_init();
    });
    ASSERT_EQ(0, rc);
    // Gives the stale accept completion time to arrive before the connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int fd = raw_connect(tcp_port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(kernel_wait_for([] {
        ptl_stats s;
        ptl_get_stats(&s);
        // Exactly one accepting connection shows the new listener took it and the stale completion
        // did not disturb it.
        return s.accepting == 1;
    }));
    close_socket(fd);
}

// Fills the accepting set with connections that never send a first command, then checks that one
// more is refused while the full set lives.
TEST_F(PtlTest, AcceptingSetIsBounded) {
    std::vector<int> idle;
    uint16_t port = tcp_port();
    for (int i = 0; i < PTL_MAX_ACCEPTING; i++) {
        idle.push_back(raw_connect(port));
    }
    ASSERT_TRUE(kernel_wait_for([] {
        ptl_stats s;
        ptl_get_stats(&s);
        return s.accepting == PTL_MAX_ACCEPTING;
    }));
    int extra = raw_connect(port);
    EXPECT_TRUE(raw_peer_closed(extra)) << "the 257th is closed at once";
    close_socket(extra);
    // The first idle one still waits for its first command.
    zeph_test::set_recv_timeout(idle[0], 200);
    EXPECT_FALSE(raw_peer_closed(idle[0]));
    for (int fd : idle) {
        close_socket(fd);
    }
    // Closing every idle client must empty the accepting set again.
    ASSERT_TRUE(kernel_wait_for([] {
        ptl_stats s;
        ptl_get_stats(&s);
        return s.accepting == 0;
    }));
}

}  // namespace
