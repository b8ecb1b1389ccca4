// The file download against real loopback servers inside a test root.
#include "net/asyn_http_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "download_support.h"
#include "http_server.h"
#include "net/http_date.h"
#include "net_fixture.h"
#include "pump.h"
#include "raw_server.h"
#include "replies.h"

namespace {

using compat::testing::HttpServer;
using kq::testing::file_exists;
using kq::testing::pump_until;
using kq::testing::RawServer;
using kq::testing::write_time_of;
using namespace kq::win32::net;

// No file may remain at the temporary path once a download ends, whether it succeeded or failed.
constexpr char16_t target[] = u"C:\\dl\\file.bin";
constexpr char16_t temporary[] = u"C:\\dl\\file.bin.tmp";
// The RFC 1123 Last-Modified value. The tests read it back from the response header and from the
// saved file's write time.
constexpr char old_date[] = "Sun, 06 Nov 1994 08:49:37 GMT";

// Records each on_ready and on_error call, then runs hook if one is set. A test can therefore act
// from inside a callback, as the restart test does.
struct FileReceiver : asyn_http_file_event {
    struct Ready {
        int32_t id;
        std::string url;
        std::u16string path;
        int32_t flag;
    };
    std::vector<Ready> ready;
    std::vector<int32_t> errors;
    std::function<void()> hook;

    int32_t on_ready(int32_t id, const std::string &url, const std::u16string &path,
                     int32_t flag) override {
        ready.push_back({id, url, path, flag});
        if (hook) {
            hook();
        }
        return 0;
    }
    int32_t on_error(int32_t, const std::string &, int32_t code) override {
        errors.push_back(code);
        if (hook) {
            hook();
        }
        return 0;
    }
    // A download counts as over once either callback has fired.
    bool ended() const { return !ready.empty() || !errors.empty(); }
};

class AsynHttpFileTest : public kq::testing::DownloadTest {
  protected:
    std::string content() const {
        return compat::testing::read_file(root.host("drives/c/dl/file.bin"));
    }
    void write_old(const std::string &text) const {
        compat::testing::write_file(root.host("drives/c/dl/file.bin"), text);
    }
    // Runs one download to its event.
    void download(asyn_http_file &file, FileReceiver &receiver, const std::string &url) {
        // Uses id 5 and no extra headers, then runs the event loop until a callback arrives. The
        // asserts stop the test if the request is refused or no callback arrives.
        ASSERT_TRUE(file.request_file(5, url, http_header_list{}, target));
        ASSERT_TRUE(pump_until([&] { return receiver.ended(); }));
    }
};

// Only the fixed RFC 1123 form is accepted. The rejected inputs are the RFC 850 and asctime forms,
// a zone other than GMT, 31 February, hour 24, minute 60, an overlong day field, a full month
// name, an unknown weekday, missing seconds, trailing text and the empty string.
TEST(HttpDate, ParsesOnlyBoundedRfc1123) {
    system_time t;
    ASSERT_TRUE(parse_http_date(old_date, &t));
    EXPECT_EQ(t.year, 1994);
    EXPECT_EQ(t.month, 11);
    EXPECT_EQ(t.day, 6);
    EXPECT_EQ(t.day_of_week, 0);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 49);
    EXPECT_EQ(t.second, 37);
    EXPECT_EQ(format_http_date(t), old_date);
    for (const char *bad :
         {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT",
          "Sun, 0600000000000000000000 Nov 1994 08:49:37 GMT", "Sun, 06 November 1994 08:49:37 GMT",
          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49 GMT",
          "Sun, 06 Nov 1994 08:49:37 GMT extra", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_http_date(bad, &t));
    }
    FILETIME ft{};
    ASSERT_TRUE(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT", &t));
    ASSERT_TRUE(system_time_to_file_time(t, &ft));
    // The 1970 epoch must become FILETIME 116444736000000000, the count of 100-nanosecond ticks
    // since 1601. It must then convert back to the same text.
    EXPECT_EQ((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime, 116444736000000000u);
    system_time back;
    ASSERT_TRUE(file_time_to_system_time(ft, &back));
    EXPECT_EQ(format_http_date(back), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// The first download sends no If-Modified-Since, saves the body and stamps the file with the
// Last-Modified date. The second sends that date, and the 304 leaves both content and write time
// as they were.
TEST_F(AsynHttpFileTest, SecondDownloadIsConditionalAnd304LeavesTheFile) {
    RawServer server;
    server.route("/f", {std::string("HTTP/1.1 200 OK\r\nLast-Modified: ") + old_date +
                        "\r\nContent-Length: 7\r\n\r\ncontent"});
    FileReceiver receiver;
    asyn_http_file file(&receiver);
    download(file, receiver, server.url("/f"));
    ASSERT_EQ(receiver.ready.size(), 1u);
    EXPECT_EQ(receiver.ready[0].flag, http_file_downloaded);
    EXPECT_EQ(receiver.ready[0].path, target);
    EXPECT_EQ(content(), "content");
    system_time stamp;
    ASSERT_TRUE(write_time_of(target, &stamp));
    EXPECT_EQ(format_http_date(stamp), old_date);
    EXPECT_EQ(file.get_response_header("last-modified"), old_date);
    EXPECT_FALSE(file_exists(temporary));

    // A 304 has no body, so its Content-Length of 99 must not be waited for; otherwise the
    // download would never end with not_modified.
    server.route("/f", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n"});
    // Clears the first run's events so ended() waits for the second download.
    receiver = FileReceiver{};
    download(file, receiver, server.url("/f"));
    ASSERT_EQ(receiver.ready.size(), 1u);
    EXPECT_EQ(receiver.ready[0].flag, http_file_not_modified);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].head.find("If-Modified-Since"), std::string::npos);
    EXPECT_NE(requests[1].head.find(std::string("\r\nIf-Modified-Since: ") + old_date + "\r\n"),
              std::string::npos);
    EXPECT_EQ(content(), "content");
    ASSERT_TRUE(write_time_of(target, &stamp));
    EXPECT_EQ(format_http_date(stamp), old_date);
}

// An empty 200 body still counts as a download, and the old file is replaced by a zero-length one
// rather than kept.
TEST_F(AsynHttpFileTest, EmptyBodyReplacesTheFileWithAnEmptyOne) {
    write_old("old bytes");
    RawServer server;
    server.route("/e", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    FileReceiver receiver;
    asyn_http_file file(&receiver);
    download(file, receiver, server.url("/e"));
    ASSERT_EQ(receiver.ready.size(), 1u);
    EXPECT_EQ(receiver.ready[0].flag, http_file_downloaded);
    EXPECT_TRUE(file_exists(target));
    EXPECT_EQ(content(), "");
}

// Both an error status and a body cut short of its Content-Length end in on_error, with the 404
// reported as the status number itself. Neither case leaves a target or a temporary file.
TEST_F(AsynHttpFileTest, FailuresLeaveNoTemporaryFile) {
    struct Row {
        const char *name;
        std::string answer;
        int32_t code;
    } rows[] = {
        {"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!", 404},
        {"short_body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly part", http_closed_early},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RawServer server;
        server.route("/x", {row.answer});
        FileReceiver receiver;
        asyn_http_file file(&receiver);
        download(file, receiver, server.url("/x"));
        EXPECT_EQ(receiver.errors, std::vector<int32_t>{row.code});
        EXPECT_FALSE(file_exists(temporary));
        EXPECT_FALSE(file_exists(target));
    }
}

// Without an old file, a refused connection is an error. With an old file at the target, the same
// failure arrives through on_ready with http_file_kept_old, and the old bytes stay.
TEST_F(AsynHttpFileTest, RefusedConnectionKeepsAnOldFileWithFlag2) {
    std::string url =
        "http://127.0.0.1:" + std::to_string(compat::testing::closed_loopback_port()) + "/";
    FileReceiver without;
    asyn_http_file a(&without);
    download(a, without, url);
    EXPECT_EQ(without.errors, std::vector<int32_t>{10061});

    write_old("old");
    FileReceiver with;
    asyn_http_file b(&with);
    download(b, with, url);
    ASSERT_EQ(with.ready.size(), 1u);
    EXPECT_EQ(with.ready[0].flag, http_file_kept_old);
    EXPECT_EQ(content(), "old");
}

// Frames 70000 bytes as seven 9000-byte chunks and one of 7000, each with a hex size and a chunk
// extension, under a lower-case header name.
TEST_F(AsynHttpFileTest, LowerCaseChunkedBodyComesOutByteExact) {
    std::string body = HttpServer::generated(0, 70000);
    std::string framed = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 9000) {
        std::string part = body.substr(at, 9000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        framed += std::string(size) + ";n=v\r\n" + part + "\r\n";
    }
    framed += "0\r\n\r\n";
    RawServer server;
    server.route("/c", {framed});
    FileReceiver receiver;
    asyn_http_file file(&receiver);
    download(file, receiver, server.url("/c"));
    ASSERT_EQ(receiver.ready.size(), 1u);
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 70000-byte strings.
    EXPECT_TRUE(content() == body);
}

// An RFC 850 Last-Modified is not parsed, so the file keeps the time it got when saved. The year
// check tells that time apart from the 1994 header date.
TEST_F(AsynHttpFileTest, OtherDateFormsLeaveTheTimeAlone) {
    RawServer server;
    server.route("/d", {"HTTP/1.1 200 OK\r\nLast-Modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n"
                        "Content-Length: 1\r\n\r\nx"});
    FileReceiver receiver;
    asyn_http_file file(&receiver);
    download(file, receiver, server.url("/d"));
    ASSERT_EQ(receiver.ready.size(), 1u);
    system_time stamp;
    ASSERT_TRUE(write_time_of(target, &stamp));
    EXPECT_GT(stamp.year, 2000);
}

TEST_F(AsynHttpFileTest, FailedReplaceKeepsTheOldFile) {
    write_old("precious");
    // The read-only target makes the final replace fail, so the error is reported, the old content
    // survives and the temporary file is still removed.
    ASSERT_TRUE(SetFileAttributesW(target, FILE_ATTRIBUTE_READONLY));
    RawServer server;
    server.route("/r", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew"});
    FileReceiver receiver;
    asyn_http_file file(&receiver);
    download(file, receiver, server.url("/r"));
    EXPECT_EQ(receiver.errors, std::vector<int32_t>{5});
    EXPECT_EQ(content(), "precious");
    EXPECT_FALSE(file_exists(temporary));
}

// Inside on_ready the length counters already read zero and is_requesting is false, yet the
// finished response's headers remain readable. A request_file issued from the callback is
// accepted, and its headers replace the old ones.
TEST_F(AsynHttpFileTest, CallbacksSeeZeroCountersKeptHeadersAndMayStartAgain) {
    RawServer server;
    server.route("/a", {"HTTP/1.1 200 OK\r\nX-Tag: first\r\nContent-Length: 4\r\n\r\nabcd"});
    server.route("/b", {"HTTP/1.1 200 OK\r\nX-Tag: second\r\nContent-Length: 2\r\n\r\nef"});
    FileReceiver receiver;
    asyn_http_file file(&receiver);
    std::vector<uint64_t> counters;
    std::string tag;
    receiver.hook = [&] {
        if (receiver.ready.size() == 1) {
            counters = {file.get_file_length(), file.get_downloaded_length()};
            tag = file.get_response_header("X-Tag");
            EXPECT_FALSE(file.is_requesting());
            EXPECT_TRUE(file.request_file(6, server.url("/b"), http_header_list{}, target));
        }
    };
    ASSERT_TRUE(file.request_file(5, server.url("/a"), http_header_list{}, target));
    // A request made while another is running is refused and raises no event, so only ids 5 and 6
    // reach the receiver.
    EXPECT_FALSE(file.request_file(7, server.url("/a"), http_header_list{}, target));
    ASSERT_TRUE(pump_until([&] { return receiver.ready.size() == 2 || !receiver.errors.empty(); }));
    EXPECT_EQ(counters, (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(tag, "first");
    EXPECT_EQ(receiver.ready[1].id, 6);
    EXPECT_EQ(content(), "ef");
    // Header lookup ignores case: the server sent X-Tag, and it is read here as x-tag.
    EXPECT_EQ(file.get_response_header("x-tag"), "second");
}

// An empty URL, an empty path or a URL with a rejected scheme is refused at once with the same
// last error, and the client stays idle.
TEST_F(AsynHttpFileTest, RefusesEmptyArguments) {
    FileReceiver receiver;
    asyn_http_file file(&receiver);
    for (auto [url, path] : {std::pair<std::string, std::u16string>{"", target},
                             {"http://127.0.0.1:1/", u""},
                             {"bad://url", target}}) {
        SetLastError(0);
        EXPECT_FALSE(file.request_file(1, url, http_header_list{}, path));
        EXPECT_EQ(GetLastError(), 20100001u);
    }
    EXPECT_FALSE(file.is_requesting());
}

}  // namespace
