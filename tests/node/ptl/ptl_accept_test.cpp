// Accepted connections: the first command picks the monitor or the upload
// handler; bad first commands, refusals and a full set close unanswered.
// Also connect methods and closing with operations pending.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/vx_platform_hooks.h"
#include "ptl/ptl_adapter.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// What the stand-in accept handlers saw; kernel thread only.
struct Accepted {
    int upload = 0;
    int monitor = 0;
    // When nonzero, take() returns -1, so the adapter refuses the connection and is never kept.
    int refuse = 0;
    uint32_t reread = 0;  // bytes the handler reads back through the adapter
    std::vector<uint8_t> got;
    // Starts at 99 so that "no callback yet" differs from both 0 and the -2 of a receive ended by
    // a close; on_connect writes it too.
    int32_t recv_err = 99;
    int recv_calls = 0;
    int close_calls = 0;
    ptl_adapter *adapter = nullptr;
};
// Shared by the handlers and the tests; the test thread reaches it only through on_kernel,
// kernel_wait_for or snapshot.
Accepted g_acc;
// The receive target for take(); on_recv copies the first bytes of it into got.
uint8_t g_buf[2048];

// Only a successful receive copies data, so a failed one leaves got empty while still counting the
// call.
void on_recv(ptl_adapter *, int32_t err, uint32_t bytes, void *) {
    g_acc.recv_err = err;
    g_acc.recv_calls++;
    if (err == 0) {
        g_acc.got.assign(g_buf, g_buf + bytes);
    }
}

void on_close(ptl_adapter *, void *) {
    g_acc.close_calls++;
}

// On a refusal it returns -1 before storing the adapter, so TearDown has nothing to close.
// Otherwise it keeps the adapter and, when reread is set, starts a receive of reread bytes with
// all of g_buf as room.
int take(ptl_adapter *a) {
    if (g_acc.refuse) {
        return -1;
    }
    g_acc.adapter = a;
    if (g_acc.reread > 0) {
        a->recv(a, g_buf, g_acc.reread, sizeof g_buf, on_recv, &g_acc);
    }
    return 0;
}

int upload_handler(ptl_adapter *a) {
    g_acc.upload++;
    return take(a);
}

int monitor_handler(ptl_adapter *a) {
    g_acc.monitor++;
    return take(a);
}

class Accept : public PtlTest {
  protected:
    // The reset and the handler installation run on the kernel thread after the base fixture has
    // started it.
    void SetUp() override {
        PtlTest::SetUp();
        on_kernel([] {
            g_acc = Accepted();
            ptl_adapter_set_upload_handler(upload_handler);
            ptl_adapter_set_monitor_handler(monitor_handler);
        });
    }
    // If close returns 0 or has already called back, destroy runs at once. Otherwise the close is
    // pending, and kernel_wait_for destroys the adapter once on_close has fired. The handlers are
    // cleared only after that.
    void TearDown() override {
        on_kernel([] {
            if (g_acc.adapter != nullptr) {
                if (g_acc.adapter->close(g_acc.adapter, on_close, &g_acc) == 0 ||
                    g_acc.close_calls > 0) {
                    g_acc.adapter->destroy(g_acc.adapter);
                    g_acc.adapter = nullptr;
                }
            }
        });
        kernel_wait_for([] {
            if (g_acc.adapter != nullptr && g_acc.close_calls > 0) {
                g_acc.adapter->destroy(g_acc.adapter);
                g_acc.adapter = nullptr;
            }
            return g_acc.adapter == nullptr;
        });
        on_kernel([] {
            ptl_adapter_set_upload_handler(nullptr);
            ptl_adapter_set_monitor_handler(nullptr);
        });
        PtlTest::TearDown();
    }
    // Copies g_acc on the kernel thread, so the assertions read one consistent copy.
    Accepted snapshot() {
        Accepted a;
        on_kernel([&] { a = g_acc; });
        return a;
    }
};

struct BadFirst {
    const char *name;
    uint32_t version;
    uint32_t length;
    uint8_t type;
};

TEST_F(Accept, BadFirstCommandsCloseUnanswered) {
    // Each first command must be rejected: versions 41 and 256, lengths 0, 1017 and 0xFFFFFFF8,
    // and type 132. The good commands elsewhere use version 62. None of these may reach a handler.
    const BadFirst cases[] = {
        {"version 41", 41, 1, 100},
        {"version 256", 256, 1, 100},
        {"length 0", 62, 0, 100},
        {"length 1017", 62, 1017, 100},
        {"length wraps", 62, 0xFFFFFFF8u, 100},
        {"broker answer", 62, 1, 132},
    };
    for (const BadFirst &c : cases) {
        int fd = raw_connect(tcp_port());
        ASSERT_GE(fd, 0);
        raw_send(fd, frame_bytes(c.version, c.length, c.type, 0));
        EXPECT_TRUE(raw_peer_closed(fd)) << c.name;
        close_socket(fd);
    }
    Accepted a = snapshot();
    EXPECT_EQ(0, a.upload + a.monitor);
}

TEST_F(Accept, FirstCommandReachesItsHandlerWholeOrByteByByte) {
    struct Case {
        const char *name;
        uint8_t type;
        bool bytewise;
        int upload;
        int monitor;
    } cases[] = {
        {"upload, whole", 100, false, 1, 0},
        {"upload, byte by byte", 100, true, 1, 0},
        {"monitor", 130, false, 0, 1},
    };
    for (const Case &c : cases) {
        on_kernel([] {
            g_acc = Accepted();
            g_acc.reread = 9 + 19 + 10;  // the command and 10 bytes after it
        });
        // A reread of 9 + 19 + 10 = 38 bytes that must equal the command plus the 10 later bytes
        // makes the command 28 bytes. The handler's own receive therefore has to return the
        // command the acceptor already read, followed by new data.
        std::vector<uint8_t> cmd = frame_bytes(62, 20, c.type, 19);
        std::vector<uint8_t> after(10, 0x5A);
        std::vector<uint8_t> all = cmd;
        all.insert(all.end(), after.begin(), after.end());
        int fd = raw_connect(tcp_port());
        ASSERT_GE(fd, 0);
        if (c.bytewise) {
            // One byte per millisecond makes the acceptor piece the command together from many
            // separate reads.
            for (uint8_t b : cmd) {
                raw_send(fd, {b});
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            raw_send(fd, cmd);
        }
        ASSERT_TRUE(kernel_wait_for([] { return g_acc.upload + g_acc.monitor > 0; })) << c.name;
        // These bytes are sent only after a handler has run, so they reach the adapter's receive
        // after the pre-read bytes it replays.
        raw_send(fd, after);
        ASSERT_TRUE(kernel_wait_for([] { return g_acc.recv_calls > 0; })) << c.name;
        Accepted a = snapshot();
        EXPECT_EQ(c.upload, a.upload) << c.name;
        EXPECT_EQ(c.monitor, a.monitor) << c.name;
        EXPECT_EQ(0, a.recv_err) << c.name;
        EXPECT_EQ(all, a.got) << c.name;
        close_socket(fd);
        // g_acc is reset at the top of each case, so the adapter is closed and destroyed here in
        // the same two steps TearDown uses.
        on_kernel([] {
            if (g_acc.adapter->close(g_acc.adapter, on_close, &g_acc) == 0) {
                g_acc.adapter->destroy(g_acc.adapter);
                g_acc.adapter = nullptr;
            }
        });
        ASSERT_TRUE(kernel_wait_for([] {
            if (g_acc.adapter != nullptr && g_acc.close_calls > 0) {
                g_acc.adapter->destroy(g_acc.adapter);
                g_acc.adapter = nullptr;
            }
            return g_acc.adapter == nullptr;
        }));
    }
}

TEST_F(Accept, RefusedOrUnhandledConnectionsAreClosed) {
    // First connection: the upload handler runs and counts, but its refusal closes the socket.
    on_kernel([] { g_acc.refuse = 1; });
    int fd = raw_connect(tcp_port());
    raw_send(fd, frame_bytes(62, 1, 100, 0));
    EXPECT_TRUE(raw_peer_closed(fd));
    close_socket(fd);
    on_kernel([] {
        g_acc.refuse = 0;
        // Second connection: with no monitor handler, a type-130 first command is closed without
        // any handler running.
        ptl_adapter_set_monitor_handler(nullptr);
    });
    fd = raw_connect(tcp_port());
    raw_send(fd, frame_bytes(62, 1, 130, 0));
    EXPECT_TRUE(raw_peer_closed(fd));
    close_socket(fd);
    Accepted a = snapshot();
    EXPECT_EQ(1, a.upload);
    EXPECT_EQ(0, a.monitor);
}

TEST_F(Accept, CloseWithAPendingReceiveWaitsForIt) {
    on_kernel([] { g_acc.reread = 100; });  // more than the client sends
    int fd = raw_connect(tcp_port());
    raw_send(fd, frame_bytes(62, 1, 100, 0));
    // The handler has kept the adapter and its 100-byte receive is waiting.
    ASSERT_TRUE(kernel_wait_for([] { return g_acc.adapter != nullptr; }));
    int rc = 0;
    on_kernel([&] {
        // While the receive is pending, close returns 11267, and destroy in the same turn returns
        // the same code. The pending receive then ends with -2, and on_close runs once.
        rc = g_acc.adapter->close(g_acc.adapter, on_close, &g_acc);
        // The descriptor stays until the receive came back.
        EXPECT_EQ(11267, g_acc.adapter->destroy(g_acc.adapter));
    });
    EXPECT_EQ(11267, rc);
    // g_acc.adapter stays set, so TearDown's close finds close_calls above 0 and destroys it.
    ASSERT_TRUE(kernel_wait_for([] { return g_acc.close_calls > 0; }));
    Accepted a = snapshot();
    EXPECT_EQ(1, a.recv_calls);
    EXPECT_EQ(-2, a.recv_err);
    EXPECT_EQ(1, a.close_calls);
    EXPECT_TRUE(raw_peer_closed(fd));
    close_socket(fd);
}

TEST_F(Accept, CloseDuringThePreReadCompletion) {
    on_kernel([] { g_acc.reread = 9; });  // served from the pre-read alone
    int fd = raw_connect(tcp_port());
    // The handler's receive and the close run in the same kernel turn.
    on_kernel([] {
        // The upload handler is replaced so that take()'s receive and the close are issued in one
        // kernel turn. A reread of 9 is met from the pre-read, yet close still reports 11267 and
        // the receive ends with -2.
        ptl_adapter_set_upload_handler([](ptl_adapter *a) {
            g_acc.upload++;
            take(a);
            EXPECT_EQ(11267, a->close(a, on_close, &g_acc));
            return 0;
        });
    });
    raw_send(fd, frame_bytes(62, 1, 100, 0));
    ASSERT_TRUE(kernel_wait_for([] { return g_acc.close_calls > 0; }));
    on_kernel([] {
        // Once on_close has fired, destroy succeeds with 0.
        EXPECT_EQ(0, g_acc.adapter->destroy(g_acc.adapter));
        g_acc.adapter = nullptr;
    });
    // Gives any late second callback time to arrive before the counts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Accepted a = snapshot();
    EXPECT_EQ(1, a.recv_calls);
    EXPECT_EQ(-2, a.recv_err);
    EXPECT_EQ(1, a.close_calls);
    close_socket(fd);
}

// Meant to be called inside on_kernel; returns 0 if ptl_get_tcp_port leaves p unset.
uint16_t tcp_port_now() {
    uint16_t p = 0;
    ptl_get_tcp_port(&p);
    return p;
}

// Records connect outcomes in recv_err and recv_calls.
void on_connect(ptl_adapter *, int32_t err, void *) {
    g_acc.recv_err = err;
    g_acc.recv_calls++;
}

// The local-address hook hands the node a private address in network byte order.
uint32_t private_address() {
    return htonl(0x0A000002);  // 10.0.0.2
}

// The local address is known from the first time a node asks for it: each
// test runs in a process of its own.
class PrivateNode : public Accept {
  protected:
    void SetUp() override {
        // Must precede Accept::SetUp, which starts the node that reads the address.
        vx_hook_set_local_ip(private_address);
        Accept::SetUp();
    }
    void TearDown() override {
        Accept::TearDown();
        vx_hook_set_local_ip(nullptr);
    }
};

TEST_F(PrivateNode, ConnectMethods) {
    struct Case {
        uint8_t cap;
        int rc;
    } cases[] = {
        {0x6A, 0}, {0x6B, 0}, {0x2B, -1}};  // reliable UDP, punch (ended by the destroy), none
    p2p_pipe_peer peer = {};
    std::memcpy(peer.peer_id, "0123456789ABCDEF", 16);
    // Each adapter is created, asked to connect and destroyed in one kernel turn, so no connect
    // callback can follow. Capability 0x2B has no method here and fails at once with -1.
    for (const Case &c : cases) {
        on_kernel([&] {
            ptl_adapter *a = nullptr;
            ASSERT_EQ(0, ptl_adapter_create(&a, nullptr));
            EXPECT_EQ(c.rc,
                      a->connect(a, c.cap, &peer, LOOPBACK, tcp_port_now(), 1, on_connect, &g_acc));
            EXPECT_EQ(0, a->destroy(a));
        });
    }
    Accepted a = snapshot();
    EXPECT_EQ(0, a.recv_calls) << "nothing calls back";
    EXPECT_EQ(0, a.upload) << "nothing was sent";

    // Method 1 to this node's own listener.
    ptl_adapter *act = nullptr;
    // Capability 0x04 with a null peer connects directly to the node's own listener on LOOPBACK.
    // The connection then reports method 1 and kind 1.
    on_kernel([&] {
        ASSERT_EQ(0, ptl_adapter_create(&act, nullptr));
        EXPECT_EQ(
            0, act->connect(act, 0x04, nullptr, LOOPBACK, tcp_port_now(), 1, on_connect, &g_acc));
    });
    ASSERT_TRUE(kernel_wait_for([] { return g_acc.recv_calls > 0; }));
    ptl_connection *conn = nullptr;
    on_kernel([&] {
        act->get_connection(act, &conn);
        EXPECT_EQ(0, g_acc.recv_err);
        EXPECT_EQ(1u, conn->method);
        EXPECT_EQ(1u, conn->kind);
        uint32_t ip = 0;
        act->get_peer_ip(act, &ip);
        EXPECT_EQ(LOOPBACK, ip);
        // No operation is pending, so the close completes with 0 and destroy can follow in the
        // same turn.
        int rc = act->close(act, on_close, &g_acc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, act->destroy(act));
    });
}

}  // namespace
