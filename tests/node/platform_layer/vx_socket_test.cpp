/*
 * Tests the socket wrappers on loopback. The fixture makes sockets that are closed in TearDown,
 * binds them to port 0, and builds connected stream pairs by listening, connecting, waiting until
 * the client can write, and accepting. The calls do not block: connect, accept and recv return
 * VX_WOULD_BLOCK when they cannot finish at once, so each step waits with vx_socket_wait before
 * going on. Other tests check the error codes for refused connects, taken ports, peer close, reset
 * peers and oversized datagrams against their named constants.
 */
#include "platform/vx_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/str_util.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_socket_wait.h"
#include "platform_test_os.h"

namespace {

using namespace vx_test;

uint32_t loopback() {
    uint32_t ip = 0;
    vx_inet_addr("127.0.0.1", &ip);
    return ip;
}

// Computed once, when the program's statics are set up, and used for every bind and peer check.
const uint32_t kLoopback = loopback();

// Waits at most 5 s until s is ready for what.
bool wait_ready(vx_socket s, int what) {
    // True only when the wait returns 0. Any timeout or error counts as not ready.
    return vx_socket_wait(s, what, 5000) == 0;
}

class SocketTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (vx_socket &s : sockets) {
            // Closes every socket made through make, plus the accepted ones that connected_pair
            // adds to the list.
            vx_socket_close(&s);
        }
    }
    vx_socket make(int type) {
        vx_socket s = VX_INVALID_SOCKET;
        EXPECT_EQ(vx_socket_create(type, &s), 0);
        sockets.push_back(s);
        return s;
    }
    // A loopback socket bound to a free port; its address goes to *addr.
    vx_socket bound(int type, vx_sockaddr *addr) {
        vx_socket s = make(type);
        *addr = {VX_AF_INET, 0, kLoopback};
        EXPECT_EQ(vx_socket_bind(addr, s), 0);
        return s;
    }
    // A connected pair: client and the accepted server side.
    void connected_pair(vx_socket *client, vx_socket *server) {
        vx_sockaddr addr;
        vx_socket listener = bound(VX_SOCK_STREAM, &addr);
        ASSERT_EQ(vx_socket_listen(listener, 4), 0);
        *client = make(VX_SOCK_STREAM);
        int rc = vx_socket_connect(*client, &addr);
        // A loopback connect may finish at once or report that it is in progress. Both are
        // accepted.
        ASSERT_TRUE(rc == 0 || rc == VX_WOULD_BLOCK) << rc;
        ASSERT_TRUE(wait_ready(*client, VX_SOCKET_WAIT_WRITE));
        // Becoming writable alone does not mean success. An error of 0 confirms the connection.
        ASSERT_EQ(vx_socket_get_error(*client), 0);
        // The listener becomes readable once a connection waits to be accepted.
        ASSERT_TRUE(wait_ready(listener, VX_SOCKET_WAIT_READ));
        vx_sockaddr peer = {};
        ASSERT_EQ(vx_socket_accept(listener, server, &peer), 0);
        // The accepted socket is added so TearDown closes it.
        sockets.push_back(*server);
        EXPECT_EQ(peer.ip, kLoopback);
    }
    std::vector<vx_socket> sockets;
};

TEST_F(SocketTest, CreateRefusesUnknownTypes) {
    vx_socket s = 5;
    // Types 3 and 0 are both refused with 1624.
    EXPECT_EQ(vx_socket_create(3, &s), 1624);
    EXPECT_EQ(vx_socket_create(0, &s), 1624);
}

TEST_F(SocketTest, BindToPortZeroWritesTheBoundPortBack) {
    for (int type : {VX_SOCK_STREAM, VX_SOCK_DGRAM}) {
        SCOPED_TRACE(type);
        vx_sockaddr addr;
        vx_socket s = bound(type, &addr);
        // The port written back is nonzero, and the socket's own name agrees with it.
        EXPECT_NE(addr.port, 0);
        vx_sockaddr name = {};
        ASSERT_EQ(vx_socket_get_name(s, &name), 0);
        EXPECT_EQ(name.port, addr.port);
        EXPECT_EQ(name.ip, kLoopback);
    }
}

TEST_F(SocketTest, StreamPortCanBeBoundAgainAfterItsConnectionClosed) {
    vx_socket client, server;
    connected_pair(&client, &server);
    vx_sockaddr addr = {};
    ASSERT_EQ(vx_socket_get_name(server, &addr), 0);
    // The server side closes first, so its port is left in TIME_WAIT.
    for (vx_socket &s : sockets) {
        // Closes the listener and the server side while leaving the client open.
        if (s != client) {
            vx_socket_close(&s);
        }
    }
    // The client becomes readable when the server's close reaches it.
    ASSERT_TRUE(wait_ready(client, VX_SOCKET_WAIT_READ));
    for (vx_socket &s : sockets) {
        vx_socket_close(&s);
    }
    vx_socket again = make(VX_SOCK_STREAM);
    // Binding the server's exact address again, port included, still succeeds.
    EXPECT_EQ(vx_socket_bind(&addr, again), 0);
}

TEST_F(SocketTest, ConnectIsInProgressThenSucceeds) {
    vx_sockaddr addr;
    vx_socket listener = bound(VX_SOCK_STREAM, &addr);
    ASSERT_EQ(vx_socket_listen(listener, 4), 0);
    vx_socket accepted = VX_INVALID_SOCKET;
    // With no pending connection, accept reports VX_WOULD_BLOCK, and a null peer pointer is
    // allowed.
    EXPECT_EQ(vx_socket_accept(listener, &accepted, nullptr), VX_WOULD_BLOCK);
    vx_socket client = make(VX_SOCK_STREAM);
    // Here the connect must report that it is in progress, unlike in connected_pair, where
    // finishing at once is also accepted.
    EXPECT_EQ(vx_socket_connect(client, &addr), VX_WOULD_BLOCK);
    ASSERT_TRUE(wait_ready(client, VX_SOCKET_WAIT_WRITE));
    EXPECT_EQ(vx_socket_get_error(client), 0);
}

TEST_F(SocketTest, ConnectToAClosedPortReportsRefused) {
    vx_sockaddr addr;
    vx_socket unused = bound(VX_SOCK_STREAM, &addr);  // bound, never listening
    (void)unused;
    vx_socket client = make(VX_SOCK_STREAM);
    int rc = vx_socket_connect(client, &addr);
    if (rc == VX_WOULD_BLOCK) {
        ASSERT_TRUE(wait_ready(client, VX_SOCKET_WAIT_WRITE));
        rc = vx_socket_get_error(client);
    }
    EXPECT_EQ(rc, kErrConnRefused);
    // The platform-side code and the node's named constant must be the same value.
    EXPECT_EQ(rc, VX_SOCKET_CONN_REFUSED) << "the node's name for it";
}

// The codes the node tells a taken port and a second bind by are the ones
// bind gives; a port held exclusively (Windows) is not ours to take.
TEST_F(SocketTest, TakenPortAndSecondBindGiveTheNamedCodes) {
    for (int type : {VX_SOCK_STREAM, VX_SOCK_DGRAM}) {
        SCOPED_TRACE(type);
        vx_sockaddr addr;
        vx_socket first = bound(type, &addr);
        if (type == VX_SOCK_STREAM) {
            // The stream socket must listen before its port counts as taken for the second bind.
            ASSERT_EQ(vx_socket_listen(first, 4), 0);
        }
        vx_socket second = make(type);
        int rc = vx_socket_bind(&addr, second);
        EXPECT_TRUE(rc == VX_SOCKET_ADDR_IN_USE || rc == VX_SOCKET_NO_ACCESS) << rc;
        vx_sockaddr any = {VX_AF_INET, 0, kLoopback};
        // Binding a socket that is already bound gives VX_SOCKET_INVALID.
        EXPECT_EQ(vx_socket_bind(&any, first), VX_SOCKET_INVALID);
    }
}

TEST_F(SocketTest, StreamCarriesBytesAndReportsPeerClose) {
    vx_socket client, server;
    connected_pair(&client, &server);
    char buf[16];
    uint32_t n = 99;
    // With nothing sent yet, recv reports VX_WOULD_BLOCK and does not wait.
    EXPECT_EQ(vx_socket_recv(&n, server, buf, sizeof buf), VX_WOULD_BLOCK);
    ASSERT_EQ(vx_socket_send(&n, client, "hello", 5), 0);
    EXPECT_EQ(n, 5u);
    ASSERT_TRUE(wait_ready(server, VX_SOCKET_WAIT_READ));
    ASSERT_EQ(vx_socket_recv(&n, server, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, n), "hello");

    ASSERT_EQ(vx_socket_close(&client), 0);
    // Closing resets the caller's socket variable to VX_INVALID_SOCKET.
    EXPECT_EQ(client, VX_INVALID_SOCKET);
    ASSERT_TRUE(wait_ready(server, VX_SOCKET_WAIT_READ));
    n = 99;
    EXPECT_EQ(vx_socket_recv(&n, server, buf, sizeof buf), 0);
    // After the peer closes, recv succeeds with n = 0, which marks the end of the stream.
    EXPECT_EQ(n, 0u);
}

TEST_F(SocketTest, SendToAResetPeerFailsWithoutSignal) {
    vx_socket client, server;
    connected_pair(&client, &server);
    // Closing with a zero linger time resets the connection.
    ASSERT_TRUE(set_reset_on_close(server));
    ASSERT_EQ(vx_socket_close(&server), 0);
    ASSERT_TRUE(wait_ready(client, VX_SOCKET_WAIT_READ));
    char byte = 'x';
    uint32_t n = 0;
    int rc = 0;
    // Early sends may still succeed before the reset is noticed, so up to 100 are tried until one
    // fails.
    for (int i = 0; i < 100 && rc == 0; i++) {
        rc = vx_socket_send(&n, client, &byte, 1);
    }
    // On POSIX, sending to a reset peer can raise SIGPIPE and end the process. Reaching this check
    // means it did not.
    EXPECT_TRUE(is_reset_error(rc)) << rc;
}

TEST_F(SocketTest, OversizedDatagramIsAnError) {
    vx_sockaddr to;
    vx_socket receiver = bound(VX_SOCK_DGRAM, &to);
    vx_sockaddr from_addr;
    vx_socket sender = bound(VX_SOCK_DGRAM, &from_addr);
    std::vector<uint8_t> big(2000);
    for (size_t i = 0; i < big.size(); i++) {
        // Bytes are i mod 256, so the truncated copy can be compared byte for byte.
        big[i] = (uint8_t)i;
    }
    uint32_t n = 0;
    ASSERT_EQ(vx_socket_sendto(&n, sender, big.data(), 2000, &to), 0);
    EXPECT_EQ(n, 2000u);
    ASSERT_EQ(vx_socket_sendto(&n, sender, big.data(), 10, &to), 0);
    ASSERT_TRUE(wait_ready(receiver, VX_SOCKET_WAIT_READ));

    std::vector<uint8_t> buf(1500);
    vx_sockaddr from = {};
    // The 2000-byte datagram does not fit in 1500 bytes. recvfrom fills the whole buffer with its
    // first 1500 bytes, reports the sender, and returns kErrMsgSize.
    EXPECT_EQ(vx_socket_recvfrom(buf.data(), &from, &n, receiver, 1500), kErrMsgSize);
    EXPECT_EQ(kErrMsgSize, VX_SOCKET_MSG_SIZE) << "the node's name for it";
    EXPECT_EQ(n, 1500u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
    EXPECT_EQ(from.port, from_addr.port);
    // The rest of the long datagram is gone; the next one follows whole.
    ASSERT_EQ(vx_socket_recvfrom(buf.data(), &from, &n, receiver, 1500), 0);
    EXPECT_EQ(n, 10u);
    // After the two datagrams the queue is empty, so recvfrom reports VX_WOULD_BLOCK.
    EXPECT_EQ(vx_socket_recvfrom(buf.data(), &from, &n, receiver, 1500), VX_WOULD_BLOCK);
}

}  // namespace
