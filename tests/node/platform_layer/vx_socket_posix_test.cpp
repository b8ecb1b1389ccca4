// Socket cases that need a network namespace and traffic control, which
// only Linux offers here.
#include "platform/vx_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

#include "../../support/netns_child.h"
#include "platform/vx_platform_errors.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Child check: with the loopback queue letting about one packet a second
// through, a small send buffer fills and the send reports it at once.
int full_send_buffer_check() {
    if (!netns::loopback_up()) {
        return 10;
    }
    if (system("tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 1000000") != 0) {
        return netns::kSkipNoTool;
    }
    vx_socket receiver = VX_INVALID_SOCKET, sender = VX_INVALID_SOCKET;
    vx_sockaddr to = {VX_AF_INET, 0, kLoopback};
    if (vx_socket_create(VX_SOCK_DGRAM, &receiver) != 0 || vx_socket_bind(&to, receiver) != 0 ||
        vx_socket_create(VX_SOCK_DGRAM, &sender) != 0) {
        return 11;
    }
    int small = 4096;
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char payload[1000] = {};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; i++) {
        uint32_t n = 0;
        int rc = vx_socket_sendto(&n, sender, payload, sizeof payload, &to);
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
            return 12;  // a send waited for the queue
        }
        if (rc == VX_WOULD_BLOCK) {
            return 0;
        }
        if (rc != 0) {
            return 13;
        }
    }
    return 14;
}

TEST(SocketPosixTest, FullDatagramSendBufferWouldBlock) {
    int code = netns::run(full_send_buffer_check);
    NETNS_SKIP_IF_UNAVAILABLE(code);
    EXPECT_EQ(code, 0);
}

}  // namespace
