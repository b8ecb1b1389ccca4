// A running frame with the socket wrapper (and, when asked, the transport)
// started by its user init, and helpers that run test code on the kernel
// thread.
#pragma once

#include "../../support/kernel_call.h"
#include "../../support/test_sys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "ptl/ptl.h"
#include "socket_wrapper/socket_interface.h"

namespace transport_test {

inline const uint32_t LOOPBACK = htonl(0x7F000001);

using zeph_test::kernel_wait_for;
using zeph_test::Latch;
using zeph_test::on_kernel;

inline std::atomic<bool> g_with_ptl{false};

inline int user_init(int32_t) {
    int rc = socket_wrapper_init();
    if (rc == 0 && g_with_ptl.load()) {
        rc = ptl_init();
        if (rc != 0) {
            socket_wrapper_uninit();
        }
    }
    return rc;
}

inline int user_uninit(int32_t) {
    ptl_uninit();
    socket_wrapper_uninit();
    return 0;
}

class TransportTest : public ::testing::Test {
  protected:
    virtual bool with_ptl() const { return false; }
    void SetUp() override {
        g_with_ptl.store(with_ptl());
        asyn_frame_set_user_hooks(user_init, user_uninit);
        ASSERT_EQ(asyn_frame_start(0, 0), 0);
    }
    void TearDown() override {
        EXPECT_EQ(asyn_frame_stop(), 0);
        asyn_frame_set_user_hooks(nullptr, nullptr);
    }
};

class PtlTest : public TransportTest {
  protected:
    bool with_ptl() const override { return true; }
    uint16_t tcp_port() {
        uint16_t p = 0;
        on_kernel([&] { ptl_get_tcp_port(&p); });
        return p;
    }
    uint16_t udp_port() {
        uint16_t p = 0;
        on_kernel([&] { ptl_get_udp_port(&p); });
        return p;
    }
};

using zeph_test::close_socket;

// Blocking test-side sockets (the system's own: the test is the peer).
inline int raw_connect(uint16_t port) {
    int fd = (int)socket(AF_INET, SOCK_STREAM | zeph_test::kSockCloexec, 0);
    zeph_test::set_recv_timeout(fd, 5000);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = LOOPBACK;
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close_socket(fd);
        return -1;
    }
    return fd;
}

inline void raw_send(int fd, const std::vector<uint8_t> &bytes) {
    ASSERT_EQ((long)bytes.size(),
              (long)send(fd, (const char *)bytes.data(), bytes.size(), zeph_test::kNoSigPipe));
}

// True when the peer closed (end of stream or reset) within the time-out.
inline bool raw_peer_closed(int fd) {
    uint8_t b[64];
    for (;;) {
        long n = recv(fd, (char *)b, sizeof b, 0);
        if (n == 0 || (n < 0 && zeph_test::last_socket_error() == zeph_test::kErrConnReset)) {
            return true;
        }
        if (n < 0) {
            return false;  // time-out: still open
        }
    }
}

inline std::vector<uint8_t> frame_bytes(uint32_t version, uint32_t length, uint8_t type,
                                        size_t body) {
    std::vector<uint8_t> f(9 + body, 0xEE);
    memcpy(f.data(), &version, 4);
    memcpy(f.data() + 4, &length, 4);
    f[8] = type;
    return f;
}

// A system socket of type bound to an ephemeral port of addr (network
// order); the port goes to *port.
inline int bound_socket(int type, uint32_t addr, uint16_t *port) {
    int fd = (int)socket(AF_INET, type | zeph_test::kSockCloexec, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, (sockaddr *)&a, &n);
    *port = ntohs(a.sin_port);
    return fd;
}

// A listening system socket on an ephemeral port of addr.
struct Listener {
    int fd;
    uint16_t port = 0;
    explicit Listener(uint32_t addr = LOOPBACK) {
        fd = bound_socket(SOCK_STREAM, addr, &port);
        listen(fd, 8);
    }
    ~Listener() { close_socket(fd); }
};

// A blocking UDP socket on loopback standing for a peer node.
struct UdpPeer {
    int fd;
    uint16_t port = 0;
    UdpPeer() {
        fd = bound_socket(SOCK_DGRAM, LOOPBACK, &port);
        zeph_test::set_recv_timeout(fd, 5000);
    }
    ~UdpPeer() { close_socket(fd); }
    void send_to(uint16_t port_to, const std::vector<uint8_t> &d) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_to);
        to.sin_addr.s_addr = LOOPBACK;
        sendto(fd, (const char *)d.data(), d.size(), 0, (sockaddr *)&to, sizeof to);
    }
    // The next datagram within timeout_ms; empty when none came.
    std::vector<uint8_t> receive(int timeout_ms) {
        zeph_test::set_recv_timeout(fd, timeout_ms);
        std::vector<uint8_t> b(2048);
        long n = recv(fd, (char *)b.data(), b.size(), 0);
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
};

}  // namespace transport_test
