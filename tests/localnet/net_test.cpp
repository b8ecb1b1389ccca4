// The socket layer as the servers rely on it, over real loopback sockets; the
// same cases run against the POSIX and the Winsock implementation.
#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "localnet/lib/net_sys.h"

namespace {

namespace net = localnet::net;

// Upper bound for each readiness wait on loopback, in milliseconds.
constexpr int kWaitMs = 5000;

// Wine (8.0) hands an abortive close to the peer as a graceful one; Windows
// and Linux send the reset.
bool under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports wine_get_version and Windows' does not, so the lookup tells the two
    // apart.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Polls one socket for up to ms milliseconds; true only if exactly one entry is ready and it is
// readable, so a wakeup without the readable bit counts as false.
bool readable(int fd, int ms) {
    net::PollEntry e{fd, net::kReadable, 0};
    return net::poll_sockets(&e, 1, ms) == 1 && (e.revents & net::kReadable) != 0;
}

// A connected pair over 127.0.0.1.
struct Pair {
    net::Fd client;
    net::Fd server;
};

// Uses a listener on an ephemeral loopback port with a backlog of 4, and waits for it to become
// readable before accepting so accept has a connection ready. Failures are EXPECTs, not ASSERTs,
// so a broken setup still returns a Pair, possibly with empty Fds.
Pair connected_pair() {
    std::string error;
    net::Fd listener = net::open_bound(net::kStream, {net::loopback_ip(), 0}, true, &error);
    EXPECT_TRUE(listener) << error;
    EXPECT_TRUE(net::start_listening(listener.get(), 4, &error)) << error;
    Pair p;
    p.client =
        net::connect_ipv4(net::kStream, {net::loopback_ip(), net::local_port(listener.get())});
    EXPECT_TRUE(p.client);
    EXPECT_TRUE(readable(listener.get(), kWaitMs));
    p.server = net::accept_connection(listener.get());
    EXPECT_TRUE(p.server);
    return p;
}

TEST(NetLayer, ARaisedSignalWakesEveryLaterPoll) {
    net::Signal s;
    std::string error;
    ASSERT_TRUE(s.open(&error)) << error;
    // With no raise yet, 50 ms must show nothing pending.
    EXPECT_FALSE(readable(s.fd(), 50));
    s.raise();
    // Nobody reads it: it stays raised for every loop that polls it.
    EXPECT_TRUE(readable(s.fd(), kWaitMs));
    EXPECT_TRUE(readable(s.fd(), 0));
}

TEST(NetLayer, PollSkipsAbsentEntriesAndReportsTheReadyOne) {
    net::Signal s;
    std::string error;
    ASSERT_TRUE(s.open(&error)) << error;
    s.raise();
    Pair p = connected_pair();
    // The -1 entry must be skipped rather than fail the whole poll; the client has nothing to
    // read, so only the raised signal is ready and the count is 1.
    net::PollEntry e[3] = {
        {-1, net::kReadable, 0}, {p.client.get(), net::kReadable, 0}, {s.fd(), net::kReadable, 0}};
    ASSERT_EQ(net::poll_sockets(e, 3, kWaitMs), 1);
    EXPECT_EQ(e[0].revents, 0);
    EXPECT_EQ(e[1].revents, 0);
    EXPECT_NE(e[2].revents & net::kReadable, 0);
}

TEST(NetLayer, StreamReadsTellNothingYetDataAndTheEnd) {
    Pair p = connected_pair();
    char buf[16];
    // Nothing has been sent yet, so the non-blocking read gives kAgain rather than 0, which would
    // mean the end of the stream.
    EXPECT_EQ(net::recv_now(p.client.get(), buf, sizeof buf), net::kAgain);
    ASSERT_EQ(net::send_some(p.server.get(), "abc", 3), 3);
    ASSERT_TRUE(readable(p.client.get(), kWaitMs));
    ASSERT_EQ(net::recv_now(p.client.get(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // After the server's half close the client sees the end and can still
    // answer.
    net::shutdown_write(p.server.get());
    ASSERT_TRUE(readable(p.client.get(), kWaitMs));
    // 0 is the end of the stream, distinct from the kAgain above.
    EXPECT_EQ(net::recv_some(p.client.get(), buf, sizeof buf), 0);
    // Only the server's write side was shut, so the client can still send and the server can still
    // read.
    ASSERT_EQ(net::send_some(p.client.get(), "z", 1), 1);
    ASSERT_TRUE(readable(p.server.get(), kWaitMs));
    EXPECT_EQ(net::recv_some(p.server.get(), buf, sizeof buf), 1);
}

TEST(NetLayer, AResetIsAnErrorWhereACloseIsAnEnd) {
    if (under_wine()) {
        GTEST_SKIP() << "Wine closes gracefully after SO_LINGER 0";
    }
    Pair p = connected_pair();
    // Makes the close abortive, so that resetting the server Fd sends a reset instead of an
    // orderly end.
    net::reset_on_close(p.server.get());
    p.server.reset();
    char buf[4];
    ASSERT_TRUE(readable(p.client.get(), kWaitMs));
    // -1 is the error result, where a graceful close would read 0.
    EXPECT_EQ(net::recv_some(p.client.get(), buf, sizeof buf), -1);
}

TEST(NetLayer, SendNowStopsWhenThePeerDoesNotRead) {
    Pair p = connected_pair();
    std::string chunk(64 * 1024, 'x');
    long last = 0;
    size_t sent = 0;
    // Writes 64 KiB chunks to a peer that never reads until send_now gives kAgain; 4096 chunks,
    // 256 MiB in all, bound the loop.
    for (int i = 0; i < 4096 && last != net::kAgain; i++) {
        last = net::send_now(p.client.get(), chunk.data(), chunk.size());
        ASSERT_NE(last, -1);
        // kAgain is not a byte count, so only positive returns add to sent.
        sent += last > 0 ? static_cast<size_t>(last) : 0;
    }
    EXPECT_EQ(last, net::kAgain);
    EXPECT_GT(sent, 0u);
}

TEST(NetLayer, DatagramsCarryTheSendersAddress) {
    std::string error;
    net::Fd a = net::open_bound(net::kDatagram, {net::loopback_ip(), 0}, false, &error);
    net::Fd b = net::open_bound(net::kDatagram, {net::loopback_ip(), 0}, false, &error);
    ASSERT_TRUE(a && b) << error;
    uint8_t buf[64];
    net::Addr from;
    EXPECT_EQ(net::recv_from_now(b.get(), buf, sizeof buf, &from), net::kAgain);
    ASSERT_TRUE(net::send_to(a.get(), "ping", 4, {net::loopback_ip(), net::local_port(b.get())}));
    ASSERT_TRUE(readable(b.get(), kWaitMs));
    ASSERT_EQ(net::recv_from_now(b.get(), buf, sizeof buf, &from), 4);
    // The reported source is a's loopback address and its bound port.
    EXPECT_EQ(from.ip, net::loopback_ip());
    EXPECT_EQ(from.port, net::local_port(a.get()));
}

// The naming server finds a port free for both UDP and TCP by trying to bind
// TCP where UDP got one: a port another socket listens on must refuse.
TEST(NetLayer, AListeningPortCannotBeBoundTwice) {
    std::string error;
    net::Fd first = net::open_bound(net::kStream, {net::loopback_ip(), 0}, true, &error);
    ASSERT_TRUE(first && net::start_listening(first.get(), 4, &error)) << error;
    uint16_t port = net::local_port(first.get());
    // Binding a second socket to the listening port must fail, with error text that begins with
    // "bind: ".
    net::Fd second = net::open_bound(net::kStream, {net::loopback_ip(), port}, true, &error);
    EXPECT_FALSE(second);
    // rfind starting at position 0 tests only the prefix.
    EXPECT_EQ(error.rfind("bind: ", 0), 0u) << error;
}

TEST(NetLayer, ConnectingWhereNothingListensFails) {
    std::string error;
    // A bound, non-listening socket supplies a port number; once it is reset nothing listens
    // there, so the connect must fail.
    net::Fd bound = net::open_bound(net::kStream, {net::loopback_ip(), 0}, false, &error);
    ASSERT_TRUE(bound) << error;
    uint16_t port = net::local_port(bound.get());
    bound.reset();
    EXPECT_FALSE(net::connect_ipv4(net::kStream, {net::loopback_ip(), port}));
}

TEST(NetLayer, Ipv4TextBothWays) {
    struct Case {
        const char *text;
        bool ok;
        uint8_t bytes[4];
    };
    const Case cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}},
        {"10.1.2.250", true, {10, 1, 2, 250}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"256.1.1.1", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"a.b.c.d", false, {}},
        {"", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at all ones, so bytes the parse did not write would not match the expected ones.
        uint32_t ip = 0xFFFFFFFFu;
        ASSERT_EQ(net::parse_ipv4(c.text, &ip), c.ok);
        if (!c.ok) {
            continue;
        }
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&ip);
        EXPECT_EQ(std::string(b, b + 4), std::string(c.bytes, c.bytes + 4));  // network order
        // Formatting the parsed value must give back the same text.
        EXPECT_EQ(net::ipv4_text(ip), c.text);
    }
}

}  // namespace
