// The log server over loopback TCP: requests are told apart however the
// bytes arrive, and each gets the answer of the server's mode.
#include "localnet/lib/log_server.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace net = localnet::net;
namespace lg = localnet::log;

bool send_text(int fd, const std::string &s) {
    return net::write_all(fd, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// The next n bytes the server sends, "" when they do not come in time.
std::string read_text(int fd, size_t n) {
    std::string got(n, '\0');
    bool ok =
        net::read_exact(fd, reinterpret_cast<uint8_t *>(got.data()), n, net::Clock::now() + 5s);
    return ok ? got : std::string();
}

TEST(LogServer, TwoRequestsInPiecesOnOneConnectionGetTwoAnswers) {
    lg::LogServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    net::Fd fd = net::connect_loopback(net::kStream, server.port());
    ASSERT_TRUE(fd);
    // The first request cut inside its head and its body, the second glued
    // to the first's end.
    ASSERT_TRUE(send_text(fd.get(), "POST /a HTTP/1.1\r\nContent-Le"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(send_text(fd.get(), "ngth: 5\r\n\r\nhel"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(send_text(fd.get(), "loPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_TRUE(server.wait_requests(2, 5s));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].request_line, "POST /a HTTP/1.1");
    EXPECT_EQ(reqs[0].body, "hello");
    EXPECT_EQ(reqs[1].request_line, "POST /b HTTP/1.1");
    EXPECT_EQ(reqs[1].body, "ok");
    EXPECT_EQ(reqs[1].connection, 1);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(read_text(fd.get(), 2 * answer.size()), answer + answer);
    EXPECT_FALSE(net::wait_readable(fd.get(), net::Clock::now() + 100ms));  // nothing more
}

TEST(LogServer, ClosesWithoutAnswerWhenToldTo) {
    lg::Options o;
    o.mode = lg::Mode::CloseWithoutAnswer;
    lg::LogServer server(o);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    net::Fd fd = net::connect_loopback(net::kStream, server.port());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(send_text(fd.get(), "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(net::wait_readable(fd.get(), net::Clock::now() + 5s));
    char c;
    EXPECT_EQ(net::recv_some(fd.get(), &c, 1), 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
