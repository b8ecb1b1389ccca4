/*
 * Tests vx_poll over loopback sockets, which the fixture binds to a free port, keeps in a list,
 * and closes in TearDown together with an optional wake event. The test checks the count of ready
 * entries, the readiness reported for each entry, and that the timeout is honoured. A set wake
 * event must end the wait early and remain set, whether or not any sockets are given. A refused
 * connect must show on an entry waiting to write, and a closed socket must be marked invalid
 * instead of failing the whole call.
 */
#include "platform/vx_poll.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/str_util.h"
#include "platform/vx_event.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_socket.h"
#include "platform/vx_socket_wait.h"
#include "platform/vx_time.h"

namespace {

class PollTest : public ::testing::Test {
  protected:
    // The loopback address goes into every bind made by bound.
    void SetUp() override { vx_inet_addr("127.0.0.1", &loopback); }
    void TearDown() override {
        for (vx_socket &s : sockets) {
            vx_socket_close(&s);
        }
        // Closes the wake event if the test made one. Otherwise wake is still nullptr.
        vx_handle_close(&wake);
    }
    vx_socket bound(int type, vx_sockaddr *addr) {
        vx_socket s = VX_INVALID_SOCKET;
        EXPECT_EQ(vx_socket_create(type, &s), 0);
        sockets.push_back(s);
        *addr = {VX_AF_INET, 0, loopback};
        EXPECT_EQ(vx_socket_bind(addr, s), 0);
        return s;
    }
    uint32_t loopback = 0;
    std::vector<vx_socket> sockets;
    vx_handle wake = nullptr;
};

uint64_t now_ms() {
    uint64_t ms = 0;
    vx_time_ms64(&ms);
    return ms;
}

TEST_F(PollTest, ReportsEachEntrysReadiness) {
    vx_sockaddr quiet_addr, busy_addr;
    vx_socket quiet = bound(VX_SOCK_DGRAM, &quiet_addr);
    vx_socket busy = bound(VX_SOCK_DGRAM, &busy_addr);
    uint32_t n = 0;
    // quiet sends to busy, so busy has one datagram queued.
    ASSERT_EQ(vx_socket_sendto(&n, quiet, "x", 1, &busy_addr), 0);
    // Waits until the datagram has arrived, so the poll sees it at once.
    ASSERT_EQ(vx_socket_wait(busy, VX_SOCKET_WAIT_READ, 5000), 0);

    // fds[0] starts with revents 0xFF to show that poll clears it. quiet appears twice with
    // different events.
    vx_pollfd fds[3] = {{quiet, VX_POLL_IN, 0xFF}, {busy, VX_POLL_IN, 0}, {quiet, VX_POLL_OUT, 0}};
    uint32_t ready = 99;
    ASSERT_EQ(vx_poll(fds, 3, nullptr, 1000, &ready), 0);
    // Two entries are ready: busy for reading, and quiet for writing, since a fresh datagram
    // socket can send. quiet is not ready for reading.
    EXPECT_EQ(ready, 2u);
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, VX_POLL_IN);
    EXPECT_EQ(fds[2].revents, VX_POLL_OUT);
}

TEST_F(PollTest, TimesOutWithNothingReady) {
    vx_sockaddr addr;
    vx_socket s = bound(VX_SOCK_DGRAM, &addr);
    vx_pollfd fd = {s, VX_POLL_IN, 0};
    uint32_t ready = 99;
    uint64_t start = now_ms();
    ASSERT_EQ(vx_poll(&fd, 1, nullptr, 50, &ready), 0);
    EXPECT_EQ(ready, 0u);
    // At least 40 ms must pass for a 50 ms timeout, which leaves room for clock granularity.
    EXPECT_GE(now_ms() - start, 40u);
}

// The wake event ends the wait early and is left set; with no sockets the
// wait is on the event alone.
TEST_F(PollTest, WakeEventEndsTheWaitAndStaysSet) {
    vx_sockaddr addr;
    vx_socket s = bound(VX_SOCK_DGRAM, &addr);
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        vx_handle_close(&wake);
        ASSERT_EQ(manual ? vx_event_create_manual(&wake) : vx_event_create(&wake), 0);
        ASSERT_EQ(vx_event_set(wake), 0);
        // With a count of 0 the socket entry is ignored and the wait is on the event alone.
        for (uint32_t count : {1u, 0u}) {
            vx_pollfd fd = {s, VX_POLL_IN, 0};
            uint32_t ready = 99;
            uint64_t start = now_ms();
            ASSERT_EQ(vx_poll(&fd, count, wake, 5000, &ready), 0);
            // The event was set before the call, so the 5000 ms wait ends well under 2000 ms.
            EXPECT_LT(now_ms() - start, 2000u);
            EXPECT_EQ(ready, 0u);
            uint32_t fired = 99;
            // A zero-timeout wait returning 0 shows the event is still set, even for the
            // auto-reset kind.
            EXPECT_EQ(vx_event_wait_any(&wake, 1, 0, &fired), 0) << "the wake event was taken";
            // Sets the event again before the next round, whatever the wait above did to it.
            ASSERT_EQ(vx_event_set(wake), 0);
        }
    }
}

// A failed connect shows on an entry waiting to write, so its operation can
// take the socket's error.
TEST_F(PollTest, RefusedConnectIsReadyForWriting) {
    vx_sockaddr closed;
    // Bound but never listening, so a connect to its port is refused.
    bound(VX_SOCK_STREAM, &closed);  // bound, never listening
    vx_socket client = VX_INVALID_SOCKET;
    ASSERT_EQ(vx_socket_create(VX_SOCK_STREAM, &client), 0);
    sockets.push_back(client);
    int rc = vx_socket_connect(client, &closed);
    // The refusal may come at once from connect, or only after the connect was in progress. Either
    // way rc ends nonzero.
    if (rc == VX_WOULD_BLOCK) {
        vx_pollfd fd = {client, VX_POLL_OUT, 0};
        uint32_t ready = 0;
        ASSERT_EQ(vx_poll(&fd, 1, nullptr, 5000, &ready), 0);
        EXPECT_EQ(ready, 1u);
        // Either the write flag or the error flag is accepted.
        EXPECT_NE(fd.revents & (VX_POLL_OUT | VX_POLL_ERR), 0);
        rc = vx_socket_get_error(client);
    }
    EXPECT_NE(rc, 0);
}

// A closed socket among open ones is marked, not an error of the whole wait.
TEST_F(PollTest, ClosedSocketIsMarkedInvalid) {
    vx_sockaddr addr;
    vx_socket open_one = bound(VX_SOCK_DGRAM, &addr);
    vx_socket closed = VX_INVALID_SOCKET;
    ASSERT_EQ(vx_socket_create(VX_SOCK_DGRAM, &closed), 0);
    // stale keeps the handle value after close has reset closed to VX_INVALID_SOCKET.
    vx_socket stale = closed;
    vx_socket_close(&closed);
    vx_pollfd fds[2] = {{open_one, VX_POLL_IN, 0}, {stale, VX_POLL_IN, 0}};
    uint32_t ready = 0;
    ASSERT_EQ(vx_poll(fds, 2, nullptr, 1000, &ready), 0);
    // The count of 1 is the NVAL entry, since open_one has nothing to read.
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, VX_POLL_NVAL);
}

}  // namespace
