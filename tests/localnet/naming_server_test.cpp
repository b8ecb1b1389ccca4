/*
 * Drives a NamingServer over real loopback sockets. The first test sends a plain id-27 frame by
 * UDP and again by TCP to the same port, and checks the plain id-28 answer carrying the configured
 * address, port and id, then the server's request log. The second test shows that undecodable
 * datagrams and other-id frames get no reply and are not counted, and that an absent id leaves its
 * tag out. The last test starts two servers and stops one of them twice.
 */
#include "localnet/lib/mgr_naming.h"

#include <gtest/gtest.h>

namespace {

using namespace localnet::mgr;
namespace net = localnet::net;

const Bytes kZephId(12, 0x5A);

Bytes request(const std::string &user) {
    // Tag 1 carries twelve zero bytes and tag 2 the user string; an empty user still yields a
    // tag-2 field, as the first test's last check shows.
    return frame_plain(27, {bytes(1, Bytes(12, 0)), str(2, user)});
}

// Sends one datagram from a fresh connected UDP socket and reads a single reply of up to 1024
// bytes; failing to connect, send, see a reply within five seconds or read a nonempty one gives
// nullopt, so callers need only ASSERT_TRUE.
std::optional<Message> udp_exchange(uint16_t port, const Bytes &datagram) {
    net::Fd fd = net::connect_loopback(net::kDatagram, port);
    if (!fd || net::send_some(fd.get(), datagram.data(), datagram.size()) < 0) {
        return std::nullopt;
    }
    if (!net::wait_readable(fd.get(), net::Clock::now() + std::chrono::seconds(5))) {
        return std::nullopt;
    }
    uint8_t buf[1024];
    long n = net::recv_some(fd.get(), buf, sizeof buf);
    if (n <= 0) {
        return std::nullopt;
    }
    return decode_frame(Bytes(buf, buf + n), 0);
}

TEST(NamingServer, AnswersUdpAndTcpOnOnePort) {
    NamingServer server(NamingAnswer{"127.0.0.1", 4321, kZephId});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_NE(server.port(), 0);

    auto answer = udp_exchange(server.port(), request("5"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 28u);
    EXPECT_FALSE(answer->encrypted);
    EXPECT_EQ(as_str(*answer->find(1)), "127.0.0.1");
    EXPECT_EQ(as_uint(*answer->find(2)), 4321u);
    EXPECT_EQ(answer->find(3)->raw, kZephId);

    // The same port number, now over TCP; the answer is read as one frame with a shared
    // five-second deadline.
    net::Fd tcp = net::connect_loopback(net::kStream, server.port());
    ASSERT_TRUE(tcp);
    Bytes req = request("");
    ASSERT_TRUE(net::write_all(tcp.get(), req.data(), req.size()));
    auto deadline = net::Clock::now() + std::chrono::seconds(5);
    auto frame = net::read_frame(tcp.get(), deadline);
    ASSERT_TRUE(frame);
    auto tcp_answer = decode_frame(*frame, 0);
    ASSERT_TRUE(tcp_answer);
    EXPECT_EQ(tcp_answer->id, 28u);
    // One answer, then the server closes.
    uint8_t byte = 0;
    EXPECT_TRUE(net::wait_readable(tcp.get(), deadline));
    // A return of 0 is the end of stream, which tells the server's close apart from a second
    // answer (data) or an error (-1).
    EXPECT_EQ(net::recv_some(tcp.get(), &byte, 1), 0);

    // Waits until two requests are recorded before reading counts and the log, whose entries are
    // checked in arrival order: UDP, then TCP.
    ASSERT_TRUE(server.wait_requests(2, std::chrono::seconds(5)));
    EXPECT_EQ(server.udp_count(), 1u);
    EXPECT_EQ(server.tcp_count(), 1u);
    auto reqs = server.requests();
    EXPECT_FALSE(reqs[0].tcp);
    EXPECT_EQ(as_str(*reqs[0].message.find(2)), "5");
    EXPECT_TRUE(reqs[1].tcp);
    EXPECT_EQ(reqs[1].message.find(2)->raw, Bytes{0});  // empty user: size 1
}

TEST(NamingServer, IgnoresGarbageAndLeavesOutAnAbsentId) {
    // No id is configured, so the answer below must carry only tags 1 and 2.
    NamingServer server(NamingAnswer{"127.0.0.1", 9, std::nullopt});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    net::Fd fd = net::connect_loopback(net::kDatagram, server.port());
    ASSERT_TRUE(fd);
    const Bytes garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    Bytes wrong_id = frame_plain(3, {bytes(1, Bytes(12, 0))});
    ASSERT_GT(net::send_some(fd.get(), garbage.data(), garbage.size()), 0);
    ASSERT_GT(net::send_some(fd.get(), wrong_id.data(), wrong_id.size()), 0);
    // Neither the 13 garbage bytes nor the id-3 frame may draw a reply within 300 ms.
    EXPECT_FALSE(net::wait_readable(fd.get(), net::Clock::now() + std::chrono::milliseconds(300)));

    auto answer = udp_exchange(server.port(), request("1"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tags(), (std::vector<uint32_t>{1, 2}));
    // Only the valid request counts; the two ignored datagrams leave udp_count at 1.
    EXPECT_EQ(server.udp_count(), 1u);
}

TEST(NamingServer, TwoServersGetTwoPorts) {
    // Default answers are enough, since only the port each server picks matters.
    NamingServer a(NamingAnswer{}), b(NamingAnswer{});
    std::string error;
    ASSERT_TRUE(a.start(&error)) << error;
    ASSERT_TRUE(b.start(&error)) << error;
    EXPECT_NE(a.port(), b.port());
    a.stop();
    // Stopping an already stopped server must not fail or crash the test.
    a.stop();
}

}  // namespace
