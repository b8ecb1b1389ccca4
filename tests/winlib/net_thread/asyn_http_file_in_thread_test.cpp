// The download on its own worker: results come back on the creating thread
// through the process's hidden window; workers are joined; a close mid-way
// or a destroyed object frees everything.
#include "net/asyn_http_file_in_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "download_support.h"
#include "http_server.h"
#include "net_fixture.h"
#include "pump.h"
#include "raw_server.h"
#include "replies.h"

namespace {

using compat::testing::HttpServer;
using kq::testing::file_exists;
using kq::testing::pump_for;
using kq::testing::pump_until;
using kq::testing::RawServer;
using namespace kq::win32::net;
using namespace std::chrono_literals;

// In the test machine root this path lands at drives/c/dl/file.bin, as the first test reads back.
constexpr char16_t target[] = u"C:\\dl\\file.bin";

// Collects what the callbacks report; ended turns true at the first ready or error.
struct Seen {
    std::vector<int32_t> flags;
    std::vector<int32_t> errors;
    std::vector<std::thread::id> threads;
    std::vector<std::u16string> paths;
    bool ended() const { return !flags.empty() || !errors.empty(); }
};

// Records the flag, path and calling thread, so tests can check which thread delivered the result.
void on_ready(int32_t, const std::string &, const std::u16string &path, int32_t flag, void *user) {
    auto *seen = static_cast<Seen *>(user);
    seen->flags.push_back(flag);
    seen->paths.push_back(path);
    seen->threads.push_back(std::this_thread::get_id());
}

void on_error(int32_t, const std::string &, int32_t code, void *user) {
    auto *seen = static_cast<Seen *>(user);
    seen->errors.push_back(code);
    seen->threads.push_back(std::this_thread::get_id());
}

using InThreadTest = kq::testing::DownloadTest;

// A 200 answer gives flag 0, and a second request_file while one is running returns false. The
// header lookup with "x-tag" finds "X-Tag" sent by the server.
TEST_F(InThreadTest, ResultsArriveOnTheCreatingThread) {
    RawServer server;
    server.route("/f", {"HTTP/1.1 200 OK\r\nX-Tag: t\r\nContent-Length: 5\r\n\r\nhello"});
    Seen seen;
    asyn_http_file_in_thread download;
    ASSERT_TRUE(download.request_file(1, server.url("/f"), http_header_list{}, target, on_ready,
                                      on_error, &seen));
    EXPECT_TRUE(download.is_requesting());
    EXPECT_FALSE(download.request_file(2, server.url("/f"), http_header_list{}, target, on_ready,
                                       on_error, &seen));
    ASSERT_TRUE(pump_until([&] { return seen.ended(); }));
    EXPECT_EQ(seen.flags, std::vector<int32_t>{0});
    EXPECT_EQ(seen.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(seen.paths, std::vector<std::u16string>{target});
    EXPECT_FALSE(download.is_requesting());
    EXPECT_EQ(download.get_response_header("x-tag"), "t");
    EXPECT_EQ(compat::testing::read_file(root.host("drives/c/dl/file.bin")), "hello");

    // The next request runs on a new worker and sees the file.
    server.route("/f", {"HTTP/1.1 304 Not Modified\r\n\r\n"});
    // The 304 answer gives flag 1, so the flags end as {0, 1}.
    ASSERT_TRUE(download.request_file(3, server.url("/f"), http_header_list{}, target, on_ready,
                                      on_error, &seen));
    ASSERT_TRUE(pump_until([&] { return seen.flags.size() == 2; }));
    EXPECT_EQ(seen.flags.back(), 1);
}

TEST_F(InThreadTest, AWorkerThatCannotStartReportsABadArgument) {
    Seen seen;
    asyn_http_file_in_thread download;
    // request_file accepts a malformed URL; the failure comes back later through on_error with the
    // code checked below.
    ASSERT_TRUE(download.request_file(1, "not a url", http_header_list{}, target, on_ready,
                                      on_error, &seen));
    ASSERT_TRUE(pump_until([&] { return seen.ended(); }));
    EXPECT_EQ(seen.errors, std::vector<int32_t>{20100001});
}

TEST_F(InThreadTest, CloseMidDownloadEndsTheWorkerWithoutEvent) {
    HttpServer server;
    // A silent route keeps the download open, so waiting until the server has the request makes
    // close land mid-download.
    server.route("/slow", kq::testing::silent_reply());
    Seen seen;
    asyn_http_file_in_thread download;
    ASSERT_TRUE(download.request_file(1, server.url("/slow"), http_header_list{}, target, on_ready,
                                      on_error, &seen));
    ASSERT_TRUE(pump_until([&] { return server.requests().size() == 1; }));
    download.close();
    EXPECT_FALSE(download.is_requesting());
    pump_for(50ms);
    EXPECT_FALSE(seen.ended());
    // After the close neither a callback nor the temporary file is left.
    EXPECT_FALSE(file_exists(u"C:\\dl\\file.bin.tmp"));
}

TEST_F(InThreadTest, DestroyedObjectGetsNoLateResult) {
    RawServer server;
    server.route("/f", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"});
    Seen seen;
    {
        asyn_http_file_in_thread download;
        ASSERT_TRUE(download.request_file(1, server.url("/f"), http_header_list{}, target, on_ready,
                                          on_error, &seen));
        // Let the worker finish and post before the object goes.
        std::this_thread::sleep_for(200ms);
    }
    // Pumping after the object is gone dispatches any result already queued; none of it may reach
    // seen.
    pump_for(50ms);
    EXPECT_FALSE(seen.ended());
}

}  // namespace
