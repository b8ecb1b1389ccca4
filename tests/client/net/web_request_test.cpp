// The blocking HTTP client and the readers of the web-monitor answers,
// against loopback servers.
#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>

#include "http_server.h"
#include "net_testing.h"

namespace {

using client::web::blocking_http_request;
using client_net_test::NetTest;
using client_net_test::RawListener;
using compat::testing::HttpReply;
using compat::testing::HttpServer;

// The path is appended after a '/', so "/query_white…" goes out as "//query_white…". Headers carry
// no space after the colon, and Content-Length is sent even for GET.
TEST_F(NetTest, RequestHeadIsExactAndTheCacheKeepsTheAddress) {
    RawListener server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    char cache[16] = {};
    auto response = blocking_http_request("localhost", "/query_white?USERID=7&ACCOUNT_TYPE=0",
                                          cache, server.port(), "GET", nullptr, 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(server.received(),
              "GET //query_white?USERID=7&ACCOUNT_TYPE=0 HTTP/1.1\r\nHost:localhost\r\n"
              "Connection:close\r\nContent-Length:0\r\n\r\n");
    EXPECT_STREQ(cache, "127.0.0.1");
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok");

    RawListener post("HTTP/1.1 200 OK\r\n\r\n");
    // A null path sends "/" and a null cache is accepted. A reply with neither Content-Length nor
    // body reads as an empty body.
    response = blocking_http_request("127.0.0.1", nullptr, nullptr, post.port(), "POST", "abc", 3);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(post.received(),
              "POST / HTTP/1.1\r\nHost:127.0.0.1\r\nConnection:close\r\nContent-Length:3\r\n\r\n"
              "abc");
    EXPECT_EQ(response->body, "");
}

// A failed exchange writes NUL into cache[0], so the next request resolves the host afresh instead
// of reusing that address.
TEST_F(NetTest, AFailedExchangeEmptiesTheCache) {
    char cache[16] = "127.0.0.1";
    uint16_t closed = compat::testing::closed_loopback_port();
    EXPECT_EQ(blocking_http_request("h", "x", cache, closed, "GET", nullptr, 0), nullptr);
    EXPECT_EQ(cache[0], '\0');
    // A null host fails with nullptr as well.
    EXPECT_EQ(blocking_http_request(nullptr, "x", cache, closed, "GET", nullptr, 0), nullptr);
}

// 2000 bytes in 100-byte pieces 20 ms apart make 20 pieces over about 400 ms. The client must keep
// reading until the reply is whole, both with Content-Length and chunked.
TEST_F(NetTest, SegmentedRepliesAreReadWhole) {
    HttpServer server;
    std::string body(2000, 'x');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    HttpReply reply;
    reply.body = body;
    reply.piece_size = 100;
    reply.piece_delay_ms = 20;
    // Routes are keyed by the doubled slash the client sends for "/slow" and "/chunked".
    server.route("//slow", reply);
    HttpReply chunked = reply;
    chunked.chunked = true;
    server.route("//chunked", chunked);
    for (const char *path : {"/slow", "/chunked"}) {
        auto response =
            blocking_http_request("127.0.0.1", path, nullptr, server.port(), "GET", nullptr, 0);
        ASSERT_NE(response, nullptr) << path;
        EXPECT_EQ(response->body, body) << path;
        EXPECT_EQ(response->body_length, 2000) << path;
    }
}

// The silent route must fail within 10 seconds, and the same server must still answer the next
// request.
TEST_F(NetTest, ASilentServerFailsWithinTheLimitAndTheNextRequestWorks) {
    HttpServer server;
    HttpReply silent;
    silent.silent = true;
    server.route("//silent", silent);
    HttpReply ok;
    ok.body = "fine";
    server.route("//ok", ok);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        blocking_http_request("127.0.0.1", "/silent", nullptr, server.port(), "GET", nullptr, 0),
        nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    auto response =
        blocking_http_request("127.0.0.1", "/ok", nullptr, server.port(), "GET", nullptr, 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->body, "fine");
}

// A 70 KiB reply passes the client's reply limit and yields nullptr.
TEST_F(NetTest, AReplyOverTheCapFails) {
    HttpServer server;
    HttpReply big;
    big.generated_size = 70 * 1024;
    server.route("//big", big);
    EXPECT_EQ(blocking_http_request("127.0.0.1", "/big", nullptr, server.port(), "GET", nullptr, 0),
              nullptr);
}

// The hook caps every send at 7 bytes. The 100-byte body alone needs 15 sends and the head adds
// more, so over 20 calls shows the client loops until every byte is out.
TEST_F(NetTest, ShortSendsAreFinished) {
    int calls = 0;
    compat::set_send_hook([&](SOCKET, int len) {
        ++calls;
        return len > 7 ? 7 : len;
    });
    RawListener server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::string body(100, 'b');
    auto response = blocking_http_request("127.0.0.1", "p", nullptr, server.port(), "POST",
                                          body.data(), static_cast<int32_t>(body.size()));
    // The hook is cleared before the ASSERT, so an early return cannot leave it active for later
    // tests.
    compat::set_send_hook(nullptr);
    ASSERT_NE(response, nullptr);
    std::string got = server.received();
    EXPECT_EQ(got.substr(got.size() - 100), body);
    EXPECT_GT(calls, 20);
}

// split_reply accepts HTTP/1.0 and 1.1, honours Content-Length by dropping extra bytes, and joins
// chunks ("1a" is 26 in hex). It rejects other protocols, a short status, headers with no blank
// line, a size beyond the data, a non-hex size, and a chunk not followed by CRLF.
TEST(ReplySplit, MalformedRepliesGiveNull) {
    struct Case {
        const char *raw;
        bool ok;
        const char *body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nbody", true, "body"},
        {"HTTP/1.0 404 Not Found\r\n\r\n", true, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
         true, "abcdefghijklmnopqrstuvwxyz"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n",
         true, "abcdef"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", true, "ab"},
        {"ICY 200 OK\r\n\r\n", false, ""},
        {"HTTP/1.1 20\r\n\r\n", false, ""},
        {"HTTP/2.0 200 OK\r\n\r\n", false, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nabc", false, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\nabc", false, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc", false, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", false, ""},
    };
    for (const Case &c : cases) {
        auto response = client::web::split_reply(c.raw);
        EXPECT_EQ(response != nullptr, c.ok) << c.raw;
        if (response != nullptr) {
            EXPECT_EQ(response->body, c.body) << c.raw;
        }
    }
}

// white_list_answer gives 99 for IS_WHITE 0 and 100 for IS_WHITE 1 with USER_TYPE 0. Every other
// case gives 0: both set to 1, a missing key, bad JSON, a non-200 status, an empty body or a null
// response.
TEST(WhiteList, AnswersByTheKeys) {
    struct Case {
        int status;
        const char *body;
        int32_t answer;
    } cases[] = {
        {200, "{\"IS_WHITE\": 0, \"USER_TYPE\": 1}", 99},
        {200, "{\"IS_WHITE\":1,\"USER_TYPE\":0}", 100},
        {200, "{\"IS_WHITE\":1,\"USER_TYPE\":1}", 0},
        {200, "{\"USER_TYPE\":0}", 0},
        {200, "{\"IS_WHITE\":}", 0},
        {404, "{\"IS_WHITE\":0}", 0},
        {200, "", 0},
    };
    for (const Case &c : cases) {
        client::web::HttpResponse response;
        response.status = c.status;
        response.body = c.body;
        EXPECT_EQ(client::web::white_list_answer(&response), c.answer) << c.body;
    }
    EXPECT_EQ(client::web::white_list_answer(nullptr), 0);
}

// parse_balance needs ORVAN_COMPLETE_SECS and stores 0 for it in both the record and the rewritten
// text, returning 0. A missing, non-numeric or unterminated member gives 1009, and an array gives
// -1; leading junk before the object is tolerated.
TEST(Balance, TheCompletionMemberIsRewrittenAndTheRecordRead) {
    struct Case {
        const char *reply;
        int32_t result;
        int32_t power;
    } cases[] = {
        {"{\"POWER\": 7, \"ORVAN_COMPLETE_SECS\": 95, \"TODAY_ORVAN\": 1.5}", 0, 7},
        {"{\"POWER\": 8, \"ORVAN_COMPLETE_SECS\":9,\"TODAY_ORVAN\": 1.5}", 0, 8},
        {"{\"POWER\": 9, \"ORVAN_COMPLETE_SECS\": 95}", 0, 9},
        {"  junk {\"POWER\": 3, \"ORVAN_COMPLETE_SECS\": 1}", 0, 3},
        {"{\"POWER\": 7}", 1009, 0},
        {"{\"POWER\": 7, \"ORVAN_COMPLETE_SECS\": \"x\"}", 1009, 0},
        {"{\"POWER\": 7, \"ORVAN_COMPLETE_SECS\": 12", 1009, 0},
        {"[\"ORVAN_COMPLETE_SECS\" 5 ]", -1, 0},
    };
    for (const Case &c : cases) {
        client::BalanceRecord record;
        // Bytes of 0x55 make any member the parser does not set stand out.
        std::memset(&record, 0x55, sizeof record);
        std::string rewritten;
        EXPECT_EQ(client::web::parse_balance(c.reply, &record, &rewritten), c.result) << c.reply;
        if (c.result == 0) {
            EXPECT_EQ(record.POWER, c.power);
            EXPECT_EQ(record.ORVAN_COMPLETE_SECS, 0);
            // Keys the reply lacks are zero or empty, not the neighbours'.
            EXPECT_EQ(record.HISTORY_ORVAN, 0.0);
            EXPECT_STREQ(record.NAME, "");
            // The rewritten text must still parse as JSON and carry a code member.
            cJSON *json = cJSON_Parse(rewritten.c_str());
            EXPECT_NE(json, nullptr) << rewritten;
            EXPECT_NE(cJSON_GetObjectItem(json, "code"), nullptr);
            cJSON_Delete(json);
        }
    }
    std::string rewritten;
    client::BalanceRecord record;
    ASSERT_EQ(client::web::parse_balance("{\"A\": 1, \"ORVAN_COMPLETE_SECS\": 95, \"B\": 2}",
                                         &record, &rewritten),
              0);
    // The value becomes 0, and `"code": 0, "ret": 0 ` is inserted right after it, before the next
    // member; the rest of the text stays as sent.
    EXPECT_EQ(rewritten,
              "{\"A\": 1, \"ORVAN_COMPLETE_SECS\": 0, \"code\": 0, \"ret\": 0 , \"B\": 2}");
}

}  // namespace

namespace {

// The balance request against a loopback web monitor: quotes unescaped,
// chunked replies joined, and a failed request keeps the last usable reply.
TEST_F(NetTest, BalanceRepliesAndTheKeptReply) {
    // set_service_port points query_balance at this loopback server.
    HttpServer server;
    client::web::set_service_port(server.port());
    const uint8_t node_id[12] = {0x59, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The 12-byte node id appears as 24 upper-case hex digits: 0x59 gives "59", the zero bytes
    // "00", and the last 0x01 gives "01".
    const std::string target = "/query_single_device?USERID=9&ZEPHID=590000000000000000000001";
    client::BalanceRecord record;

    HttpReply reply;
    // The service escapes its quotes.
    reply.body = "{\\\"NAME\\\": \\\"node\\\", \\\"POWER\\\": 5, \\\"ORVAN_COMPLETE_SECS\\\": 9}";
    reply.chunked = true;
    reply.piece_size = 7;
    server.route(target, reply);
    ASSERT_EQ(client::web::query_balance(9, node_id, &record), 0);
    EXPECT_STREQ(record.NAME, "node");
    EXPECT_EQ(record.POWER, 5);

    // After zeroing the record, a 404 still returns 0 and POWER is 5 from the kept earlier reply.
    HttpReply missing;
    missing.status = 404;
    missing.body = "{\"POWER\": 1, \"ORVAN_COMPLETE_SECS\": 9}";
    server.route(target, missing);
    std::memset(&record, 0, sizeof record);
    ASSERT_EQ(client::web::query_balance(9, node_id, &record), 0);
    EXPECT_EQ(record.POWER, 5);

    // A 200 reply lacking ORVAN_COMPLETE_SECS gives 1009, and the server saw all three requests.
    HttpReply incomplete;
    incomplete.body = "{\"POWER\": 2}";
    server.route(target, incomplete);
    EXPECT_EQ(client::web::query_balance(9, node_id, &record), 1009);
    EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
