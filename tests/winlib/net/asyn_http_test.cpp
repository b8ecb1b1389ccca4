// The HTTP client over real loopback connections: redirects, keep-alive,
// request building and receivers that close or delete the client.
#include "net/asyn_http.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http_server.h"
#include "kqwin32/testing.h"
#include "net/http_url.h"
#include "net_fixture.h"
#include "pump.h"
#include "replies.h"
#include "raw_server.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::ScopedMachineRoot;
using kq::testing::body_reply;
using kq::testing::generated_reply;
using kq::testing::pump_for;
using kq::testing::pump_until;
using kq::testing::RawAnswer;
using kq::testing::RawServer;
using kq::testing::silent_reply;
using namespace kq::win32::net;
using namespace std::chrono_literals;

// Records responses, error codes and the offset of each body piece. keep_pieces decides whether
// pieces are kept in the response body. The two hooks let a test close, delete or restart the
// client from inside a callback, and their return value goes back to the client.
struct Receiver : asyn_http_event {
    std::vector<int32_t> errors;
    std::vector<http_response> responses;
    std::vector<uint64_t> piece_offsets;
    bool keep_pieces = true;
    std::function<int32_t()> on_response_hook;
    std::function<int32_t()> on_send_hook;

    int32_t on_response(int32_t, http_response *response) override {
        responses.push_back(*response);
        return on_response_hook ? on_response_hook() : 0;
    }
    int32_t on_error(int32_t, int32_t code) override {
        errors.push_back(code);
        return 0;
    }
    int32_t on_response_piece(int32_t, http_response *, const char *, uint32_t, uint64_t offset,
                              bool *keep) override {
        piece_offsets.push_back(offset);
        *keep = keep_pieces;
        return 0;
    }
    int32_t on_request_send_piece(int32_t, const http_request &, uint64_t, uint64_t) override {
        return on_send_hook ? on_send_hook() : 0;
    }
    // An exchange is over after either one response or one error.
    bool ended() const { return !errors.empty() || !responses.empty(); }
};

using AsynHttpTest = kq::testing::NetTest;

// parse_http_url accepts only http in any case, with port 80 and path / as defaults. It refuses an
// empty, zero, over-65535 or non-numeric port, an empty host and https. join_redirect makes a
// rooted or relative Location absolute on the current host, writing the port only when it is not
// 80. It keeps an absolute http URL as given and returns empty for any other scheme.
TEST(HttpUrl, ParsesHostPortAndPath) {
    struct Row {
        const char *url;
        bool ok;
        const char *host;
        uint16_t port;
        const char *path;
    } rows[] = {
        {"http://a.b/c?d", true, "a.b", 80, "/c?d"},
        {"HTTP://a.b", true, "a.b", 80, "/"},
        {"http://a:8080/x", true, "a", 8080, "/x"},
        {"http://a:65535", true, "a", 65535, "/"},
        {"http://a:65536/", false, "", 0, ""},
        {"http://a:0/", false, "", 0, ""},
        {"http://a:/", false, "", 0, ""},
        {"http://a:8x/", false, "", 0, ""},
        {"http://:80/", false, "", 0, ""},
        {"http://", false, "", 0, ""},
        {"https://a/", false, "", 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url);
        std::string host;
        uint16_t port = 0;
        ASSERT_EQ(parse_http_url(row.url, &host, &port), row.ok);
        if (row.ok) {
            EXPECT_EQ(host, row.host);
            EXPECT_EQ(port, row.port);
            EXPECT_EQ(http_url_path(row.url), row.path);
        }
    }
    EXPECT_EQ(join_redirect("/a", "h", 80), "http://h/a");
    EXPECT_EQ(join_redirect("a", "h", 81), "http://h:81/a");
    EXPECT_EQ(join_redirect("HTTP://x:9/y", "h", 80), "HTTP://x:9/y");
    EXPECT_EQ(join_redirect("https://x/y", "h", 80), "");
}

// A Content-Length is added ahead of the other headers only when the caller gave none, matched
// without regard to case. A URI or header value holding CR, LF or NUL makes the whole request
// serialize to empty, so no value can start a new line.
TEST(HttpRequestWriter, ContentLengthOnceAndNoInjectedLines) {
    http_request request;
    request.method = "POST";
    request.headers.add("Host", "h");
    request.body = "abc";
    EXPECT_EQ(serialize_http_request(request),
              "POST / HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\n\r\nabc");
    request.headers.add("content-length", "3");
    EXPECT_EQ(serialize_http_request(request),
              "POST / HTTP/1.1\r\nHost: h\r\ncontent-length: 3\r\n\r\nabc");
    for (auto bad : {std::string("a\r\nb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        http_request r = request;
        r.uri = bad;
        EXPECT_EQ(serialize_http_request(r), "");
        r = request;
        r.headers.add("X", bad);
        EXPECT_EQ(serialize_http_request(r), "");
    }
}

// A bad scheme, an empty host, a request without a Host header and a header value with CR LF are
// all refused synchronously. Pumping afterwards shows that no callback follows.
TEST_F(AsynHttpTest, RefusesBadStartsWithoutEvent) {
    Receiver receiver;
    asyn_http client(&receiver);
    SetLastError(0);
    EXPECT_FALSE(client.request(1, "ftp://127.0.0.1/"));
    EXPECT_EQ(GetLastError(), 20100001u);
    EXPECT_FALSE(client.request(1, "http://"));
    http_request no_host;
    EXPECT_FALSE(client.request(1, no_host));
    http_header_list injected;
    injected.add("X", "a\r\nEvil: 1");
    EXPECT_FALSE(client.request(1, "http://127.0.0.1:9/", injected));
    pump_for(30ms);
    EXPECT_FALSE(receiver.ended());
    EXPECT_FALSE(client.is_requesting());
}

TEST_F(AsynHttpTest, SecondRequestRefusedWhileRunning) {
    HttpServer server;
    server.route("/a", body_reply("body-a"));
    Receiver receiver;
    asyn_http client(&receiver);
    ASSERT_TRUE(client.request(7, server.url("/a")));
    EXPECT_FALSE(client.request(8, server.url("/a")));
    ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    ASSERT_EQ(receiver.responses.size(), 1u);
    EXPECT_EQ(receiver.responses[0].body, "body-a");
    EXPECT_FALSE(client.is_requesting());
}

// Five redirects through 302, 301, 303 and 307, with relative, rooted and absolute targets, reach
// /end. Putting /s0 in front makes six, which ends in http_too_many_redirects instead of a
// response.
TEST_F(AsynHttpTest, FollowsRelativeAndRootedRedirectsButNotASixth) {
    HttpServer server;
    server.redirect("/r1", "r2");
    server.redirect("/r2", "/r3", 301);
    server.redirect("/r3", server.url("/r4"), 303);
    server.redirect("/r4", "/r5", 307);
    server.redirect("/r5", "/end");
    server.route("/end", body_reply("done"));
    Receiver receiver;
    asyn_http client(&receiver);
    ASSERT_TRUE(client.request(1, server.url("/r1")));
    ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    ASSERT_EQ(receiver.responses.size(), 1u);
    EXPECT_EQ(receiver.responses[0].body, "done");
    std::vector<std::string> targets;
    for (const auto &r : server.requests()) {
        targets.push_back(r.target);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/r1", "/r2", "/r3", "/r4", "/r5", "/end"}));

    // One more hop makes six.
    server.redirect("/s0", "/r1");
    receiver = Receiver{};
    ASSERT_TRUE(client.request(2, server.url("/s0")));
    ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    EXPECT_EQ(receiver.errors, std::vector<int32_t>{http_too_many_redirects});
}

// Even after a 303 the POST is resent as a POST with its body and extra headers. Host is rewritten
// to the new server's port.
TEST_F(AsynHttpTest, RedirectKeepsMethodHeadersAndBodyAcrossHosts) {
    HttpServer target;
    target.route("/dest", body_reply("moved"));
    HttpServer origin;
    origin.redirect("/post", target.url("/dest"), 303);
    Receiver receiver;
    asyn_http client(&receiver);
    http_request request;
    request.method = "POST";
    request.uri = "/post";
    request.headers.add("Host", "127.0.0.1:" + std::to_string(origin.port()));
    request.headers.add("X-Mark", "kept");
    request.body = "payload";
    ASSERT_TRUE(client.request(3, request));
    ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    ASSERT_EQ(receiver.responses.size(), 1u);
    auto seen = target.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "payload");
    EXPECT_EQ(seen[0].header("X-Mark"), "kept");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(target.port()));
}

// A Location with a scheme other than http ends in http_bad_redirect, matching the empty result
// join_redirect gives for it.
TEST_F(AsynHttpTest, OtherSchemeInLocationFails) {
    RawServer server;
    server.route(
        "/x", {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\nContent-Length: 0\r\n\r\n"});
    Receiver receiver;
    asyn_http client(&receiver);
    ASSERT_TRUE(client.request(1, server.url("/x")));
    ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    EXPECT_EQ(receiver.errors, std::vector<int32_t>{http_bad_redirect});
}

// Builds a request for target with Host taken from the server's port. keep adds Connection:
// keep-alive.
http_request keep_alive_get(const RawServer &server, const std::string &target, bool keep) {
    http_request request;
    request.uri = target;
    request.headers.add("Host", "127.0.0.1:" + std::to_string(server.port()));
    if (keep) {
        request.headers.add("Connection", "keep-alive");
    }
    return request;
}

// Both requests share one connection only when the request asks for keep-alive and the response
// answers Keep-Alive. Otherwise each request opens its own connection, giving a count of 2.
TEST_F(AsynHttpTest, KeepAliveReusesTheConnectionOnlyWhenBothSidesAsk) {
    struct Row {
        bool request_keeps;
        bool response_keeps;
        int connections;
    } rows[] = {{true, true, 1}, {false, true, 2}, {true, false, 2}};
    for (const Row &row : rows) {
        RawServer server;
        std::string connection = row.response_keeps ? "Connection: Keep-Alive\r\n" : "";
        server.route("/k", {"HTTP/1.1 200 OK\r\n" + connection + "Content-Length: 2\r\n\r\nok",
                            row.response_keeps});
        Receiver receiver;
        asyn_http client(&receiver);
        for (int i = 0; i < 2; ++i) {
            receiver.responses.clear();
            ASSERT_TRUE(client.request(i, keep_alive_get(server, "/k", row.request_keeps)));
            ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
            ASSERT_EQ(receiver.responses.size(), 1u);
            EXPECT_EQ(receiver.responses[0].body, "ok");
        }
        EXPECT_TRUE(receiver.errors.empty());
        EXPECT_EQ(server.connection_count(), row.connections);
    }
}

// Starting the next request from on_response on a kept connection works twice in a row, and
// is_requesting turns true at once. All three exchanges share one connection.
TEST_F(AsynHttpTest, NewRequestFromTheResponseCallbackOnAKeptConnection) {
    RawServer server;
    server.route("/k",
                 {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n1", true});
    Receiver receiver;
    asyn_http client(&receiver);
    int started = 0;
    receiver.on_response_hook = [&] {
        if (started < 2) {
            ++started;
            EXPECT_TRUE(client.request(10 + started, keep_alive_get(server, "/k", true)));
            EXPECT_TRUE(client.is_requesting());
        }
        return 0;
    };
    ASSERT_TRUE(client.request(10, keep_alive_get(server, "/k", true)));
    ASSERT_TRUE(
        pump_until([&] { return receiver.responses.size() == 3 || !receiver.errors.empty(); }));
    EXPECT_TRUE(receiver.errors.empty());
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connection_count(), 1);
}

// A lower-case location header leads to a chunked body with a quoted chunk extension. The chunks
// are joined into abcde, and the first piece reports offset 0.
TEST_F(AsynHttpTest, LowerCaseChunkedThroughARedirect) {
    RawServer server;
    server.route("/from", {"HTTP/1.1 302 Found\r\nlocation: /to\r\ncontent-length: 0\r\n\r\n"});
    server.route("/to", {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                         "3;x=\"y\"\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"});
    Receiver receiver;
    asyn_http client(&receiver);
    ASSERT_TRUE(client.request(1, server.url("/from")));
    ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    ASSERT_EQ(receiver.responses.size(), 1u);
    EXPECT_EQ(receiver.responses[0].body, "abcde");
    EXPECT_EQ(receiver.piece_offsets.front(), 0u);
}

// With keep_pieces false, the 100000-byte body arrives in at least two pieces, the first at offset
// 0, while on_response sees an empty body.
TEST_F(AsynHttpTest, DroppedPiecesLeaveTheBodyEmpty) {
    HttpServer server;
    server.route("/big", generated_reply(100000, 7000));
    Receiver receiver;
    receiver.keep_pieces = false;
    asyn_http client(&receiver);
    ASSERT_TRUE(client.request(1, server.url("/big")));
    ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    ASSERT_EQ(receiver.responses.size(), 1u);
    EXPECT_EQ(receiver.responses[0].body, "");
    ASSERT_GE(receiver.piece_offsets.size(), 2u);
    EXPECT_EQ(receiver.piece_offsets.front(), 0u);
}

// A connection closed before the blank line that ends the headers gives http_closed_early. A
// response with neither Content-Length nor chunking takes everything up to the close as its body.
TEST_F(AsynHttpTest, CloseBeforeHeadersEndAndCloseDelimitedBody) {
    RawServer server;
    server.route("/cut", {"HTTP/1.1 200 OK\r\nX: 1\r\n"});
    server.route("/eof", {"HTTP/1.1 200 OK\r\n\r\nuntil the end"});
    Receiver cut;
    asyn_http a(&cut);
    ASSERT_TRUE(a.request(1, server.url("/cut")));
    ASSERT_TRUE(pump_until([&] { return cut.ended(); }));
    EXPECT_EQ(cut.errors, std::vector<int32_t>{http_closed_early});
    Receiver eof;
    asyn_http b(&eof);
    ASSERT_TRUE(b.request(1, server.url("/eof")));
    ASSERT_TRUE(pump_until([&] { return eof.ended(); }));
    ASSERT_EQ(eof.responses.size(), 1u);
    EXPECT_EQ(eof.responses[0].body, "until the end");
}

TEST_F(AsynHttpTest, ReceiveTimeoutEndsASilentExchange) {
    HttpServer server;
    server.route("/quiet", silent_reply());
    Receiver receiver;
    asyn_http client(&receiver);
    // A 50 receive timeout turns a server that never answers into exactly one error instead of a
    // wait that never ends.
    client.set_recv_timeout(50);
    ASSERT_TRUE(client.request(1, server.url("/quiet")));
    ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    EXPECT_EQ(receiver.errors, std::vector<int32_t>{995});
}

// close() on a running request stops it without any callback. Pumping 150 ms afterwards shows that
// nothing more arrives.
TEST_F(AsynHttpTest, CloseRaisesNoEvent) {
    HttpServer server;
    server.route("/slow", body_reply("x", 50));
    Receiver receiver;
    asyn_http client(&receiver);
    ASSERT_TRUE(client.request(1, server.url("/slow")));
    client.close();
    pump_for(150ms);
    EXPECT_FALSE(receiver.ended());
    EXPECT_FALSE(client.is_requesting());
}

TEST_F(AsynHttpTest, ReceiverThatDeletesTheClientStopsIt) {
    HttpServer server;
    server.route("/a", body_reply("abc"));
    Receiver receiver;
    auto *client = new asyn_http(&receiver);
    // The hook deletes the client inside on_response and returns http_client_gone. The extra
    // pumping checks that no second response reaches the receiver afterwards.
    receiver.on_response_hook = [&] {
        delete client;
        return http_client_gone;
    };
    ASSERT_TRUE(client->request(1, server.url("/a")));
    ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    pump_for(30ms);
    EXPECT_EQ(receiver.responses.size(), 1u);
}

// Closing from on_request_send_piece, while the request is still being sent, also ends the
// exchange without any callback.
TEST_F(AsynHttpTest, ReceiverThatClosesInSendCallbackGetsNoEvent) {
    HttpServer server;
    server.route("/a", body_reply("abc"));
    Receiver receiver;
    asyn_http client(&receiver);
    receiver.on_send_hook = [&] {
        client.close();
        return 0;
    };
    ASSERT_TRUE(client.request(1, server.url("/a")));
    pump_for(100ms);
    EXPECT_FALSE(receiver.ended());
    EXPECT_FALSE(client.is_requesting());
}

}  // namespace
