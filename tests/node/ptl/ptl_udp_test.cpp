// The transport's UDP socket: what is dropped, what reaches a registered
// handler, the buffer budget with its scratch buffer, and the send queue
// under would-block.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "common/mempool.h"
#include "platform/vx_platform_errors.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// Zero-filled. The version and type are written only when there is room for them, so a size below
// 5 gives a datagram with no header.
std::vector<uint8_t> dgram(uint32_t version, uint8_t type, size_t size) {
    std::vector<uint8_t> d(size, 0);
    if (size >= 5) {
        memcpy(d.data(), &version, 4);
        d[4] = type;
    }
    return d;
}

// Kernel thread only.
struct Handled {
    int calls = 0;
    vx_sockaddr from = {};
    uint32_t len = 0;
    bool keep = false;
    std::vector<uint8_t *> kept;
    int scratch_calls = 0;
};
Handled g_h;

// Returning 1 keeps buf, which the transport then counts as out until ptl_udp_buffer_release is
// called; TearDown releases every kept buffer. Datagrams that arrive in the scratch buffer are
// only counted and always return 0.
int handler(uint8_t *buf, uint32_t len, const vx_sockaddr *from) {
    if (ptl_udp_scratch_active()) {
        g_h.scratch_calls++;
        return 0;  // never kept
    }
    g_h.calls++;
    g_h.from = *from;
    g_h.len = len;
    if (g_h.keep) {
        g_h.kept.push_back(buf);
        return 1;
    }
    return 0;
}

class Udp : public PtlTest {
  protected:
    void SetUp() override {
        PtlTest::SetUp();
        on_kernel([] {
            g_h = Handled();
            // Type 6 is the type dgram uses for the datagrams this handler should get.
            ptl_udp_set_handler(6, handler);
        });
    }
    void TearDown() override {
        on_kernel([] {
            for (uint8_t *b : g_h.kept) {
                ptl_udp_buffer_release(b);
            }
            g_h.kept.clear();
            ptl_udp_set_handler(6, nullptr);
        });
        vx_hook_set_socket_fault(nullptr);
        PtlTest::TearDown();
    }
    ptl_stats stats() {
        ptl_stats s;
        on_kernel([&] { ptl_get_stats(&s); });
        return s;
    }
};

// Sizes 3 and 1601 are dropped, while 1600 reaches the handler. So 1600 is the largest size
// accepted, and anything under the 5-byte header is short.
TEST_F(Udp, BadDatagramsAreDroppedAndCounted) {
    UdpPeer peer;
    uint16_t port = udp_port();
    peer.send_to(port, dgram(62, 6, 3));
    peer.send_to(port, dgram(62, 6, 1601));
    peer.send_to(port, dgram(49, 6, 20));
    peer.send_to(port, dgram(59, 9, 20));
    peer.send_to(port, dgram(62, 77, 20));
    peer.send_to(port, dgram(62, 11, 20));  // the super-node code's: not a peer id, dropped
    peer.send_to(port, dgram(62, 6, 1600));
    // The wait is on the last datagram sent, which is the only one that reaches the handler. The
    // counters are read after it arrives.
    ASSERT_TRUE(kernel_wait_for([] { return g_h.calls > 0; }));
    ptl_stats s = stats();
    EXPECT_EQ(1u, s.udp_dropped_short);
    EXPECT_EQ(1u, s.udp_dropped_truncated);
    EXPECT_EQ(1u, s.udp_dropped_version);
    EXPECT_EQ(1u, s.udp_ignored);
    EXPECT_EQ(1u, s.udp_dropped_unknown);
    EXPECT_EQ(0u, s.udp_dropped_unhandled) << "every routed type has its handler";
    Handled h;
    on_kernel([&] { h = g_h; });
    EXPECT_EQ(1, h.calls);
    EXPECT_EQ(1600u, h.len);
    EXPECT_EQ(htons(peer.port), h.from.port);
    EXPECT_EQ(LOOPBACK, h.from.ip);
    // The handler did not keep the buffer, so none stays out.
    EXPECT_EQ(0u, s.udp_buffers_out);
}

// With every budget buffer held, datagrams still come in through the
// scratch buffer (acknowledgements must not wait for a buffer); once buffers
// return, datagrams get their own again.
TEST_F(Udp, HeldBuffersLeaveOnlyTheScratchBufferUntilOneReturns) {
    UdpPeer peer;
    uint16_t port = udp_port();
    on_kernel([] { g_h.keep = true; });
    // Six more datagrams than the budget, so exactly six have to come in through the scratch
    // buffer.
    const int total = PTL_UDP_BUFFER_BUDGET + 6;
    for (int sent = 0; sent < total;) {
        // Sends at most 100 at a time and waits after each batch, so the sender never runs far
        // ahead of the kernel thread reading the socket.
        int batch = total - sent < 100 ? total - sent : 100;
        for (int i = 0; i < batch; i++) {
            peer.send_to(port, dgram(62, 6, 8));
        }
        sent += batch;
        // Once the budget is reached, further datagrams go to scratch_calls, not calls, so the
        // wait is capped at the budget.
        int want = sent < PTL_UDP_BUFFER_BUDGET ? sent : PTL_UDP_BUFFER_BUDGET;
        ASSERT_TRUE(kernel_wait_for([&] { return g_h.calls >= want; })) << sent;
    }
    ASSERT_TRUE(kernel_wait_for([] { return g_h.scratch_calls == 6; }));
    ptl_stats s = stats();
    EXPECT_EQ(6u, s.udp_refusals);
    EXPECT_EQ((uint32_t)PTL_UDP_BUFFER_BUDGET, s.udp_buffers_out);
    EXPECT_EQ(1u, s.udp_low_buffer);
    EXPECT_EQ(PTL_UDP_BUFFER_BUDGET, g_h.calls);
    // Twenty back: the next six get buffers of their own, and 14 stay free.
    on_kernel([] {
        // Releasing 20 and then receiving six datagrams, each of which takes a buffer of its own,
        // leaves budget - 20 + 6 = budget - 14 buffers out.
        for (int i = 0; i < 20; i++) {
            ptl_udp_buffer_release(g_h.kept.back());
            g_h.kept.pop_back();
        }
    });
    for (int i = 0; i < 6; i++) {
        peer.send_to(port, dgram(62, 6, 8));
    }
    ASSERT_TRUE(kernel_wait_for([] { return g_h.calls == PTL_UDP_BUFFER_BUDGET + 6; }));
    s = stats();
    EXPECT_EQ(0u, s.udp_low_buffer);
    EXPECT_EQ((uint32_t)PTL_UDP_BUFFER_BUDGET - 14, s.udp_buffers_out);
    EXPECT_EQ(6, g_h.scratch_calls);
}

std::atomic<int> g_sendto_calls{0};
// Fails only the first three sendto calls with VX_WOULD_BLOCK. Every later sendto, and every other
// socket call, goes through.
int block_three(int call, vx_socket) {
    if (call != VX_SOCKET_FAULT_SENDTO) {
        return 0;
    }
    return ++g_sendto_calls <= 3 ? VX_WOULD_BLOCK : 0;
}

struct SentLog {
    std::vector<uint8_t> order;
};
SentLog g_sent;

// The send takes ownership of buf until this callback runs, and the callback frees it. buf[4]
// records the order in which the sends completed.
void on_sent(int32_t err, uint32_t, uint8_t *buf, uint32_t bytes, void *) {
    EXPECT_EQ(0, err);
    EXPECT_EQ(5u, bytes);
    g_sent.order.push_back(buf[4]);
    vx_free(buf);
}

TEST_F(Udp, WouldBlockKeepsOrderWithoutSpinning) {
    UdpPeer peer;
    // What the super-node code sent at start is not this test's.
    uint64_t before = stats().udp_sent_bytes;
    g_sendto_calls = 0;
    vx_hook_set_socket_fault(block_three);
    on_kernel([&] {
        g_sent = SentLog();
        for (uint8_t t = 1; t <= 3; t++) {
            uint8_t *b = nullptr;
            ASSERT_EQ(0, vx_malloc(5, &b));
            memcpy(b, "\x3e\0\0\0", 4);
            b[4] = t;
            ASSERT_EQ(0, ptl_udp_send_ex(b, 5, LOOPBACK, peer.port, on_sent, nullptr));
        }
    });
    ASSERT_TRUE(kernel_wait_for([] { return g_sent.order.size() == 3; }));
    for (uint8_t t = 1; t <= 3; t++) {
        uint8_t got[8] = {};
        ASSERT_EQ(5, recv(peer.fd, (char *)got, sizeof got, 0));
        EXPECT_EQ(t, got[4]);
    }
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), g_sent.order);
    // A queue that retried in a loop while the socket would block would push this count above six.
    EXPECT_EQ(6, g_sendto_calls.load()) << "three refusals, three sends, no spin";
    ptl_stats s = stats();
    EXPECT_EQ(3u, s.udp_would_block);
    // Three datagrams of 5 bytes each add 15 to the count taken before the test.
    EXPECT_EQ(before + 15u, s.udp_sent_bytes);
}

}  // namespace
