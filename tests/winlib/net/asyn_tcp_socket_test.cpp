// The message-driven TCP client against real loopback sockets and the test
// HTTP server.
#include "net/asyn_tcp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "http_server.h"
#include "kqwin32/resolver.h"
#include "kqwin32/testing.h"
#include "net_fixture.h"
#include "pump.h"
#include "replies.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::ScopedMachineRoot;
using kq::testing::body_reply;
using kq::testing::generated_reply;
using kq::testing::pump_for;
using kq::testing::pump_until;
using kq::testing::silent_reply;
using kq::win32::net::asyn_tcp_socket;
using kq::win32::net::asyn_tcp_socket_event;
using namespace std::chrono_literals;

// Records every report; optionally consumes only part of what arrives.
struct Recorder : asyn_tcp_socket_event {
    // Ordered log of the reports as text, so a test can check that the first one is "connected"
    // and the last one is "closed".
    std::vector<std::string> events;
    std::string data;
    // Each (sent, total) pair passed to on_partial_send, kept in arrival order so the test can
    // check that sent never decreases.
    std::vector<std::pair<uint32_t, uint32_t>> partials;
    std::vector<uint32_t> all_sent;
    std::vector<int> errors;
    int closes = 0;
    int connects = 0;
    // Upper limit on what on_received reports as consumed. UINT32_MAX takes everything, while a
    // smaller value leaves the rest with the socket, which hands it back in the next delivery.
    uint32_t consume_at_most = UINT32_MAX;
    // The length argument of every on_received call, in order, including bytes that earlier calls
    // left unconsumed.
    std::vector<uint32_t> lengths_seen;
    // Runs inside on_peer_closed after the close is counted. A test uses it to delete the socket
    // from within the socket's own callback.
    std::function<void()> on_close_hook;

    int on_connected(uint32_t, uint16_t, uint32_t, uint16_t) override {
        ++connects;
        events.push_back("connected");
        return 0;
    }
    int on_all_sent(uint32_t count) override {
        all_sent.push_back(count);
        events.push_back("all_sent");
        return 0;
    }
    int on_partial_send(uint32_t sent, uint32_t total) override {
        partials.emplace_back(sent, total);
        return 0;
    }
    // Appends and reports only min(length, consume_at_most) bytes. For example, length 100 with a
    // cap of 7 appends 7 bytes and sets *consumed to 7, leaving 93 bytes at the front for the next
    // call.
    int on_received(const char *bytes, uint32_t length, uint32_t *consumed) override {
        lengths_seen.push_back(length);
        uint32_t take = std::min(length, consume_at_most);
        data.append(bytes, take);
        *consumed = take;
        return 0;
    }
    int on_socket_error(int32_t code) override {
        errors.push_back(code);
        events.push_back("error " + std::to_string(code));
        return 0;
    }
    int on_peer_closed() override {
        ++closes;
        events.push_back("closed");
        // The hook runs last so that closes and events are already updated even if the hook
        // destroys the socket that is calling.
        if (on_close_hook) {
            on_close_hook();
        }
        return 0;
    }
};

class AsynTcpSocketTest : public kq::testing::NetTest {
  protected:
    // A minimal HTTP/1.1 GET for a path, with a fixed Host header, ending in the blank line that
    // closes the head.
    static std::string get(const std::string &target) {
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    // Narrows the size to uint32_t and returns send's own result, so refusals show up as false.
    bool send_text(asyn_tcp_socket &socket, const std::string &text) {
        return socket.send(text.data(), static_cast<uint32_t>(text.size()));
    }

    // A fresh test server for each test. Each test adds its routes before sending.
    HttpServer server;
};

TEST_F(AsynTcpSocketTest, DottedTargetSkipsResolverAndDeliversDataThenOneClose) {
    // The hook counts calls and fails each lookup with 11001. A dotted target that wrongly went
    // through the resolver would then show up both as a nonzero count and as an error.
    int lookups = 0;
    compat::set_resolver_hook([&](std::string_view, std::vector<uint32_t> *) {
        ++lookups;
        return 11001;
    });
    server.route("/a", body_reply("hello body"));
    Recorder sink;
    asyn_tcp_socket socket(&sink);
    ASSERT_TRUE(socket.set_target("127.0.0.1", server.port()));
    ASSERT_TRUE(send_text(socket, get("/a")));
    // Waiting on either the close or an error makes a failed connect end the wait instead of
    // stalling until the pump times out.
    ASSERT_TRUE(pump_until([&] { return sink.closes > 0 || !sink.errors.empty(); }));
    // The extra 50 ms lets a duplicate close or a late error arrive, so the counts of exactly one
    // below actually mean something.
    pump_for(50ms);
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(sink.closes, 1);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_NE(sink.data.find("hello body"), std::string::npos);
    EXPECT_EQ(sink.events.front(), "connected");
    EXPECT_EQ(sink.events.back(), "closed");
    EXPECT_EQ(socket.state(), asyn_tcp_socket::idle);
    // The target stays after the close: a second send reconnects.
    EXPECT_EQ(socket.port(), server.port());
}

TEST_F(AsynTcpSocketTest, HostNameGoesThroughResolver) {
    std::vector<std::string> asked;
    // The hook records every name it is asked for, and only good.example gets an address. Every
    // other name fails with 11001.
    compat::set_resolver_hook([&](std::string_view name, std::vector<uint32_t> *out) {
        asked.emplace_back(name);
        if (name != "good.example") {
            return 11001;
        }
        // The loopback address in network byte order, which is where the test server listens.
        out->push_back(htonl(0x7F000001));
        return 0;
    });
    server.route("/a", body_reply("x"));
    Recorder good;
    asyn_tcp_socket a(&good);
    ASSERT_TRUE(a.set_target("good.example", server.port()));
    ASSERT_TRUE(send_text(a, get("/a")));
    ASSERT_TRUE(pump_until([&] { return good.closes > 0 || !good.errors.empty(); }));
    EXPECT_TRUE(good.errors.empty());
    EXPECT_EQ(good.connects, 1);

    Recorder bad;
    asyn_tcp_socket b(&bad);
    ASSERT_TRUE(b.set_target("bad.example", server.port()));
    ASSERT_TRUE(send_text(b, get("/a")));
    ASSERT_TRUE(pump_until([&] { return !bad.errors.empty(); }));
    pump_for(50ms);
    // The resolver's failure code reaches the sink unchanged as the only error, and no connect is
    // reported.
    EXPECT_EQ(bad.errors, std::vector<int>{11001});
    EXPECT_EQ(bad.connects, 0);
    // Each name is resolved exactly once, in the order the sockets sent.
    EXPECT_EQ(asked, (std::vector<std::string>{"good.example", "bad.example"}));
}

TEST_F(AsynTcpSocketTest, RefusedPortGivesTrueThenOneError) {
    Recorder sink;
    asyn_tcp_socket socket(&sink);
    ASSERT_TRUE(socket.set_target("127.0.0.1", compat::testing::closed_loopback_port()));
    // send still returns true here, because the connect has not completed yet. The refusal arrives
    // only from the message loop, as a single error with code 10061.
    ASSERT_TRUE(send_text(socket, "x"));
    EXPECT_TRUE(sink.errors.empty());  // reported later, from the loop
    ASSERT_TRUE(pump_until([&] { return !sink.errors.empty(); }));
    pump_for(50ms);
    EXPECT_EQ(sink.errors, std::vector<int>{10061});
    EXPECT_EQ(socket.state(), asyn_tcp_socket::idle);
}

TEST_F(AsynTcpSocketTest, RefusesBadTargetsSecondTargetAndSecondSend) {
    // Refusals are checked in turn: a send before any target, an empty host, port 0, a second
    // target, null data, zero length, and a second send while the first is pending. release clears
    // host and port so a new target is accepted.
    Recorder sink;
    asyn_tcp_socket socket(&sink);
    EXPECT_FALSE(send_text(socket, "x"));  // no window yet
    EXPECT_FALSE(socket.set_target("", 80));
    EXPECT_FALSE(socket.set_target("127.0.0.1", 0));
    ASSERT_TRUE(socket.set_target("127.0.0.1", server.port()));
    EXPECT_FALSE(socket.set_target("127.0.0.1", server.port()));
    EXPECT_FALSE(socket.send(nullptr, 3));
    EXPECT_FALSE(socket.send("x", 0));
    ASSERT_TRUE(send_text(socket, get("/a")));
    EXPECT_FALSE(send_text(socket, get("/b")));
    socket.release();
    EXPECT_TRUE(socket.host().empty());
    EXPECT_EQ(socket.port(), 0);
    EXPECT_TRUE(socket.set_target("127.0.0.1", server.port()));
}

TEST_F(AsynTcpSocketTest, SilentPeerTimesOutWith995) {
    // The silent route never answers. With a 50 ms timeout the error must take at least 45 ms,
    // which leaves 5 ms of slack for timer granularity.
    server.route("/quiet", silent_reply());
    Recorder sink;
    asyn_tcp_socket socket(&sink);
    socket.set_timeout(50);
    ASSERT_TRUE(socket.set_target("127.0.0.1", server.port()));
    ASSERT_TRUE(send_text(socket, get("/quiet")));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return !sink.errors.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    // The longer pump afterwards checks that the timeout fires only once, leaving exactly one 995.
    pump_for(120ms);
    EXPECT_EQ(sink.errors, std::vector<int>{995});
}

TEST_F(AsynTcpSocketTest, TimeoutWithoutWindowOnlyStores) {
    Recorder sink;
    asyn_tcp_socket socket(&sink);
    // Without a target the socket has no window, so set_timeout only stores the value and no timer
    // runs. Sixty milliseconds pass with no error.
    socket.set_timeout(20);
    EXPECT_EQ(socket.timeout(), 20);
    pump_for(60ms);
    EXPECT_TRUE(sink.errors.empty());
}

TEST_F(AsynTcpSocketTest, BlockedSendsGoOutInPiecesWithPartialReports) {
    std::vector<int> lengths;
    int calls = 0;
    // Records the length of every send attempt, so the test can later check that no attempt
    // exceeds 8192 bytes.
    compat::set_send_hook([&](SOCKET, int len) {
        lengths.push_back(len);
        // Every third attempt would block, the others take 5000 bytes.
        return ++calls % 3 == 0 ? 0 : std::min(len, 5000);
    });
    std::string body(50000 - 0, 'b');
    std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: ";
    std::string request;
    // The whole request is 50000 bytes.
    for (size_t body_size = 50000 - head.size() - 10;; ++body_size) {
        request = head + std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'b');
        if (request.size() >= 50000) {
            break;
        }
    }
    // Guards the length, since a change in the number of digits could make the loop step past
    // 50000.
    ASSERT_EQ(request.size(), 50000u);
    server.route("/up", body_reply("ok"));
    Recorder sink;
    asyn_tcp_socket socket(&sink);
    ASSERT_TRUE(socket.set_target("127.0.0.1", server.port()));
    ASSERT_TRUE(send_text(socket, request));
    ASSERT_TRUE(pump_until([&] { return sink.closes > 0 || !sink.errors.empty(); }));
    EXPECT_TRUE(sink.errors.empty());
    // Once every piece is out, all_sent is reported once, with the full count.
    EXPECT_EQ(sink.all_sent, std::vector<uint32_t>{50000});
    ASSERT_FALSE(sink.partials.empty());
    uint32_t last = 0;
    // Every partial report carries the full total, and its sent value never falls and stays below
    // 50000. The last piece is reported through all_sent instead.
    for (auto [sent, total] : sink.partials) {
        EXPECT_EQ(total, 50000u);
        EXPECT_GE(sent, last);
        EXPECT_LT(sent, 50000u);
        last = sent;
    }
    for (int len : lengths) {
        EXPECT_LE(len, 8192);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    // The server received the entire body, meaning everything after the blank line that ends the
    // head.
    EXPECT_EQ(server.requests()[0].body.size(), request.size() - request.find("\r\n\r\n") - 4);
}

TEST_F(AsynTcpSocketTest, UnconsumedBytesStayAtTheFront) {
    std::string body(3000, 'q');
    server.route("/p", body_reply(body, 0, 100, 2));
    Recorder sink;
    sink.consume_at_most = 7;
    asyn_tcp_socket socket(&sink);
    ASSERT_TRUE(socket.set_target("127.0.0.1", server.port()));
    ASSERT_TRUE(send_text(socket, get("/p")));
    ASSERT_TRUE(pump_until([&] { return sink.closes > 0 || !sink.errors.empty(); }));
    // At least two deliveries are needed, or the leftover rule below would check nothing.
    ASSERT_GE(sink.lengths_seen.size(), 2u);
    // Each delivery holds what was left (length - 7) plus what arrived.
    for (size_t i = 1; i < sink.lengths_seen.size(); ++i) {
        // For example, if one delivery has length 100 and 7 are consumed, the next must exceed 93
        // bytes. It holds the leftover plus at least one new byte.
        EXPECT_GT(sink.lengths_seen[i], sink.lengths_seen[i - 1] - 7);
    }
    // The consumed prefixes, joined, are the start of the stream.
    EXPECT_EQ(sink.data.substr(0, 9), "HTTP/1.1 ");
}

TEST_F(AsynTcpSocketTest, SinkThatDeletesSocketOnCloseIsSafe) {
    server.route("/a", body_reply("data"));
    Recorder sink;
    auto *socket = new asyn_tcp_socket(&sink);
    // The hook deletes the socket while it is still inside its own close callback. The test passes
    // if nothing crashes and no second close arrives from the deleted object.
    sink.on_close_hook = [&] { delete socket; };
    ASSERT_TRUE(socket->set_target("127.0.0.1", server.port()));
    ASSERT_TRUE(send_text(*socket, get("/a")));
    ASSERT_TRUE(pump_until([&] { return sink.closes > 0; }));
    pump_for(50ms);
    EXPECT_EQ(sink.closes, 1);
}

TEST_F(AsynTcpSocketTest, CloseAndReconnectIgnoresTheOldDescriptorsNotifications) {
    server.route("/a", body_reply("first"));
    server.route("/b", body_reply("second", 30));
    Recorder sink;
    asyn_tcp_socket socket(&sink);
    ASSERT_TRUE(socket.set_target("127.0.0.1", server.port()));
    ASSERT_TRUE(send_text(socket, get("/a")));
    // Wait until the answer and the FIN are there, then close before the
    // queued notifications are handled and connect again at once: the new
    // descriptor takes the old number.
    ASSERT_TRUE(pump_until([&] { return server.requests().size() == 1; }));
    // Sleeping instead of pumping lets the notifications for the first descriptor queue up
    // unhandled before close() runs.
    std::this_thread::sleep_for(50ms);
    socket.close();
    // Resetting the sink by assignment keeps its address, so the pointer the socket holds stays
    // valid.
    sink = Recorder{};
    // After close the stored target remains, so this send reconnects without a new set_target.
    ASSERT_TRUE(send_text(socket, get("/b")));
    ASSERT_TRUE(pump_until([&] { return sink.closes > 0 || !sink.errors.empty(); }));
    pump_for(50ms);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(sink.closes, 1);
    EXPECT_NE(sink.data.find("second"), std::string::npos);
    // The absence of the first reply shows that notifications queued for the old descriptor were
    // dropped rather than delivered to the new connection.
    EXPECT_EQ(sink.data.find("first"), std::string::npos);
}

}  // namespace
