// The socket wrapper on the running frame, over loopback sockets, with the
// resolver hook standing in for DNS.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/mempool.h"
#include "platform/vx_platform_hooks.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

// Exercises the socket wrapper's connect, receive, cancel and bind paths on the running frame,
// with the system's own loopback sockets as the peer. The resolver hook stands in for DNS: the
// name prefix picks its behaviour, and g_resolver_calls and g_hold let a test count look-ups or
// hold one open. Each case issues wrapper calls on the kernel thread through on_kernel, then waits
// from the test thread for its callback by polling a Done record. The per-test resolver and
// socket-fault hooks are installed in SetUp and removed in TearDown, so every test starts with
// plain behaviour.
std::atomic<int> g_resolver_calls{0};
// While true, look-ups of "held." names stay in the resolver, for at most 2500 sleeps of 2 ms (5
// s), so a test can cancel or complete work while a look-up is pending.
std::atomic<bool> g_hold{false};

// "empty.*" resolves to nothing; "held.*" waits until released; any other
// name is 127.0.0.1.
int test_resolver(const char *name, uint32_t *addrs, uint32_t capacity, uint32_t *count) {
    // Counted before any hold, so a test can tell that the resolver was entered while the look-up
    // is still blocked.
    g_resolver_calls++;
    for (int i = 0; i < 2500 && g_hold.load() && std::strncmp(name, "held.", 5) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    *count = 0;
    // The connect after this look-up cannot get its record.
    if (std::strncmp(name, "nomem.", 6) == 0) {
        // Arms a single allocation failure that the wrapper's next allocation meets; the name
        // still resolves below, so the failure lands after the look-up.
        vx_malloc_fail_next(1);
    }
    // Zero addresses with a success return is how an unresolvable name is modelled; a zero
    // capacity also takes this path so addrs is never written.
    if (std::strncmp(name, "empty.", 6) == 0 || capacity == 0) {
        return 0;
    }
    addrs[0] = LOOPBACK;
    *count = 1;
    return 0;
}

// Collects one callback's results; err starts at 99, which no callback in these tests writes, so a
// value left unchanged shows the callback never ran.
struct Done {
    std::atomic<int> calls{0};
    std::atomic<int32_t> err{99};
    std::atomic<uint32_t> bytes{0};
    std::atomic<uint32_t> pending{0};
};

// Stores the fields before bumping calls, so a waiter that sees the count rise also sees that
// callback's err and pending (all sequentially consistent atomics).
void connect_cb(int32_t err, uint32_t pending, void *user) {
    Done *d = (Done *)user;
    d->err = err;
    d->pending = pending;
    d->calls++;
}

// The buffer pointer is ignored; only the error, byte count and pending count are checked.
void io_cb(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes, void *user) {
    Done *d = (Done *)user;
    d->err = err;
    d->bytes = bytes;
    d->pending = pending;
    d->calls++;
}

// Drops the source address and reuses io_cb, so datagram receives fill the same Done fields.
void recvfrom_cb(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes, const vx_sockaddr *,
                 void *user) {
    io_cb(err, pending, nullptr, bytes, user);
}

class SocketWrapper : public TransportTest {
  protected:
    // The resolver is installed before the frame starts, so the wrapper brought up by the user
    // init already sees it.
    void SetUp() override {
        g_resolver_calls = 0;
        g_hold = false;
        vx_hook_set_resolver(test_resolver);
        TransportTest::SetUp();
    }
    void TearDown() override {
        // Releases any held look-up before the frame is stopped, so a resolver call that is still
        // sleeping returns promptly.
        g_hold = false;
        TransportTest::TearDown();
        vx_hook_set_resolver(nullptr);
        vx_hook_set_socket_fault(nullptr);
    }
    bool wait_calls(Done &d, int n) {
        // True once at least n callbacks have run within kernel_wait_for's wait; false means the
        // wait ran out.
        return kernel_wait_for([&] { return d.calls.load() >= n; });
    }
};

// A dotted-quad host is taken as an address without calling the resolver; any name is looked up
// exactly once, and every outcome, including failure after the look-up, still ends in one
// callback.
TEST_F(SocketWrapper, DottedTextSkipsTheLookupANameIsLookedUp) {
    Listener l;
    struct Case {
        const char *host;
        int lookups;
        int32_t err;
    } cases[] = {
        {"127.0.0.1", 0, 0},
        {"node-a.test", 1, 0},
        {"empty.test", 1, SOCKET_WRAPPER_ERR_NO_ADDRESS},
        {"nomem.test", 1, 1025},  // the failed post after the look-up still calls back
    };
    for (const Case &c : cases) {
        // Reset per case so the look-up count belongs to this host only; each case also uses a
        // fresh Done and a fresh socket.
        g_resolver_calls = 0;
        Done d;
        vx_socket s = VX_INVALID_SOCKET;
        on_kernel([&] {
            vx_socket_create(VX_SOCK_STREAM, &s);
            // The call itself returns 0 even for hosts that fail; the failure arrives only through
            // the callback's err.
            EXPECT_EQ(0, socket_wrapper_connect(c.host, (uint32_t)s, l.port, connect_cb, &d));
        });
        ASSERT_TRUE(wait_calls(d, 1)) << c.host;
        EXPECT_EQ(c.err, d.err.load()) << c.host;
        EXPECT_EQ(c.lookups, g_resolver_calls.load()) << c.host;
        on_kernel([&] { vx_socket_close(&s); });
    }
}

// A zero-length receive completes at once with 0, while a receive that meets the peer's close, and
// a datagram receive that gets an empty datagram, both complete with 2249.
TEST_F(SocketWrapper, PeerCloseAndEmptyDatagramAre2249ZeroLengthIsNot) {
    Listener l;
    vx_socket s = VX_INVALID_SOCKET;
    Done conn;
    on_kernel([&] {
        vx_socket_create(VX_SOCK_STREAM, &s);
        vx_sockaddr a = {VX_AF_INET, htons(l.port), LOOPBACK};
        socket_wrapper_connect_addr((uint32_t)s, &a, connect_cb, &conn);
    });
    ASSERT_TRUE(wait_calls(conn, 1));
    // The test accepts on the system listener itself, so it holds the peer end and chooses when to
    // close it.
    int peer = (int)accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    uint8_t buf[16];
    Done zero, closed;
    on_kernel([&] {
        // Posted before the peer closes; it must complete with 0 rather than wait for data or
        // report the later close.
        socket_wrapper_recv((uint32_t)s, buf, 0, io_cb, &zero);
        socket_wrapper_recv((uint32_t)s, buf, sizeof buf, io_cb, &closed);
    });
    ASSERT_TRUE(wait_calls(zero, 1));
    EXPECT_EQ(0, zero.err.load());
    // Closing the peer is what ends the second, still pending receive.
    close_socket(peer);
    ASSERT_TRUE(wait_calls(closed, 1));
    EXPECT_EQ(2249, closed.err.load());

    vx_socket u = VX_INVALID_SOCKET;
    // Port 0 asks for any port; bind writes the chosen port back into ua.port in network order,
    // and it is used below unchanged in sin_port.
    vx_sockaddr ua = {VX_AF_INET, 0, LOOPBACK};
    Done dgram;
    on_kernel([&] {
        vx_socket_create(VX_SOCK_DGRAM, &u);
        vx_socket_bind(&ua, u);
        socket_wrapper_recvfrom((uint32_t)u, buf, sizeof buf, recvfrom_cb, &dgram);
    });
    int tx = (int)socket(AF_INET, SOCK_DGRAM | zeph_test::kSockCloexec, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = ua.port;
    to.sin_addr.s_addr = LOOPBACK;
    // A zero-byte datagram, the case that must report like a closed stream.
    sendto(tx, "", 0, 0, (sockaddr *)&to, sizeof to);
    ASSERT_TRUE(wait_calls(dgram, 1));
    EXPECT_EQ(2249, dgram.err.load());
    close_socket(tx);
    on_kernel([&] {
        vx_socket_close(&s);
        vx_socket_close(&u);
    });
}

// A connect whose look-up is held counts as one pending operation; cancelling it ends it with -2,
// and releasing the resolver afterwards must not produce a second callback.
TEST_F(SocketWrapper, CancelDuringAHeldLookupCallsBackOnce) {
    g_hold = true;
    Done d;
    vx_socket s = VX_INVALID_SOCKET;
    uint32_t pending = 0;
    on_kernel([&] {
        vx_socket_create(VX_SOCK_STREAM, &s);
        // Port 1 is never reached because the connect is cancelled while its look-up is still
        // held.
        ASSERT_EQ(0, socket_wrapper_connect("held.test", (uint32_t)s, 1, connect_cb, &d));
        socket_wrapper_pending_ops((uint32_t)s, ASYN_DEVICE_TCP, &pending);
    });
    EXPECT_EQ(1u, pending);
    // Cancel only after the resolver has been entered, so the cancel meets a look-up that is in
    // progress.
    ASSERT_TRUE(kernel_wait_for([] { return g_resolver_calls.load() == 1; }));
    on_kernel([&] { socket_wrapper_cancel_tcp((uint32_t)s); });
    g_hold = false;
    ASSERT_TRUE(wait_calls(d, 1));
    EXPECT_EQ(-2, d.err.load());
    on_kernel([&] { socket_wrapper_pending_ops((uint32_t)s, ASYN_DEVICE_TCP, &pending); });
    EXPECT_EQ(0u, pending);
    // Gives a late completion of the released look-up time to call back again; the count must stay
    // at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, d.calls.load());
    on_kernel([&] { vx_socket_close(&s); });
}

// An operation that completes while a name look-up of its socket is still
// held counts that look-up among the socket's pending operations.
TEST_F(SocketWrapper, CompletionCountsTheSocketsPendingLookups) {
    // Held look-ups keep both the connect and the host-addressed send pending while the direct
    // send and send-to complete.
    g_hold = true;
    static uint8_t payload[4] = {'p', 'i', 'n', 'g'};
    vx_socket tcp = VX_INVALID_SOCKET, udp = VX_INVALID_SOCKET;
    vx_sockaddr self = {VX_AF_INET, 0, LOOPBACK};
    Done looked_up_connect, looked_up_send, send, sendto;
    on_kernel([&] {
        vx_socket_create(VX_SOCK_STREAM, &tcp);
        vx_socket_create(VX_SOCK_DGRAM, &udp);
        vx_socket_bind(&self, udp);
        ASSERT_EQ(0, socket_wrapper_connect("held.tcp", (uint32_t)tcp, 1, connect_cb,
                                            &looked_up_connect));
        // The datagram goes to the bound socket itself: the bound port is passed in host order,
        // and once released the look-up yields loopback, so this send succeeds.
        ASSERT_EQ(0, socket_wrapper_sendto_host((uint32_t)udp, "held.udp", vx_ntohs(self.port),
                                                payload, sizeof payload, io_cb, &looked_up_send));
        // Each ends at once (a send on an unconnected stream fails) while the
        // look-ups wait in the resolver.
        ASSERT_EQ(0, socket_wrapper_send((uint32_t)tcp, payload, sizeof payload, io_cb, &send));
        ASSERT_EQ(0, socket_wrapper_sendto((uint32_t)udp, &self, payload, sizeof payload, io_cb,
                                           &sendto));
    });
    struct Case {
        const char *what;
        Done *done;
    } cases[] = {{"tcp send", &send}, {"udp send-to", &sendto}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(wait_calls(*c.done, 1));
        // Each socket has exactly one held look-up, so each completion reports 1.
        EXPECT_EQ(1u, c.done->pending.load()) << "the held look-up";
    }
    g_hold = false;
    // Releasing the resolver lets both looked-up operations finish; only the send's result is
    // checked.
    ASSERT_TRUE(wait_calls(looked_up_connect, 1));
    ASSERT_TRUE(wait_calls(looked_up_send, 1));
    EXPECT_EQ(0, looked_up_send.err.load());
    on_kernel([&] {
        vx_socket_close(&tcp);
        vx_socket_close(&udp);
    });
}

std::atomic<int> g_binds{0};
std::atomic<int> g_bind_fault{0};
// Socket-fault hook: ignores every call but binds, counts each bind attempt, and returns the armed
// fault, 0 when none is armed.
int count_binds(int call, vx_socket) {
    if (call != VX_SOCKET_FAULT_BIND) {
        return 0;
    }
    g_binds++;
    return g_bind_fault.load();
}

// Bind steps to a higher port only when the port is taken, and the number of steps it takes has a
// fixed bound.
TEST_F(SocketWrapper, BindMovesPastAListeningPortOnly) {
    Listener l;
    vx_socket s = VX_INVALID_SOCKET;
    vx_sockaddr a = {VX_AF_INET, htons(l.port), LOOPBACK};
    int rc = -1;
    on_kernel([&] {
        vx_socket_create(VX_SOCK_STREAM, &s);
        // The listener already holds this loopback port, so the wrapper must move on; it writes
        // the port it got back into a.
        rc = socket_wrapper_bind((uint32_t)s, &a);
    });
    EXPECT_EQ(0, rc);
    EXPECT_NE(l.port, ntohs(a.port));
    EXPECT_GT(ntohs(a.port), l.port);

    // Bound already: refused on every port, so exactly one attempt.
    g_binds = 0;
    vx_hook_set_socket_fault(count_binds);
    vx_sockaddr again = {VX_AF_INET, htons((uint16_t)(l.port + 100)), LOOPBACK};
    // s is already bound, so the failure is not a busy port and the wrapper must not try other
    // ports.
    on_kernel([&] { rc = socket_wrapper_bind((uint32_t)s, &again); });
    EXPECT_EQ(VX_SOCKET_INVALID, rc);
    EXPECT_EQ(1, g_binds.load());

    // A busy port moves on, but never without bound.
    g_binds = 0;
    // Every bind attempt now reports the port as in use, which drives the wrapper through its
    // whole retry limit.
    g_bind_fault = VX_SOCKET_ADDR_IN_USE;
    vx_socket t = VX_INVALID_SOCKET;
    // 65536 binds: each two system calls, slow ones under Wine.
    on_kernel(
        [&] {
            vx_socket_create(VX_SOCK_STREAM, &t);
            rc = socket_wrapper_bind((uint32_t)t, &again);
        },
        90000);
    EXPECT_EQ(VX_SOCKET_ADDR_IN_USE, rc);
    // The first attempt plus SOCKET_WRAPPER_BIND_RETRIES further ones, then the busy-port error is
    // returned.
    EXPECT_EQ(SOCKET_WRAPPER_BIND_RETRIES + 1, g_binds.load());
    g_bind_fault = 0;
    // Cleared before closing, so the closes below run without the counting hook.
    vx_hook_set_socket_fault(nullptr);
    on_kernel([&] {
        vx_socket_close(&s);
        vx_socket_close(&t);
    });
}

}  // namespace
