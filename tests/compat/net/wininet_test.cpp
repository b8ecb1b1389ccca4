/*
 * Tests the internet client functions (InternetOpenW, InternetOpenUrlW, InternetReadFile,
 * HttpQueryInfoW, InternetCanonicalizeUrlW and others) against the scripted HttpServer. Each test
 * checks both what the client returns and what it sent. The WinInetTest fixture gives each test a
 * ScopedMachineRoot, a fresh server and a session opened in SetUp. Tests script replies with
 * route() before opening, read bodies through read_all, then compare against HttpServer::generated
 * and server.requests(). Time-out and cross-thread close tests bound their durations with
 * steady_clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "kqwin32/testing.h"
#include "kqwin32/resolver.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::ScopedMachineRoot;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Passed by open() unless a test gives its own flags.
constexpr DWORD kUpdateFlags = 0x80000C10u;  // RELOAD | RESYNCHRONIZE | HYPERLINK | NEED_FILE

// Members are built in order root, server, session and destroyed in reverse, so the server stops
// and joins its threads before root goes.
class WinInetTest : public ::testing::Test {
  protected:
    // A failed ASSERT here ends the test before its body runs.
    void SetUp() override {
        session =
            InternetOpenW(u"AutoUpdateAgent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        ASSERT_NE(session, nullptr);
    }
    // Skipped when a test closed the session itself and set it to nullptr.
    void TearDown() override {
        if (session != nullptr) {
            InternetCloseHandle(session);
        }
    }
    // The option value goes by pointer to a DWORD of milliseconds. An ASSERT failure here returns
    // only from this helper, not from the test.
    void set_timeout(DWORD option, DWORD ms) {
        ASSERT_TRUE(InternetSetOptionW(session, option, &ms, sizeof ms));
    }
    // Converts the UTF-8 URL for the wide call and sends no extra headers. Returns nullptr on
    // failure, with the reason in GetLastError.
    HINTERNET open(const std::string &url, DWORD flags = kUpdateFlags) {
        return InternetOpenUrlW(session, compat::to_utf16(url).c_str(), nullptr, 0, flags, 0);
    }
    // The numeric query writes a DWORD. On failure the EXPECT records it and 0 comes back.
    DWORD status_of(HINTERNET request) {
        DWORD status = 0, size = sizeof status;
        EXPECT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                   &status, &size, nullptr));
        return status;
    }
    // Reads to the end in pieces; the last read's result and error.
    struct Body {
        std::string bytes;
        BOOL last = FALSE;
        DWORD error = 0;
    };
    // A successful zero-byte read marks the end; a failed read stops with last FALSE and its
    // error. bytes keeps everything read before either.
    static Body read_all(HINTERNET request, DWORD piece = 4096) {
        Body body;
        std::vector<char> buffer(piece);
        for (;;) {
            DWORD got = 0;
            body.last = InternetReadFile(request, buffer.data(), piece, &got);
            body.error = body.last ? 0 : GetLastError();
            if (!body.last || got == 0) {
                return body;
            }
            EXPECT_LE(got, piece);
            body.bytes.append(buffer.data(), got);
        }
    }

    ScopedMachineRoot root;
    HttpServer server;
    HINTERNET session = nullptr;
};

// A 1 MiB body sent in 10000-byte pieces must come back whole through 4096-byte reads, and the
// head is checked both parsed and raw.
TEST_F(WinInetTest, ReadsAMebibyteInPiecesWithItsHead) {
    HttpReply reply;
    reply.generated_size = 1 << 20;
    reply.piece_size = 10000;
    server.route("/pkg.bin", reply);
    HINTERNET request = open(server.url("/pkg.bin"));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(status_of(request), 200u);

    char16_t text[64];
    DWORD size = sizeof text;
    ASSERT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr));
    EXPECT_EQ(std::u16string(text), u"1048576");
    // size comes back in bytes without the terminator: the seven UTF-16 characters of "1048576"
    // take 14.
    EXPECT_EQ(size, 14u);
    // A 4-byte buffer is too small; the call must fail and set size to the bytes needed, which
    // sizes raw in char16_t units.
    size = 4;
    EXPECT_FALSE(HttpQueryInfoW(request, HTTP_QUERY_RAW_HEADERS_CRLF, text, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<char16_t> raw(size / 2);
    ASSERT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_RAW_HEADERS_CRLF, raw.data(), &size, nullptr));
    std::string head = compat::to_utf8(raw.data());
    EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 1048576\r\n"), std::string::npos);

    Body body = read_all(request);
    EXPECT_TRUE(body.last);
    EXPECT_TRUE(body.bytes == HttpServer::generated(0, 1 << 20));
    ASSERT_TRUE(InternetCloseHandle(request));

    // One request only, carrying the session's agent string and no-cache in both cache headers.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("User-Agent"), "AutoUpdateAgent");
    EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(seen[0].header("Pragma"), "no-cache");
}

// Checks each read against the same span of generated(), so a lost, doubled or misplaced byte
// fails at the read where it happens. 10 MiB spans many 65521-byte periods.
TEST_F(WinInetTest, TenMebibytesArriveByteForByte) {
    HttpReply reply;
    reply.generated_size = 10u << 20;
    server.route("/big", reply);
    HINTERNET request = open(server.url("/big"));
    ASSERT_NE(request, nullptr);
    uint64_t offset = 0;
    std::vector<char> buffer(4096);
    DWORD got = 0;
    while (InternetReadFile(request, buffer.data(), 4096, &got) && got > 0) {
        ASSERT_TRUE(std::string(buffer.data(), got) == HttpServer::generated(offset, got));
        offset += got;
    }
    // The loop ends on a zero-byte success, which must leave ERROR_SUCCESS.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(offset, 10u << 20);
    InternetCloseHandle(request);
}

// /missing has no route, so the default 404 with body "not found" answers, and the open still
// succeeds.
TEST_F(WinInetTest, AnErrorStatusStillOpensWithItsBody) {
    HINTERNET request = open(server.url("/missing"), INTERNET_FLAG_RELOAD);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(status_of(request), 404u);
    char16_t text[8];
    DWORD size = sizeof text;
    // Without HTTP_QUERY_FLAG_NUMBER the status comes back as text.
    ASSERT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE, text, &size, nullptr));
    EXPECT_EQ(std::u16string(text), u"404");
    EXPECT_EQ(read_all(request).bytes, "not found");
    InternetCloseHandle(request);
}

// Chains of 3 and 10 redirects must arrive. An 11-hop chain must fail after exactly 11 requests,
// the start and ten redirects, without fetching the final page.
TEST_F(WinInetTest, FollowsAtMostTenRedirects) {
    struct Case {
        int hops;
        bool opens;
    };
    for (Case c : {Case{3, true}, Case{10, true}, Case{11, false}}) {
        SCOPED_TRACE(c.hops);
        std::string prefix = "/r" + std::to_string(c.hops) + "-";
        for (int i = 0; i < c.hops; ++i) {
            // Absolute and relative locations, and each redirect status.
            static const int kStatus[] = {301, 302, 303, 307};
            std::string next = prefix + std::to_string(i + 1);
            // Even hops get absolute URLs and odd hops path-only ones, while statuses cycle 301,
            // 302, 303, 307. For example hop 5 is path-only with 302.
            server.redirect(prefix + std::to_string(i), i % 2 == 0 ? server.url(next) : next,
                            kStatus[i % 4]);
        }
        HttpReply end;
        end.body = "arrived";
        server.route(prefix + std::to_string(c.hops), end);
        // Counts are relative to before, because requests() accumulates across cases.
        size_t before = server.requests().size();
        HINTERNET request = open(server.url(prefix + "0"));
        if (!c.opens) {
            EXPECT_EQ(request, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_HTTP_REDIRECT_FAILED);
            EXPECT_EQ(server.requests().size() - before, 11u);
            continue;
        }
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(status_of(request), 200u);
        EXPECT_EQ(read_all(request).bytes, "arrived");
        // Each redirect plus the final page.
        EXPECT_EQ(server.requests().size() - before, static_cast<size_t>(c.hops) + 1);
        InternetCloseHandle(request);
    }
}

// A chunked reply has no Content-Length, so that query fails. Reading 3000 bytes at a time from
// 1000-byte chunks makes reads cross chunk boundaries.
TEST_F(WinInetTest, ChunkedBodiesAndTruncatedBodies) {
    HttpReply chunked;
    chunked.body = HttpServer::generated(7, 50000);
    chunked.chunked = true;
    chunked.piece_size = 1000;
    server.route("/chunked", chunked);
    HINTERNET request = open(server.url("/chunked"));
    ASSERT_NE(request, nullptr);
    // 8 bytes, the size of text's four char16_t.
    DWORD size = 8;
    char16_t text[4];
    EXPECT_FALSE(HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    Body body = read_all(request, 3000);
    EXPECT_TRUE(body.last);
    EXPECT_TRUE(body.bytes == chunked.body);
    InternetCloseHandle(request);

    // A body shorter than its Content-Length, and chunks without their end,
    // fail the read after the bytes that came.
    HttpReply short_body;
    // Declares 1000 bytes but sends 500, then closes.
    short_body.body = std::string(500, 's');
    short_body.content_length = 1000;
    server.route("/short", short_body);
    // Same body and chunking as /chunked, minus the zero chunk.
    HttpReply cut = chunked;
    cut.chunked_end = false;
    server.route("/cut", cut);
    struct Case {
        const char *target;
        size_t bytes;
    };
    // /cut delivers all 50000 bytes before failing, since only the zero chunk is missing.
    for (Case c : {Case{"/short", 500}, Case{"/cut", 50000}}) {
        SCOPED_TRACE(c.target);
        request = open(server.url(c.target));
        ASSERT_NE(request, nullptr);
        body = read_all(request);
        EXPECT_FALSE(body.last);
        EXPECT_EQ(body.error, ERROR_INTERNET_CONNECTION_ABORTED);
        EXPECT_EQ(body.bytes.size(), c.bytes);
        InternetCloseHandle(request);
    }
}

TEST_F(WinInetTest, SilenceEndsWithATimeout) {
    // With a 200 ms receive time-out a silent server fails the open. The 150 ms lower bound shows
    // the client waited; the 1000 ms upper bound shows the time-out took effect.
    set_timeout(INTERNET_OPTION_RECEIVE_TIMEOUT, 200);
    HttpReply silent;
    silent.silent = true;
    server.route("/silent", silent);
    auto start = Clock::now();
    EXPECT_EQ(open(server.url("/silent")), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    EXPECT_GE(Clock::now() - start, milliseconds(150));
    EXPECT_LT(Clock::now() - start, milliseconds(1000));

    HttpReply stall;
    stall.body = std::string(5000, 'x');
    stall.stall_after = 60;  // inside the X-Pad header, then nothing
    stall.headers.emplace_back("X-Pad", std::string(100, 'p'));
    server.route("/stall-head", stall);
    start = Clock::now();
    EXPECT_EQ(open(server.url("/stall-head")), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));

    stall.headers.clear();
    // Without the header the open succeeds, and the read must fail after some but not all of the
    // 5000 body bytes.
    stall.stall_after = 1000;  // the head and part of the body
    server.route("/stall-body", stall);
    HINTERNET request = open(server.url("/stall-body"));
    ASSERT_NE(request, nullptr);
    start = Clock::now();
    Body body = read_all(request);
    EXPECT_FALSE(body.last);
    EXPECT_EQ(body.error, ERROR_INTERNET_TIMEOUT);
    EXPECT_GT(body.bytes.size(), 0u);
    EXPECT_LT(body.bytes.size(), 5000u);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    InternetCloseHandle(request);
}

// The hook sees each name the client looks up; only update.example resolves, to an address given
// as a fixed number.
TEST_F(WinInetTest, ConnectionAndNameFailures) {
    std::vector<std::string> asked;
    compat::set_resolver_hook([&asked](std::string_view name, std::vector<uint32_t> *out) {
        asked.emplace_back(name);
        if (name == "update.example") {
            out->push_back(0x0100007Fu);
            return 0;
        }
        return WSAHOST_NOT_FOUND;
    });
    HttpReply reply;
    reply.body = "via the resolver";
    server.route("/desc", reply);
    std::string port = std::to_string(server.port());
    HINTERNET request = open("http://update.example:" + port + "/desc");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(read_all(request).bytes, "via the resolver");
    InternetCloseHandle(request);
    // Host must carry the name and port as written in the URL.
    EXPECT_EQ(server.requests().back().header("Host"), "update.example:" + port);

    struct Case {
        std::string url;
        DWORD error;
    };
    // Each URL must fail with its own error: an unknown name, a refused port, a foreign scheme, or
    // bad syntax.
    const Case cases[] = {
        {"http://nowhere.example/x", ERROR_INTERNET_NAME_NOT_RESOLVED},
        {"http://127.0.0.1:" + std::to_string(compat::testing::closed_loopback_port()) + "/",
         ERROR_INTERNET_CANNOT_CONNECT},
        {"ftp://127.0.0.1/x", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"file:///etc/passwd", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"http//127.0.0.1/x", ERROR_INTERNET_INVALID_URL},
        {"http://127.0.0.1:" + port + "/a b", ERROR_INTERNET_INVALID_URL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(open(c.url), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Only these two names reach the hook, in order; literal addresses and URLs refused before
    // connecting look nothing up.
    EXPECT_EQ(asked, (std::vector<std::string>{"update.example", "nowhere.example"}));
}

// Declares 100000 bytes, sends 3000 and resets; the test accepts either a reset or an abort error.
TEST_F(WinInetTest, AResetMidBodyFailsTheRead) {
    HttpReply reset;
    reset.body = std::string(3000, 'r');
    reset.content_length = 100000;
    reset.reset = true;
    server.route("/reset", reset);
    HINTERNET request = open(server.url("/reset"));
    ASSERT_NE(request, nullptr);
    Body body = read_all(request);
    EXPECT_FALSE(body.last);
    EXPECT_TRUE(body.error == ERROR_INTERNET_CONNECTION_RESET ||
                body.error == ERROR_INTERNET_CONNECTION_ABORTED)
        << body.error;
    InternetCloseHandle(request);
}

// Stalls after 5000 bytes so the reader blocks. Closing the request from this thread must wake it
// with ERROR_INTERNET_OPERATION_CANCELLED within a second.
TEST_F(WinInetTest, ACloseFromAnotherThreadEndsABlockedCall) {
    HttpReply stall;
    stall.generated_size = 1 << 20;
    stall.stall_after = 5000;
    server.route("/stall", stall);
    HINTERNET request = open(server.url("/stall"));
    ASSERT_NE(request, nullptr);

    Clock::time_point ended;
    BOOL last = TRUE;
    DWORD error = 0;
    std::thread reader([&] {
        std::vector<char> buffer(4096);
        DWORD got = 0;
        while ((last = InternetReadFile(request, buffer.data(), 4096, &got)) && got > 0) {
        }
        error = GetLastError();
        ended = Clock::now();
    });
    std::this_thread::sleep_for(milliseconds(300));
    auto closed = Clock::now();
    ASSERT_TRUE(InternetCloseHandle(request));
    reader.join();
    EXPECT_FALSE(last);
    EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_LT(ended - closed, milliseconds(1000));
    DWORD got = 0;
    char byte;
    // Using the closed handle must fail with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(InternetReadFile(request, &byte, 1, &got));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Closing the session ends a request still waiting for its head.
    HttpReply silent;
    silent.silent = true;
    server.route("/silent", silent);
    HINTERNET opened = nullptr;
    std::thread opener([&] {
        opened = open(server.url("/silent"));
        error = GetLastError();
        ended = Clock::now();
    });
    std::this_thread::sleep_for(milliseconds(300));
    closed = Clock::now();
    ASSERT_TRUE(InternetCloseHandle(session));
    opener.join();
    // Cleared so TearDown does not close the session again.
    session = nullptr;
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_LT(ended - closed, milliseconds(1000));
}

// Every proxy variable points at a port with nothing listening, so honouring any of them would
// fail the open. They are cleared before any ASSERT, so an early return cannot leave them set for
// later tests.
TEST_F(WinInetTest, EnvironmentProxiesAreNeverUsed) {
    std::string dead =
        "http://127.0.0.1:" + std::to_string(compat::testing::closed_loopback_port());
    const char *names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    for (const char *name : names) {
        ::setenv(name, dead.c_str(), 1);
    }
    HttpReply reply;
    reply.body = "direct";
    server.route("/", reply);
    HINTERNET request = open(server.url("/"));
    for (const char *name : names) {
        ::unsetenv(name);
    }
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(read_all(request).bytes, "direct");
    // The target must be the plain path "/", as sent to an origin server.
    EXPECT_EQ(server.requests().at(0).target, "/");
    InternetCloseHandle(request);
}

// Unsupported access types, open flags, options and URL flags must fail with
// ERROR_INVALID_PARAMETER before any request reaches the server.
TEST_F(WinInetTest, RefusesWhatNoCallerUses) {
    EXPECT_EQ(InternetOpenW(u"a", 3, u"proxy:1", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(InternetOpenW(u"a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0x10000000u),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD ms = 5;
    EXPECT_FALSE(InternetSetOptionW(session, 31, &ms, sizeof ms));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(open(server.url("/"), 0x04000000u), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(server.requests().size(), 0u);
    // The narrow-string entry points take char strings, and the query string stays in the recorded
    // target.
    HINTERNET a =
        InternetOpenA("HTTP Downloader", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(a, nullptr);
    HINTERNET request =
        InternetOpenUrlA(a, server.url("/q?x=1").c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    ASSERT_NE(request, nullptr);
    // Closing the session closes its request.
    ASSERT_TRUE(InternetCloseHandle(a));
    DWORD size = 4, status;
    EXPECT_FALSE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                                &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Recorded by the server during InternetOpenUrlA, before the session was closed.
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "HTTP Downloader");
    EXPECT_EQ(server.requests().at(0).target, "/q?x=1");
}

// Connected by default. Setting the machine fact network/connected to "0" makes the call return
// FALSE.
TEST_F(WinInetTest, ConnectedStateComesFromTheMachine) {
    DWORD flags = 0;
    EXPECT_TRUE(InternetGetConnectedState(&flags, 0));
    EXPECT_EQ(flags, INTERNET_CONNECTION_LAN);
    root.set_fact("network", "connected", "0");
    EXPECT_FALSE(InternetGetConnectedState(&flags, 0));
}

// In browser mode, spaces, tabs and non-ASCII in the path are percent-encoded, the latter as
// UTF-8. Dot segments go, but never above the root. The scheme is lowercased while the host keeps
// its case, and surrounding spaces are trimmed. Existing escapes, valid or not, the query and the
// fragment stay untouched.
TEST(InternetCanonicalizeUrl, BrowserModeTable) {
    ScopedMachineRoot root;
    struct Case {
        const char16_t *in;
        const char16_t *out;
    };
    const Case cases[] = {
        {u"http://h/a b/c", u"http://h/a%20b/c"},
        {u"http://h/a/./b/../c", u"http://h/a/c"},
        {u"http://h/../../x", u"http://h/x"},
        {u"http://h/a/..", u"http://h/"},
        {u"http://h", u"http://h/"},
        {u"HTTP://H/X", u"http://H/X"},
        {u"  http://h/x  ", u"http://h/x"},
        {u"http://h/\u00e9\u6587", u"http://h/%C3%A9%E6%96%87"},
        {u"http://h/a\tb", u"http://h/a%09b"},
        {u"http://h/%41%zz", u"http://h/%41%zz"},
        {u"http://h/p?q=a b/../c#f g", u"http://h/p?q=a b/../c#f g"},
        {u"http://h/a/../b#x/../y", u"http://h/b#x/../y"},
        {u"http://h/p?x ", u"http://h/p?x "},
        {u"mailto:a b", u"mailto:a%20b"},
        {u"x:/./..//c", u"x:/.//c"},  // never turns into a host
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(compat::to_utf8(c.in));
        char16_t buffer[1024];
        DWORD size = 1024;
        ASSERT_TRUE(InternetCanonicalizeUrlW(c.in, buffer, &size, ICU_BROWSER_MODE));
        EXPECT_EQ(std::u16string(buffer), c.out);
        // On success size is the length in characters without the terminator.
        EXPECT_EQ(size, compat::u16len(c.out));
    }
    char16_t small[8];
    DWORD size = 8;
    EXPECT_FALSE(InternetCanonicalizeUrlW(u"http://host/x", small, &size, ICU_BROWSER_MODE));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 14u);
    size = 1024;
    char16_t buffer[1024];
    // Input without a scheme, with an empty one, or with one starting with a digit must fail as an
    // invalid URL.
    for (const char16_t *bad : {u"no scheme here", u"", u"://x", u"1http://x"}) {
        EXPECT_FALSE(InternetCanonicalizeUrlW(bad, buffer, &size, ICU_BROWSER_MODE));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL);
    }
    // Flags of 0 are refused.
    EXPECT_FALSE(InternetCanonicalizeUrlW(u"http://h/", buffer, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
