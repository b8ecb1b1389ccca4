/*
 * Exercises the asynchronous frame's device operations from the test thread. Each op is posted on
 * the kernel thread through on_kernel, record_cb stores its completion in g_done, and
 * kernel_wait_for waits until the expected number has arrived. Socket tests cover send order, peer
 * close, timeouts, cancelling, accept and connect, and datagrams with traffic totals.
 * FrameStopTest checks what stopping does to sockets that still have a receive posted, with a user
 * uninit hook standing in for the module. FileTest runs open, I/O and hashing under faked free
 * space, and HostTest checks the resolve cache against the injected clock and a counting resolver.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "frame_fixture.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_socket.h"

using namespace frame_test;

namespace {

// Puts the socket number in the handle field of a TCP device_op; the other fixed fields are the
// same for every op built in this file.
device_op tcp_op(vx_socket s, uint16_t code, void *params) {
    return device_op{(uint32_t)s, 2, ASYN_DEVICE_TCP, code, 0, params, nullptr};
}

// Linear search of the recorded completions by the id a post returned; gives null when no
// completion has that id.
const Completion *find(uint32_t id) {
    for (const Completion &c : g_done) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

class SocketTest : public FrameTest {};

TEST_F(SocketTest, SendsCompleteInOrderIndependentOfAReceive) {
    TcpPair pair;
    uint8_t in[4];
    asyn_stream_params recv = {in, sizeof in, 0, 0};
    asyn_stream_params s1 = {(uint8_t *)"abc", 3, 0, 0};
    asyn_stream_params s2 = {(uint8_t *)"defg", 4, 0, 0};
    // The receive is posted first on socket a, then the two sends, all on the same socket.
    device_op r = tcp_op(pair.a, ASYN_OP_RECV, &recv);
    device_op w1 = tcp_op(pair.a, ASYN_OP_SEND, &s1);
    device_op w2 = tcp_op(pair.a, ASYN_OP_SEND, &s2);
    uint32_t rid = 0, id1 = 0, id2 = 0;
    on_kernel([&] {
        asyn_frame_post_msg(record_cb, &r, 1, ASYN_NO_TIMEOUT, &rid);
        asyn_frame_post_msg(record_cb, &w1, 1, ASYN_NO_TIMEOUT, &id1);
        asyn_frame_post_msg(record_cb, &w2, 1, ASYN_NO_TIMEOUT, &id2);
        uint32_t pending = 0;
        // Right after posting, all three ops count as pending on a.
        EXPECT_EQ(asyn_frame_get_socket_pending(pair.a, ASYN_DEVICE_TCP, &pending), 0);
        EXPECT_EQ(pending, 3u);
    });
    // Only the two sends finish: the receive has no data yet and does not hold them back.
    ASSERT_TRUE(kernel_wait_for([] { return g_done.size() == 2; }));
    on_kernel([&] {
        EXPECT_EQ(g_done[0].id, id1);
        EXPECT_EQ(g_done[1].id, id2);
        EXPECT_EQ(g_done[0].error, 0);
        // done is the byte count sent, 4 for "defg", read from the params copy saved at callback
        // time.
        EXPECT_EQ(((asyn_stream_params *)g_done[1].params)->done, 4u);
        // socket_pending in a completion counts what is still outstanding on that socket, here the
        // receive alone.
        EXPECT_EQ(g_done[1].op.socket_pending, 1u);  // the receive
    });
    char got[8] = {};
    uint32_t n = 0, total = 0;
    // Gathers the 7 bytes from b over at most 2000 attempts, since a single recv may return fewer
    // bytes or none; a nonzero return is simply retried.
    for (int i = 0; i < 2000 && total < 7; i++) {
        if (vx_socket_recv(&n, pair.b, got + total, sizeof got - total) == 0) {
            total += n;
        }
    }
    EXPECT_EQ(std::string(got, total), "abcdefg");
    // Four bytes fill the 4-byte receive buffer, which completes the posted receive.
    vx_socket_send(&n, pair.b, "wxyz", 4);
    ASSERT_TRUE(kernel_wait_for([] { return g_done.size() == 3; }));
    on_kernel([&] {
        EXPECT_EQ(g_done[2].id, rid);
        EXPECT_EQ(g_done[2].error, 0);
        EXPECT_EQ(g_done[2].op.socket_pending, 0u);
        // Starts at 9 so the check proves that the call wrote 0.
        uint32_t pending = 9;
        asyn_frame_get_socket_pending(pair.a, ASYN_DEVICE_TCP, &pending);
        EXPECT_EQ(pending, 0u);
    });
    EXPECT_EQ(std::string((char *)in, 4), "wxyz");
}

TEST_F(SocketTest, ClosingPeerGivesPeerClosed) {
    TcpPair pair;
    uint8_t in[4];
    asyn_stream_params recv = {in, sizeof in, 0, 0};
    device_op r = tcp_op(pair.a, ASYN_OP_RECV, &recv);
    on_kernel([&] { asyn_frame_post_msg(record_cb, &r, 1, ASYN_NO_TIMEOUT, nullptr); });
    // Closing b makes the receive pending on a complete with ASYN_ERR_PEER_CLOSED.
    vx_socket_close(&pair.b);
    ASSERT_TRUE(kernel_wait_for([] { return g_done.size() == 1; }));
    on_kernel([] { EXPECT_EQ(g_done[0].error, ASYN_ERR_PEER_CLOSED); });
}

TEST_F(SocketTest, ReceiveTimeoutLeavesTheSocketUsable) {
    TcpPair pair;
    uint8_t in[2];
    asyn_stream_params recv = {in, sizeof in, 0, 0};
    device_op r = tcp_op(pair.a, ASYN_OP_RECV, &recv);
    // The 100 ms timeout runs on the injected clock; advance moves that clock and wakes the loop,
    // so the receive expires without any real waiting.
    on_kernel([&] { asyn_frame_post_msg(record_cb, &r, 1, 100, nullptr); });
    advance(100);
    ASSERT_TRUE(kernel_wait_for([] { return g_done.size() == 1; }));
    on_kernel([&] {
        // -1 is the timeout result; the same op is posted again with a long timeout to show the
        // socket still works.
        EXPECT_EQ(g_done[0].error, -1);
        asyn_frame_post_msg(record_cb, &r, 1, 100000, nullptr);
    });
    uint32_t n = 0;
    vx_socket_send(&n, pair.b, "ok", 2);
    ASSERT_TRUE(kernel_wait_for([] { return g_done.size() == 2; }));
    on_kernel([] { EXPECT_EQ(g_done[1].error, 0); });
    // The reposted receive uses the same 2-byte buffer, which "ok" fills exactly.
    EXPECT_EQ(memcmp(in, "ok", 2), 0);
}

TEST_F(SocketTest, CancelSocketOpsCallsBackOncePerOp) {
    TcpPair pair;
    uint8_t in[4];
    asyn_stream_params recv = {in, sizeof in, 0, 0};
    device_op r = tcp_op(pair.a, ASYN_OP_RECV, &recv);
    on_kernel([&] {
        for (int i = 0; i < 3; i++) {
            // Three receives on the same socket, each with a 600000 ms timeout.
            asyn_frame_post_msg(record_cb, &r, 1, 600000, nullptr);
        }
    });
    // The cancel returns 0, and each of the three receives gets one callback with -2.
    on_kernel([&] { EXPECT_EQ(asyn_frame_cancel_socket_ops(pair.a, ASYN_DEVICE_TCP), 0); });
    ASSERT_TRUE(kernel_wait_for([] { return g_done.size() == 3; }));
    // Moving past their timeouts must bring no more callbacks, as the size check of 3 confirms.
    advance(600000);
    on_kernel([&] {
        EXPECT_EQ(g_done.size(), 3u);
        for (const Completion &c : g_done) {
            EXPECT_EQ(c.error, -2);
        }
        EXPECT_EQ(g_done.back().op.socket_pending, 0u);
    });
    uint32_t n = 0;  // the socket stays open
    EXPECT_EQ(vx_socket_send(&n, pair.a, "x", 1), 0);
}

TEST_F(SocketTest, AcceptAndRefusedConnect) {
    TcpPair server(false);
    asyn_accept_params acc = {};
    device_op a = tcp_op(server.listener, ASYN_OP_ACCEPT, &acc);
    vx_socket client = VX_INVALID_SOCKET, refused = VX_INVALID_SOCKET;
    vx_socket_create(VX_SOCK_STREAM, &client);
    vx_socket_create(VX_SOCK_STREAM, &refused);
    // A port that was just free: nothing listens there.
    vx_socket probe = VX_INVALID_SOCKET;
    vx_sockaddr closed = {VX_AF_INET, 0, LOOPBACK};
    vx_socket_create(VX_SOCK_STREAM, &probe);
    vx_socket_bind(&closed, probe);
    vx_socket_close(&probe);
    asyn_connect_params c1 = {server.addr};
    asyn_connect_params c2 = {closed};
    device_op ca = tcp_op(client, ASYN_OP_CONNECT, &c1);
    device_op cr = tcp_op(refused, ASYN_OP_CONNECT, &c2);
    uint32_t aid = 0, cid = 0, rid = 0;
    on_kernel([&] {
        // The accept, the good connect and the refused connect run at once with 15 s timeouts;
        // their completion order is not fixed, hence the lookups by id.
        asyn_frame_post_msg(record_cb, &a, 1, 15000, &aid);
        asyn_frame_post_msg(record_cb, &ca, 1, 15000, &cid);
        asyn_frame_post_msg(record_cb, &cr, 1, 15000, &rid);
    });
    ASSERT_TRUE(kernel_wait_for([] { return g_done.size() == 3; }));
    vx_socket accepted = VX_INVALID_SOCKET;
    vx_sockaddr client_name = {};
    // The client's local address, to compare with the peer port that the accept reports.
    vx_socket_get_name(client, &client_name);
    on_kernel([&] {
        EXPECT_EQ(find(aid)->error, 0);
        EXPECT_EQ(find(cid)->error, 0);
        EXPECT_EQ(find(rid)->error, VX_SOCKET_CONN_REFUSED);
        const asyn_accept_params *p = (const asyn_accept_params *)find(aid)->params;
        // The accepted socket number comes from the params copy that the callback saw.
        accepted = (vx_socket)p->new_socket;
        EXPECT_EQ(p->port, client_name.port);
        EXPECT_EQ(p->ip, LOOPBACK);
    });
    uint32_t n = 0;
    ASSERT_EQ(vx_socket_send(&n, client, "!", 1), 0);
    char c = 0;
    // Retries every 1 ms, up to 2000 times, while recv on the accepted socket returns nonzero.
    for (int i = 0; i < 2000 && vx_socket_recv(&n, accepted, &c, 1) != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(c, '!');
    vx_socket_close(&client);
    vx_socket_close(&refused);
    vx_socket_close(&accepted);
}

TEST_F(SocketTest, DatagramsAndTrafficTotals) {
    vx_socket u = VX_INVALID_SOCKET, v = VX_INVALID_SOCKET;
    vx_sockaddr ua = {VX_AF_INET, 0, LOOPBACK}, va = {VX_AF_INET, 0, LOOPBACK};
    vx_socket_create(VX_SOCK_DGRAM, &u);
    vx_socket_create(VX_SOCK_DGRAM, &v);
    vx_socket_bind(&ua, u);
    vx_socket_bind(&va, v);
    uint64_t before[4], after[4];
    device_get_traffic_totals(&before[0], &before[1], &before[2], &before[3]);
    uint8_t small[4];
    uint8_t fits[16];
    // A 4-byte buffer cannot take the 10-byte datagram; a 16-byte one can.
    asyn_dgram_params too_small = {small, sizeof small, 0, {}};
    asyn_dgram_params big_enough = {fits, sizeof fits, 0, {}};
    asyn_dgram_params out = {(uint8_t *)"0123456789", 10, 0, va};
    device_op r1 = {(uint32_t)v, 2, ASYN_DEVICE_UDP, ASYN_OP_RECVFROM, 0, &too_small, nullptr};
    device_op r2 = {(uint32_t)v, 2, ASYN_DEVICE_UDP, ASYN_OP_RECVFROM, 0, &big_enough, nullptr};
    device_op w = {(uint32_t)u, 2, ASYN_DEVICE_UDP, ASYN_OP_SENDTO, 0, &out, nullptr};
    uint32_t id1 = 0, id2 = 0;
    on_kernel([&] {
        // First round: the too-small receive and one send of the datagram.
        asyn_frame_post_msg(record_cb, &r1, 1, ASYN_NO_TIMEOUT, &id1);
        asyn_frame_post_msg(record_cb, &w, 1, ASYN_NO_TIMEOUT, nullptr);
    });
    ASSERT_TRUE(kernel_wait_for([] { return g_done.size() == 2; }));
    on_kernel([&] {
        // Second round: the fitting receive and the same send again.
        asyn_frame_post_msg(record_cb, &r2, 1, ASYN_NO_TIMEOUT, &id2);
        asyn_frame_post_msg(record_cb, &w, 1, ASYN_NO_TIMEOUT, nullptr);
    });
    ASSERT_TRUE(kernel_wait_for([] { return g_done.size() == 4; }));
    on_kernel([&] {
        EXPECT_EQ(find(id1)->error, VX_SOCKET_MSG_SIZE);  // refused, never cut
        EXPECT_EQ(find(id2)->error, 0);
    });
    EXPECT_EQ(memcmp(fits, "0123456789", 10), 0);
    device_get_traffic_totals(&after[0], &after[1], &after[2], &after[3]);
    // Slot 3 grows by 20 over the two 10-byte sends, and slot 1 by 10, as much as the one receive
    // that succeeded.
    EXPECT_EQ(after[1] - before[1], 10u);
    EXPECT_EQ(after[3] - before[3], 20u);
    vx_socket_close(&u);
    vx_socket_close(&v);
}

// ---- stopping with operations still posted ----

// The frame stops with a receive still at the select thread; the user uninit
// stands in for a module closing (or not closing) its socket.
std::atomic<vx_socket> g_module_socket{VX_INVALID_SOCKET};
// Identity of the object that took over the socket number, saved by the hook for comparison after
// the stop.
uint64_t g_replacement[2];

// The uninit hook set by FrameStopTest. With no socket stored it does nothing; otherwise it hands
// the socket number to another object and saves that object's identity, so the test can check that
// the stop left the reused number open.
int replace_module_socket(int32_t) {
    vx_socket s = g_module_socket.load();
    if (s == VX_INVALID_SOCKET) {
        return 0;
    }
    // The module closes its socket and the number goes at once to another object.
    EXPECT_TRUE(zeph_test::reuse_socket_number((zeph_test::os_socket)s));
    vx_socket_identity(s, g_replacement);
    return 0;
}

class FrameStopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_done.clear();
        g_module_socket.store(VX_INVALID_SOCKET);
        // Only the second hook is set, and unlike FrameTest this SetUp does not install the fake
        // clock.
        asyn_frame_set_user_hooks(nullptr, replace_module_socket);
        ASSERT_EQ(asyn_frame_start(0, 0), 0);
    }
    void TearDown() override {
        // Tests here have already stopped the frame, so this second stop's result is not checked.
        asyn_frame_stop();
        asyn_frame_set_user_hooks(nullptr, nullptr);
        g_done.clear();
    }
    // Posts a receive on s and waits until the select thread has it.
    void post_receive(vx_socket s) {
        // Checking a pending count of 1 on the kernel thread right after posting confirms the
        // receive is registered before the test stops the frame.
        device_op r = tcp_op(s, ASYN_OP_RECV, &receive);
        on_kernel([&] {
            EXPECT_EQ(asyn_frame_post_msg(record_cb, &r, 1, ASYN_NO_TIMEOUT, nullptr), 0);
            uint32_t pending = 0;
            EXPECT_EQ(asyn_frame_get_socket_pending(s, ASYN_DEVICE_TCP, &pending), 0);
            EXPECT_EQ(pending, 1u);
        });
    }
    uint8_t in[4] = {};
    asyn_stream_params receive = {in, sizeof in, 0, 0};
};

// True once the peer of s's connection reads the end of the stream (2 s at most).
bool peer_sees_close(vx_socket peer) {
    // rc 0 with n 0 is the end of the stream; VX_WOULD_BLOCK means retry after 1 ms; anything
    // else, data included, gives false.
    for (int i = 0; i < 2000; i++) {
        char c;
        uint32_t n = 1;
        int rc = vx_socket_recv(&n, peer, &c, 1);
        if (rc == 0 && n == 0) {
            return true;
        }
        if (rc != VX_WOULD_BLOCK) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(FrameStopTest, SocketLeftWithAPostedReceiveIsClosed) {
    TcpPair pair;
    post_receive(pair.a);
    // The stop happens with the receive still posted on a, whose peer must then see the close.
    ASSERT_EQ(asyn_frame_stop(), 0);
    bool closed = peer_sees_close(pair.b);
    EXPECT_TRUE(closed);
    if (closed) {
        // Clearing a keeps ~TcpPair from closing that number a second time.
        pair.a = VX_INVALID_SOCKET;  // the number is no longer ours
    }
}

TEST_F(FrameStopTest, NumberTheModuleClosedAndReusedStaysOpen) {
    TcpPair pair;
    post_receive(pair.a);
    g_module_socket.store(pair.a);
    // The hook runs during the stop and reuses a's number, so the frame must leave that number
    // open.
    ASSERT_EQ(asyn_frame_stop(), 0);
    uint64_t now[2] = {};
    // The number still names the replacement object, compared by both identity words.
    EXPECT_EQ(vx_socket_identity(pair.a, now), 0);
    EXPECT_EQ(now[0], g_replacement[0]);
    EXPECT_EQ(now[1], g_replacement[1]);
    EXPECT_TRUE(peer_sees_close(pair.b));  // the module's own close
}

// ---- files ----

std::atomic<uint64_t> g_free_space{0};

// Ignores the path and reports g_free_space, so each case sets the free space that the open sees.
int fake_free_space(const char *, uint64_t *out) {
    *out = g_free_space.load();
    return 0;
}

class FileTest : public FrameTest {
  protected:
    void SetUp() override {
        FrameTest::SetUp();
        // A fresh temporary directory for each test, removed with its contents in TearDown.
        dir = zeph_test::make_temp_dir("asyn_frame_file_");
        ASSERT_FALSE(dir.empty());
        vx_hook_set_free_space(fake_free_space);
    }
    void TearDown() override {
        FrameTest::TearDown();
        // The frame is stopped before the hook is removed and the tree deleted.
        vx_hook_set_free_space(nullptr);
        ASSERT_TRUE(zeph_test::remove_tree(dir));
    }
    // Runs one op on the file-store worker; its completion.
    Completion run(uint16_t code, void *params, uint32_t handle = 0) {
        // The handle defaults to 0 for ops that name their file or data through params.
        device_op op = {handle, 2, ASYN_DEVICE_FILE, code, 0, params, nullptr};
        on_kernel([&] {
            // Clearing on the kernel thread keeps g_done touched only there and lets the wait
            // below look for exactly one completion.
            g_done.clear();
            EXPECT_EQ(asyn_frame_post_msg(record_cb, &op, 1, ASYN_NO_TIMEOUT, nullptr), 0);
        });
        EXPECT_TRUE(kernel_wait_for([] { return g_done.size() == 1; }));
        Completion c{};
        // The completion is copied on the kernel thread for the same reason.
        on_kernel([&] { c = g_done[0]; });
        return c;
    }
    std::string dir;
};

struct OpenCase {
    const char *name;
    uint64_t existing;  // bytes written first
    // The size the open should give the file; 0 asks for none.
    uint64_t wanted;
    uint64_t free_space;
    // The expected completion error; size is checked only when this is 0.
    int rc;
    uint64_t size;
};

TEST_F(FileTest, OpenSizesTheFile) {
    const uint64_t MiB = 1048576;
    // Growth must leave at least 1 MiB free, so growing 0 bytes to 2 MiB passes with 3 MiB free
    // and fails with 3 MiB - 1, and half a MiB free refuses even 10 bytes. An existing 6000-byte
    // file with 5000 wanted fails with ASYN_ERR_FILE_TOO_LARGE, and wanted 0 keeps the 77 bytes as
    // they are.
    const std::vector<OpenCase> cases = {
        {"grows to the exact size", 10, 5000, 10 * MiB, 0, 5000},
        {"larger than wanted", 6000, 5000, 10 * MiB, ASYN_ERR_FILE_TOO_LARGE, 0},
        {"growth beyond free less 1 MiB", 0, 2 * MiB, 3 * MiB - 1, ASYN_ERR_NO_SPACE, 0},
        {"growth exactly free less 1 MiB", 0, 2 * MiB, 3 * MiB, 0, 2 * MiB},
        {"free space below 1 MiB", 0, 10, MiB / 2, ASYN_ERR_NO_SPACE, 0},
        {"no wanted size", 77, 0, 0, 0, 77},
    };
    int n = 0;
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A separate path per case, so an earlier file cannot affect a later one.
        std::string path = dir + "/f" + std::to_string(n++);
        FILE *f = fopen(path.c_str(), "wb");
        std::string bytes(c.existing, 'x');
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        g_free_space = c.free_space;
        uint64_t size = 0;
        // The open reports the resulting size through the last field.
        asyn_file_open_params p = {
            (char *)path.c_str(), (uint32_t)path.size(), 1, 0, c.wanted, &size};
        Completion done = run(ASYN_OP_FILE_OPEN, &p);
        EXPECT_EQ(done.error, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(size, c.size);
            // The opened file's handle comes back in the completion's op.
            asyn_file_close_params cl = {(vx_file_handle)done.op.handle};
            EXPECT_EQ(run(ASYN_OP_FILE_CLOSE, &cl).error, 0);
        }
    }
}

TEST_F(FileTest, WriteReadEndOfFileAndSha1) {
    std::string path = dir + "/data";
    asyn_file_open_params p = {(char *)path.c_str(), (uint32_t)path.size(), 1, 0, 0, nullptr};
    Completion opened = run(ASYN_OP_FILE_OPEN, &p);
    ASSERT_EQ(opened.error, 0);
    uint32_t h = opened.op.handle;
    // Writes 11 bytes at offset 100 into an empty file, so the file ends at 111.
    asyn_file_io_params w = {(uint8_t *)"hello world", 11, 100, 0};
    EXPECT_EQ(run(ASYN_OP_FILE_WRITE, &w, h).error, 0);
    uint8_t buf[20] = {};
    asyn_file_io_params r = {buf, 11, 100, 0};
    EXPECT_EQ(run(ASYN_OP_FILE_READ, &r, h).error, 0);
    EXPECT_EQ(memcmp(buf, "hello world", 11), 0);
    // A 20-byte read at offset 100 runs past the end at 111 and gives ASYN_ERR_END_OF_FILE.
    asyn_file_io_params past = {buf, 20, 100, 0};
    EXPECT_EQ(run(ASYN_OP_FILE_READ, &past, h).error, ASYN_ERR_END_OF_FILE);
    asyn_file_close_params cl = {(vx_file_handle)h};
    EXPECT_EQ(run(ASYN_OP_FILE_CLOSE, &cl).error, 0);

    // Hashes the three bytes of "abc" directly; no file handle is used.
    asyn_sha1_params sha = {0, 3, (uint8_t *)"abc", 0, {}};
    Completion hashed = run(ASYN_OP_SHA1, &sha);
    ASSERT_EQ(hashed.error, 0);
    static const uint8_t expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                                         0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                                         0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    uint8_t digest[20];
    // Read from the params copy kept in the completion, which includes the digest.
    memcpy(digest, ((const asyn_sha1_params *)hashed.params)->digest, 20);
    EXPECT_EQ(memcmp(digest, expected, 20), 0);
}

}  // namespace

// ---- host names ----

namespace {

// Counts resolver calls, so each resolve can tell a cache hit (no call) from a miss (one call).
std::atomic<int> g_resolver_calls{0};

// A predictable fake resolver: it hashes the name as h = h * 31 + byte ("a" gives 97) and returns
// h, h + 1 and h + 2, capped by capacity.
int counting_resolver(const char *name, uint32_t *addrs, uint32_t capacity, uint32_t *count) {
    g_resolver_calls.fetch_add(1);
    uint32_t h = 0;
    for (const char *p = name; *p; p++) {
        h = h * 31 + (uint8_t)*p;
    }
    for (uint32_t i = 0; i < capacity && i < 3; i++) {
        addrs[i] = h + i;
    }
    *count = capacity < 3 ? capacity : 3;
    return 0;
}

class HostTest : public FrameTest {
  protected:
    void SetUp() override {
        g_resolver_calls = 0;
        // Installed before the frame starts.
        vx_hook_set_resolver(counting_resolver);
        FrameTest::SetUp();
    }
    void TearDown() override {
        FrameTest::TearDown();
        vx_hook_set_resolver(nullptr);
    }
    // Resolves name; the number of resolver calls it took.
    int resolve(const std::string &name) {
        int before = g_resolver_calls.load();
        uint32_t addrs[4] = {};
        // There is room for 4 addresses, yet the completion must report 1, and it must be the
        // first one, h.
        asyn_resolve_params p = {(char *)name.data(), (uint32_t)name.size(), addrs, 4};
        device_op op = {0, 2, 0, ASYN_OP_RESOLVE, 0, &p, nullptr};
        on_kernel([&] {
            g_done.clear();
            EXPECT_EQ(asyn_frame_post_msg(record_cb, &op, 1, 30000, nullptr), 0);
        });
        EXPECT_TRUE(kernel_wait_for([] { return g_done.size() == 1; }));
        on_kernel([&] {
            EXPECT_EQ(g_done[0].error, 0);
            EXPECT_EQ(((const asyn_resolve_params *)g_done[0].params)->count, 1u);  // first only
        });
        uint32_t h = 0;
        for (char ch : name) {
            h = h * 31 + (uint8_t)ch;
        }
        EXPECT_EQ(addrs[0], h);
        // 1 means the resolver was asked; 0 means the cache answered.
        return g_resolver_calls.load() - before;
    }
    static std::string name(int i) { return "host" + std::to_string(i) + ".example"; }
};

// Entries last 300000 ms: 299999 ms later the name still hits, and 1 ms more makes it expire.
TEST_F(HostTest, CachedForFiveMinutes) {
    EXPECT_EQ(resolve("a.example"), 1);
    g_clock_ms += 299999;
    EXPECT_EQ(resolve("a.example"), 0);
    g_clock_ms += 1;
    EXPECT_EQ(resolve("a.example"), 1);
}

TEST_F(HostTest, CachedAcrossTheTickWrap) {
    // Starts 1000 ms below 0xFFFFFFFF, so adding 2000 crosses the 32-bit boundary; the entry must
    // still hit then and expire 300000 ms later.
    g_clock_ms = 0xFFFFFFFFull - 1000;
    EXPECT_EQ(resolve("w.example"), 1);
    g_clock_ms += 2000;
    EXPECT_EQ(resolve("w.example"), 0);
    g_clock_ms += 300000;
    EXPECT_EQ(resolve("w.example"), 1);
}

// Name 0 is cached at 1000 ms and names 1 to 28 at 201000 ms; reusing name 0 makes it the most
// recent. 150000 ms later name 0 is 350000 ms old and expired while the others are 150000 ms old,
// so the thirtieth name evicts name 0, not name 1.
TEST_F(HostTest, ThirtiethNameEvictsAnExpiredEntryFirst) {
    EXPECT_EQ(resolve(name(0)), 1);
    g_clock_ms += 200000;
    for (int i = 1; i < 29; i++) {
        EXPECT_EQ(resolve(name(i)), 1);
    }
    EXPECT_EQ(resolve(name(0)), 0);  // most recently used now, but expires first
    g_clock_ms += 150000;
    EXPECT_EQ(resolve(name(29)), 1);
    EXPECT_EQ(resolve(name(1)), 0);  // the least recently used stayed
}

// All 29 names are cached at the same time; reusing name 0 leaves name 1 least recently used, so
// name 29 evicts it while names 0 and 2 still hit.
TEST_F(HostTest, ThirtiethNameEvictsTheLeastRecentlyUsedOtherwise) {
    for (int i = 0; i < 29; i++) {
        EXPECT_EQ(resolve(name(i)), 1);
    }
    EXPECT_EQ(resolve(name(0)), 0);
    EXPECT_EQ(resolve(name(29)), 1);
    EXPECT_EQ(resolve(name(0)), 0);
    EXPECT_EQ(resolve(name(2)), 0);
    EXPECT_EQ(resolve(name(1)), 1);  // evicted
}

}  // namespace
