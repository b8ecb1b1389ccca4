// The statistics sender against the loopback HTTP server: escaping, order,
// one request at a time, and a bounded stop.
#include "statistics_sender.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "http_server.h"
#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::ScopedMachineRoot;
using compat::testing::wait_until;

// Stop's wait at its real length, so a loaded machine cannot cut a request
// short (the root restores the scale).
void unscaled_waits() {
    setenv("KQ_SLEEP_SCALE", "1", 1);
}

TEST(StatisticsSenderTest, EscapesEachByteOutsideTheKeptSet) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a b", "a%20b"},
        {"\xC3\xA9", "%C3%A9"},
        {"?&=/:", "?&=/:"},
        {"~!@#$&*()_+=-';/.,?:", "~!@#$&*()_+=-';/.,?:"},
        {"100%", "100%25"},
        {"a%20b", "a%2520b"},  // encoded again, as the servers always got it
        {"<\">{}|\\^`[]", "%3C%22%3E%7B%7D%7C%5C%5E%60%5B%5D"},
        {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
        {"AZaz09", "AZaz09"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(EscapeStatisticsUrl(c.in), c.out) << c.in;
    }
}

TEST(StatisticsSenderTest, SendsQueuedUrlsInOrderEachOnItsOwnConnection) {
    ScopedMachineRoot root;
    unscaled_waits();
    HttpServer server;
    server.set_default(HttpReply{});
    {
        StatisticsSender sender;
        sender.Enqueue(server.url("/first?x=a b&id=\xC3\xA9"));
        sender.Enqueue(server.url("/second?n=1"));
        ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2; }));
        sender.Stop();
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/first?x=a%20b&id=%C3%A9");
    EXPECT_EQ(requests[0].header("User-Agent"), "HTTP Downloader");
    EXPECT_EQ(requests[1].target, "/second?n=1");
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST(StatisticsSenderTest, FailedRequestsAreDroppedAndTheNextGoesOn) {
    ScopedMachineRoot root;
    unscaled_waits();
    HttpServer server;
    HttpReply reset;
    reset.reset = true;
    server.route("/reset", reset);
    server.set_default(HttpReply{});
    StatisticsSender sender;
    sender.Enqueue("http://127.0.0.1:" + std::to_string(compat::testing::closed_loopback_port()) +
                   "/refused");
    sender.Enqueue(server.url("/reset"));
    sender.Enqueue(server.url("/after"));
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2; }));
    sender.Stop();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/reset");
    EXPECT_EQ(requests[1].target, "/after");
}

TEST(StatisticsSenderTest, StopWithoutThreadAndEnqueueAfterStop) {
    ScopedMachineRoot root;
    unscaled_waits();
    HttpServer server;
    server.set_default(HttpReply{});
    StatisticsSender never_started;
    never_started.Stop();
    never_started.Stop();
    EXPECT_EQ(never_started.Enqueue(server.url("/late")), 0);

    StatisticsSender stopped;
    stopped.Enqueue(server.url("/sent"));
    stopped.Stop();
    EXPECT_EQ(stopped.Enqueue(server.url("/late")), 0);
    // Stop tried what was queued; nothing after it goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/sent");
}

// A request that never ends holds the queue back; Stop waits its (scaled)
// limit and terminates the thread, which parks for good at its next lock:
// the sender is never freed.
TEST(StatisticsSenderTest, HangingRequestHoldsTheNextBackAndStopTerminates) {
    ScopedMachineRoot root;
    static HttpServer *server = new HttpServer;
    HttpReply silent;
    silent.silent = true;
    server->route("/hang", silent);
    server->set_default(HttpReply{});
    static StatisticsSender *sender = new StatisticsSender;
    sender->Enqueue(server->url("/hang"));
    sender->Enqueue(server->url("/held"));
    ASSERT_TRUE(wait_until([&] { return server->requests().size() == 1; }));
    auto start = std::chrono::steady_clock::now();
    sender->Stop();
    auto took = std::chrono::steady_clock::now() - start;
    // 10 s scaled by 0.01; the upper bound only catches a wait without limit.
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_LT(took, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/hang");
    bool terminated = false;
    for (const auto &line : root.calls()) {
        terminated = terminated || (!line.empty() && line[0] == "TerminateThread");
    }
    EXPECT_TRUE(terminated);
}

}  // namespace
