// The buffered data path of TCP connections: receives of every size keep
// the stream's order, sends complete early but their bytes still reach the
// peer in order when the connection is closed at once, and a failed write
// fails the later sends instead of hanging them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ptl/ptl_adapter.h"
#include "ptl/ptl_tcp_io.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

uint8_t pattern_byte(uint64_t at) {
    return (uint8_t)(at * 2654435761u >> 13);
}

std::vector<uint8_t> pattern(uint64_t from, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = pattern_byte(from + i);
    }
    return b;
}

// The accepted side's state; kernel thread only.
struct Side {
    ptl_adapter *adapter = nullptr;
    // receiving
    std::vector<uint32_t> sizes;  // receive lengths, used in turn
    size_t turn = 0;
    uint64_t want = 0;  // stream bytes after the first command
    uint64_t got = 0;
    bool first_done = false;
    bool mismatch = false;
    int32_t recv_err = 0;
    std::vector<uint8_t> rbuf;
    // sending
    std::vector<uint32_t> spans;  // send lengths, in order
    size_t next_span = 0;
    uint64_t sent_at = 0;  // stream offset of the next span
    bool close_after = false;
    int sent_ok = 0;
    int32_t send_err = 0;
    std::vector<uint8_t> sbuf;
    int close_calls = 0;
};
Side g_side;

void on_closed(ptl_adapter *, void *) {
    g_side.close_calls++;
}

void read_next(ptl_adapter *a);

void on_read(ptl_adapter *a, int32_t err, uint32_t bytes, void *) {
    if (err != 0) {
        // A receive cut short by the stream's end still has the bytes it got.
        if (g_side.first_done && bytes <= g_side.rbuf.size() &&
            std::memcmp(g_side.rbuf.data(), pattern(g_side.got, bytes).data(), bytes) == 0) {
            g_side.got += bytes;
        }
        g_side.recv_err = err;
        return;
    }
    if (!g_side.first_done) {
        g_side.first_done = true;  // the 9-byte first command, read back
    } else {
        if (std::memcmp(g_side.rbuf.data(), pattern(g_side.got, bytes).data(), bytes) != 0) {
            g_side.mismatch = true;
        }
        g_side.got += bytes;
    }
    read_next(a);
}

void read_next(ptl_adapter *a) {
    if (g_side.first_done && g_side.got >= g_side.want) {
        return;
    }
    uint32_t n = 9;
    if (g_side.first_done) {
        n = g_side.sizes[g_side.turn++ % g_side.sizes.size()];
        if (n > g_side.want - g_side.got) {
            n = (uint32_t)(g_side.want - g_side.got);
        }
    }
    g_side.rbuf.resize(n);
    int rc = a->recv(a, g_side.rbuf.data(), n, n, on_read, &g_side);
    if (rc != 0) {
        g_side.recv_err = rc;
    }
}

void send_next(ptl_adapter *a);

void on_sent(ptl_adapter *a, int32_t err, uint32_t bytes, void *) {
    if (err != 0) {
        g_side.send_err = err;
        return;
    }
    EXPECT_EQ(g_side.sbuf.size(), bytes);
    g_side.sent_ok++;
    send_next(a);
}

void send_next(ptl_adapter *a) {
    if (g_side.next_span == g_side.spans.size()) {
        if (g_side.close_after) {
            a->close(a, on_closed, &g_side);
        }
        return;
    }
    uint32_t n = g_side.spans[g_side.next_span++];
    g_side.sbuf = pattern(g_side.sent_at, n);
    g_side.sent_at += n;
    int rc = a->send_data(a, g_side.sbuf.data(), n, on_sent, &g_side);
    if (rc != 0) {
        g_side.send_err = rc;
    }
}

int (*g_start)(ptl_adapter *a) = nullptr;

int accept_handler(ptl_adapter *a) {
    g_side.adapter = a;
    return g_start(a);
}

// The buffer budget: the default, none at all (every write and read
// straight from and into the caller's buffer), and a ring but no room for
// an incoming buffer.
class TcpIo : public PtlTest, public ::testing::WithParamInterface<uint32_t> {
  protected:
    void SetUp() override {
        PtlTest::SetUp();
        uint32_t budget = GetParam();
        on_kernel([budget] {
            g_side = Side();
            ptl_tcp_set_budget(budget);
            ptl_adapter_set_upload_handler(accept_handler);
        });
    }
    void TearDown() override {
        // Closed now (then destroyed at once) or once its operations came back.
        on_kernel([] {
            ptl_adapter *a = g_side.adapter;
            if (a != nullptr && (g_side.close_calls > 0 || a->close(a, on_closed, &g_side) == 0)) {
                a->destroy(a);
                g_side.adapter = nullptr;
            }
        });
        EXPECT_TRUE(kernel_wait_for([] {
            ptl_adapter *a = g_side.adapter;
            if (a != nullptr && g_side.close_calls > 0) {
                a->destroy(a);
                g_side.adapter = nullptr;
            }
            return g_side.adapter == nullptr;
        }));
        on_kernel([] {
            ptl_adapter_set_upload_handler(nullptr);
            ptl_tcp_set_budget(PTL_TCP_BUFFER_BUDGET);
        });
        PtlTest::TearDown();
    }
    // A client that opens with an upload first command.
    int connect_client() {
        int fd = raw_connect(tcp_port());
        EXPECT_GE(fd, 0);
        raw_send(fd, frame_bytes(62, 1, 100, 0));
        return fd;
    }
};

TEST_P(TcpIo, ReceivesOfAnySizeKeepTheStreamInOrder) {
    // Single bytes, odd sizes, the data spans, one at the buffer's size (read
    // straight into the caller's buffer) and one just under it.
    const uint64_t total = 3 * 1024 * 1024 + 123;
    on_kernel([&] {
        g_side.sizes = {1, 7, 16384, 16406, PTL_TCP_IN_SIZE, 3, PTL_TCP_IN_SIZE - 1, 65536, 2};
        g_side.want = total;
    });
    g_start = [](ptl_adapter *a) {
        read_next(a);
        return 0;
    };
    int fd = connect_client();
    // In pieces unrelated to the receive sizes, so reads see every split.
    for (uint64_t at = 0; at < total;) {
        size_t n = (size_t)std::min<uint64_t>(total - at, 40000 + at % 7777);
        raw_send(fd, pattern(at, n));
        at += n;
    }
    ASSERT_TRUE(kernel_wait_for([] { return g_side.got >= g_side.want || g_side.recv_err; }));
    on_kernel([&] {
        EXPECT_EQ(0, g_side.recv_err);
        EXPECT_EQ(total, g_side.got);
        EXPECT_FALSE(g_side.mismatch);
    });
    close_socket(fd);
}

TEST_P(TcpIo, BytesReadAheadOfThePeersCloseAreAllReceivedBeforeItsError) {
    // The peer sends and goes away at once: the end of the stream may be
    // read while earlier bytes still wait for their receives. Every byte
    // comes first, in order; only the receive past them fails.
    const uint64_t total = 2 * 1024 * 1024 + 77;
    on_kernel([&] {
        g_side.sizes = {16406, 1, 16384, 5000};
        g_side.want = total + 1;
    });
    g_start = [](ptl_adapter *a) {
        read_next(a);
        return 0;
    };
    int fd = connect_client();
    for (uint64_t at = 0; at < total;) {
        size_t n = (size_t)std::min<uint64_t>(total - at, 300000);
        raw_send(fd, pattern(at, n));
        at += n;
    }
    close_socket(fd);
    ASSERT_TRUE(kernel_wait_for([] { return g_side.recv_err != 0; }));
    on_kernel([&] {
        EXPECT_EQ(total, g_side.got);
        EXPECT_FALSE(g_side.mismatch);
    });
}

TEST_P(TcpIo, SentBytesReachThePeerWhenClosedRightAfter) {
    // 16 MiB in spans, one longer than the ring (copied in as the ring
    // drains), then the close straight from the last completion, while
    // bytes still wait in the ring.
    std::vector<uint32_t> spans(1024, 16406);
    spans[100] = 3 * PTL_TCP_OUT_SIZE + 5;
    spans.push_back(1);
    uint64_t total = 0;
    for (uint32_t n : spans) {
        total += n;
    }
    on_kernel([&] {
        g_side.spans = spans;
        g_side.close_after = true;
    });
    g_start = [](ptl_adapter *a) {
        send_next(a);
        return 0;
    };
    int fd = connect_client();
    // A slow reader keeps the socket full, so writes wait in the frame.
    std::vector<uint8_t> got;
    std::vector<uint8_t> b(16384);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        long n = recv(fd, (char *)b.data(), b.size(), 0);
        if (n <= 0) {
            break;  // the end of the stream (or the 5 s time-out)
        }
        got.insert(got.end(), b.begin(), b.begin() + n);
    }
    close_socket(fd);
    ASSERT_EQ(total, got.size());
    EXPECT_TRUE(got == pattern(0, total));
    ASSERT_TRUE(kernel_wait_for([] { return g_side.close_calls > 0; }));
    on_kernel([&] {
        EXPECT_EQ((int)spans.size(), g_side.sent_ok);
        EXPECT_EQ(0, g_side.send_err);
        EXPECT_EQ(1, g_side.close_calls);
    });
}

TEST_P(TcpIo, AFailedWriteFailsTheLaterSends) {
    // 16 MiB in spans: far more than the peer's socket buffers hold.
    on_kernel([] { g_side.spans.assign(1024, 16406); });
    g_start = [](ptl_adapter *) { return 0; };
    int fd = connect_client();
    ASSERT_TRUE(kernel_wait_for([] { return g_side.adapter != nullptr; }));
    // The peer goes away with a reset; the sends must end in an error.
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, (const char *)&lg, sizeof lg);
    close_socket(fd);
    on_kernel([] { send_next(g_side.adapter); });
    ASSERT_TRUE(kernel_wait_for([] { return g_side.send_err != 0; }));
    on_kernel([] { EXPECT_LT(g_side.sent_ok, 1024); });
}

INSTANTIATE_TEST_SUITE_P(Budgets, TcpIo,
                         ::testing::Values((uint32_t)PTL_TCP_BUFFER_BUDGET, 0u,
                                           (uint32_t)PTL_TCP_OUT_SIZE));

}  // namespace
