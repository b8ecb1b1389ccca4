/*
 * Checks the HTTP wire helpers against exact expectations. The request builders must turn a parsed
 * URL into byte-exact HEAD and ranged GET text, and URL parsing must refuse addresses the helpers
 * cannot fetch. Piece size must follow content size, and Content-Range values must match only the
 * range that was asked for. The incremental response parser must give the same verdict however its
 * input is split. Builders take an http_url filled by http_url_parse, and each response parser is
 * set up by http_resp_init before any http_resp_feed.
 */
#include "http_task/http_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records a failure against this URL if parsing does not return 0, but returns the struct either
// way so the later checks still run and report their own mismatches.
http_url parsed(const std::string &url) {
    http_url u;
    EXPECT_EQ(http_url_parse(url.data(), (uint32_t)url.size(), &u), 0) << url;
    return u;
}

TEST(HttpRequests, BytesAsSent) {
    struct Case {
        std::string url;
        // The end is exclusive: start 5 and end 10 are sent as Range:bytes=5-9, and 1<<40 to
        // (1<<40)+1 as the single byte 1099511627776.
        uint64_t start, end;
        // The expected texts show that the fragment is dropped and the query is kept, the scheme
        // is matched without regard to case, and a port never appears in Host.
        std::string head, get;
    } cases[] = {
        {"http://h/p", 0, 1, "HEAD /p HTTP/1.1\r\nHost:h\r\nConnection:close\r\n\r\n",
         "GET /p HTTP/1.1\r\nHost:h\r\nConnection:keep-alive\r\nRange:bytes=0-0\r\n\r\n"},
        {"http://h", 5, 10, "HEAD / HTTP/1.1\r\nHost:h\r\nConnection:close\r\n\r\n",
         "GET / HTTP/1.1\r\nHost:h\r\nConnection:keep-alive\r\nRange:bytes=5-9\r\n\r\n"},
        {"http://h/f?sig=1&x=2#frag", 0, 1,
         "HEAD /f?sig=1&x=2 HTTP/1.1\r\nHost:h\r\nConnection:close\r\n\r\n",
         "GET /f?sig=1&x=2 HTTP/1.1\r\nHost:h\r\nConnection:keep-alive\r\nRange:bytes=0-0\r\n\r\n"},
        {"HTTP://cdn.example:8080/a/b", 1ull << 40, (1ull << 40) + 1,
         "HEAD /a/b HTTP/1.1\r\nHost:cdn.example\r\nConnection:close\r\n\r\n",
         "GET /a/b HTTP/1.1\r\nHost:cdn.example\r\nConnection:keep-alive\r\n"
         "Range:bytes=1099511627776-1099511627776\r\n\r\n"},
    };
    for (const Case &c : cases) {
        http_url u = parsed(c.url);
        // One byte beyond HTTP_REQUEST_MAX; the same buffer serves all three builds because each
        // result is copied into a std::string before the next build.
        char buf[HTTP_REQUEST_MAX + 1];
        uint32_t len = 0;
        ASSERT_EQ(http_build_head(&u, buf, sizeof buf, &len), 0);
        EXPECT_EQ(std::string(buf, len), c.head) << c.url;
        ASSERT_EQ(http_build_range_get(&u, c.start, c.end, buf, sizeof buf, &len), 0);
        EXPECT_EQ(std::string(buf, len), c.get) << c.url;
        // The plain GET is checked loosely: it starts with GET and asks the server to close,
        // unlike the ranged GET's keep-alive.
        ASSERT_EQ(http_build_plain_get(&u, buf, sizeof buf, &len), 0);
        EXPECT_EQ(std::string(buf, len).substr(0, 4), "GET ");
        EXPECT_NE(std::string(buf, len).find("Connection:close\r\n\r\n"), std::string::npos);
    }
    // An explicit port is parsed, and without one the port is 80.
    EXPECT_EQ(parsed("http://h:8080/").port, 8080);
    EXPECT_EQ(parsed("http://h/").port, 80);
}

TEST(HttpRequests, TooLongForTheBufferIsRefused) {
    // A 1023-character URL fits; the request stays within 4095 characters.
    std::string url = "http://" + std::string(200, 'h') + "/" + std::string(815, 'p');
    ASSERT_EQ(url.size(), 1023u);
    http_url u = parsed(url);
    char buf[HTTP_REQUEST_MAX + 1];
    uint32_t len = 0;
    EXPECT_EQ(http_build_range_get(&u, 0, UINT64_MAX, buf, sizeof buf, &len), 0);
    char small[64];
    // A 64-byte buffer cannot hold even the HEAD, and the builder returns 1624, the same code the
    // URL parser returns on refusal.
    EXPECT_EQ(http_build_head(&u, small, sizeof small, &len), 1624);
}

TEST(HttpUrls, UnfetchableAddressesAreRefused) {
    // Each entry fails for one reason: a scheme other than http, no scheme at all, an empty host,
    // port 0 or 99999, a URL of 1024 characters, an empty string, or a space in the path.
    const std::vector<std::string> bad = {"https://h/f",
                                          "ftp://h/f",
                                          "httpx://h/f",
                                          "/just/a/path",
                                          "http:///nohost",
                                          "http://h:0/f",
                                          "http://h:99999/f",
                                          "http://" + std::string(1017, 'a'),  // 1024
                                          "",
                                          "http://h/a b"};
    for (const std::string &url : bad) {
        http_url u;
        EXPECT_EQ(http_url_parse(url.data(), (uint32_t)url.size(), &u), 1624) << url;
    }
    http_url u;
    // A valid URL given with length 0 is refused, so the parser goes by the length passed and not
    // by the terminating NUL.
    EXPECT_EQ(http_url_parse("http://h/f", 0, &u), 1624);
}

TEST(HttpPieces, SizeByContentSize) {
    const struct {
        uint64_t size;
        uint32_t piece;
    } cases[] = {{0, 0},
                 {1, 0x40000},
                 {128ull << 20, 0x40000},
                 {(128ull << 20) + 1, 0x80000},
                 {256ull << 20, 0x80000},
                 {1ull << 30, 0x200000},
                 {2ull << 30, 0x200000},
                 {1ull << 40, 0x200000}};
    // Traced boundaries: 0 gives 0; 1 byte up to exactly 128 MiB gives 256 KiB; one byte more, up
    // to 256 MiB, gives 512 KiB; 1 GiB and above, here up to 1 TiB, gives 2 MiB.
    for (const auto &c : cases) {
        EXPECT_EQ(http_piece_size(c.size), c.piece) << c.size;
    }
}

TEST(HttpContentRange, MatchesOnlyTheRangeAskedFor) {
    const struct {
        const char *value;
        int ok;
    } cases[] = {{"bytes 0-99/1000", 1},
                 {"bytes 0-99/*", 1},
                 {"BYTES 0-99/1000", 1},
                 {"bytes 1-100/1000", 0},
                 {"bytes 0-99/999", 0},
                 {"bytes 0-98/1000", 0},
                 {"bytes */1000", 0},
                 {"bytes 0-99", 0},
                 {"bytes 0-99/1000x", 0},
                 {"bytes 0-99999999999999999999999/1000", 0},
                 {"", 0}};
    for (const auto &c : cases) {
        // The request is bytes 0 to 100 (exclusive) of a 1000-byte file, so only 0-99 with a total
        // of 1000 or * matches. The unit ignores case; a missing total, trailing characters, an
        // overlong number or an empty value all fail.
        EXPECT_EQ(http_content_range_ok(c.value, (uint32_t)strlen(c.value), 0, 100, 1000), c.ok)
            << c.value;
    }
}

struct Body {
    std::string data;
    // Collects the bytes the parser delivers through its callback; user is the Body given to
    // http_resp_init, and the callback always returns 0.
    static int add(void *user, const uint8_t *d, uint32_t n) {
        static_cast<Body *>(user)->data.append((const char *)d, n);
        return 0;
    }
};

// Feeds bytes in pieces of step bytes and returns the last result, stopping early only on
// HTTP_RESP_BAD. Bytes after HTTP_RESP_COMPLETE are still fed, which is how trailing data shows up
// as BAD. Empty input returns HTTP_RESP_MORE.
int feed_all(http_resp *r, const std::string &bytes, size_t step) {
    int rc = HTTP_RESP_MORE;
    for (size_t at = 0; at < bytes.size() && rc != HTTP_RESP_BAD; at += step) {
        std::string part = bytes.substr(at, step);
        rc = http_resp_feed(r, (const uint8_t *)part.data(), (uint32_t)part.size());
    }
    return rc;
}

TEST(HttpResponses, RangeAnswersAreChecked) {
    const std::string good_head =
        "HTTP/1.1 206 Partial Content\r\ncontent-range:bytes 10-13/100\r\n";
    // A 206 without Content-Range is accepted. A 200, a wrong range or total, a chunked body, a
    // length of 2^63, a length the range disallows, or a bad status line is refused. Body bytes
    // already delivered stay delivered: trailing data yields abcd then BAD, and a short body stays
    // MORE with ab.
    const struct {
        std::string bytes;
        int want;
        std::string body;
    } cases[] = {
        {good_head + "Content-Length: 4\r\n\r\nabcd", HTTP_RESP_COMPLETE, "abcd"},
        {"HTTP/1.1 206 OK\r\nContent-Length:4\r\n\r\nabcd", HTTP_RESP_COMPLETE, "abcd"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", HTTP_RESP_BAD, ""},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes 14-17/100\r\nContent-Length: 4\r\n\r\nabcd",
         HTTP_RESP_BAD, ""},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes 10-13/99\r\nContent-Length: 4\r\n\r\nabcd",
         HTTP_RESP_BAD, ""},
        {"HTTP/1.1 206 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         HTTP_RESP_BAD, ""},
        {"HTTP/1.1 206 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", HTTP_RESP_BAD, ""},
        {"HTTP/1.1 206 OK\r\nContent-Length: 4\r\n\r\nabcdHTTP/1.1", HTTP_RESP_BAD, "abcd"},
        {"HTTP/1.1 206 OK\r\nContent-Length: 3\r\n\r\nabc", HTTP_RESP_BAD, ""},
        {"garbage\r\n\r\n", HTTP_RESP_BAD, ""},
        {"HTTP/1.1 206 OK\r\nContent-Length: 4\r\n\r\nab", HTTP_RESP_MORE, "ab"},
    };
    // Steps of 1, 7 and 4096 bytes split headers and body at different points, so no verdict may
    // depend on how the bytes arrive.
    for (size_t step : {1ul, 7ul, 4096ul}) {
        for (const auto &c : cases) {
            Body body;
            http_resp r;
            // Asks for bytes 10 to 14 of a 100-byte file, so the only matching Content-Range is
            // bytes 10-13/100, and the body must be exactly 4 bytes; the lower-case content-range
            // name in good_head shows header names ignore case.
            http_resp_init(&r, HTTP_RESP_RANGE, 100, 10, 14, Body::add, &body);
            EXPECT_EQ(feed_all(&r, c.bytes, step), c.want) << step << ": " << c.bytes;
            EXPECT_EQ(body.data, c.body) << step << ": " << c.bytes;
        }
    }
}

TEST(HttpResponses, HeadNeedsTheFileSize) {
    const struct {
        std::string bytes;
        int want;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", HTTP_RESP_COMPLETE},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", HTTP_RESP_BAD},
        {"HTTP/1.1 200 OK\r\n\r\n", HTTP_RESP_BAD},
        {"HTTP/1.1 302 Found\r\nLocation: http://x/\r\nContent-Length: 100\r\n\r\n", HTTP_RESP_BAD},
    };
    for (const auto &c : cases) {
        http_resp r;
        // HEAD mode expects a 100-byte file: 200 with Content-Length 100 completes, while another
        // length, no length or a 302 is refused; no body callback is needed.
        http_resp_init(&r, HTTP_RESP_HEAD, 100, 0, 0, nullptr, nullptr);
        EXPECT_EQ(feed_all(&r, c.bytes, 5), c.want) << c.bytes;
    }
}

TEST(HttpResponses, PlainAnswersEndWithTheirMessageOrTheClose) {
    const struct {
        std::string bytes;
        int want_after_close;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", HTTP_RESP_COMPLETE},
        {"HTTP/1.1 200 OK\r\n\r\nclose-delimited body", HTTP_RESP_COMPLETE},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         HTTP_RESP_COMPLETE},
        {"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nabc", HTTP_RESP_BAD},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", HTTP_RESP_BAD},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", HTTP_RESP_COMPLETE},
        {"HTTP/1.1 200 OK\r\nContent-Le", HTTP_RESP_BAD},
    };
    for (const auto &c : cases) {
        http_resp r;
        // Plain mode takes no expected size or range, so a 302 with an empty body completes like
        // any other answer.
        http_resp_init(&r, HTTP_RESP_PLAIN, 0, 0, 0, nullptr, nullptr);
        int rc = feed_all(&r, c.bytes, 3);
        if (rc == HTTP_RESP_MORE) {
            // A null buffer of length 0 tells the parser the connection closed. A body without a
            // length ends there and completes; a Content-Length or chunked body that was cut
            // short, or cut-off headers, turns BAD.
            rc = http_resp_feed(&r, nullptr, 0);
        }
        EXPECT_EQ(rc, c.want_after_close) << c.bytes;
    }
}

}  // namespace
