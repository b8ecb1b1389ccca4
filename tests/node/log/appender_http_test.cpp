/*
 * Runs the HTTP log appender against a local fake log server in several answer modes and checks
 * what that server receives. The checks cover the exact request line, headers and body of each
 * POST, the retry after a dropped connection, and how large, slow or missing answers affect later
 * posts and shutdown. Batching by flush size is checked too. Each test calls start first, which
 * launches the server, writes a config section pointing at its port and initialises the appender
 * from it. TearDown destroys the appender, stops the server and clears the user and node ids.
 */
#include "log/logger_appender_http.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../env/temp_dir.h"
#include "env/global_setting.h"
#include "localnet/lib/log_server.h"
#include "platform/vx_sysinfo.h"

namespace {

using localnet::log::LogServer;
using localnet::log::Mode;
using localnet::log::Options;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The description as the request carries it.
std::string encoded(const std::string &text) {
    // Percent-encodes every byte except letters, digits and . _ ~ - with two uppercase hex digits,
    // so a space becomes %20; hex holds the three characters plus the terminator.
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '.' || c == '_' || c == '~' || c == '-') {
            out += (char)c;
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

class AppenderTest : public TempDirTest {
  protected:
    void TearDown() override {
        // Tests that destroy the appender themselves set app to nullptr, so it is never destroyed
        // twice.
        if (app != nullptr) {
            app->destroy(app);
        }
        if (server) {
            server->stop();
        }
        // The ids are process-wide settings; resetting them keeps one test's ids out of later
        // tests' request paths.
        env_set_user_id(0);
        env_set_node_id(nullptr);
        TempDirTest::TearDown();
    }
    // Starts the fake in mode and an appender configured for it.
    void start(Mode mode, const std::string &extra = "flush_size=0\nlog_level=report\n") {
        Options o;
        o.mode = mode;
        server = std::make_unique<LogServer>(o);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        // Under the default extra lines, flush_size=0 and log_level=report, each level 7 line goes
        // out as its own POST and a level 5 line is not posted.
        write_file(path("log.config"), "[http_appender]\nhttp_server=127.0.0.1\nhttp_port=" +
                                           std::to_string(server->port()) + "\nhttp_path=/\n" +
                                           extra);
        ASSERT_EQ(logger_appender_http_create(&app), 0);
        ASSERT_EQ(app->init(app, path("log.config").c_str(), "http_appender"), 0);
    }
    // Bodies of every request the server recorded, in arrival order.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const auto &r : server->requests()) {
            out.push_back(r.body);
        }
        return out;
    }
    std::unique_ptr<LogServer> server;
    logger_appender *app = nullptr;
};

TEST_F(AppenderTest, ReportLineIsOnePostWithExactBytes) {
    start(Mode::Answer);
    const std::string description =
        encoded(vx_get_os_version()) + "_" + encoded(env_get_version_str());
    // Level 5 is below the report level, so only the level 7 line makes up the first POST.
    ASSERT_EQ(app->append(app, 5, "an error line"), 0);
    ASSERT_EQ(app->append(app, 7, "a report line"), 0);
    ASSERT_TRUE(server->wait_requests(1, 5s));
    // Ids set after the first POST show up in the second one's path: the user id in decimal and
    // the 12 node bytes as 24 uppercase hex digits, where before both parts were 0.
    env_set_user_id(987654321);
    const uint8_t node_id[12] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                 0x07, 0x08, 0x09, 0x0a, 0xbc, 0xde};
    env_set_node_id(node_id);
    ASSERT_EQ(app->append(app, 7, "with ids"), 0);
    ASSERT_TRUE(server->wait_requests(2, 5s));
    // Waits a little longer so that an unexpected third request would be counted.
    std::this_thread::sleep_for(200ms);
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].request_line, "POST /v1/0/0/error?description=" + description + " HTTP/1.1");
    EXPECT_EQ(reqs[1].request_line,
              "POST /v1/987654321/0102030405060708090ABCDE/error?"
              "description=" +
                  description + " HTTP/1.1");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1"},
        {"Connection", "Keep-Alive"},
        {"Content-Type", "application/binary"},
        {"Content-Length", "14"}};
    // Content-Length 14 is the 13-character line plus the newline the appender adds.
    EXPECT_EQ(reqs[0].headers, headers);
    EXPECT_EQ(reqs[0].body, "a report line\n");
    EXPECT_EQ(reqs[1].body, "with ids\n");
}

TEST_F(AppenderTest, ClosedWithoutAnswerIsTriedTwiceThenDropped) {
    start(Mode::CloseWithoutAnswer);
    ASSERT_EQ(app->append(app, 7, "once"), 0);
    // The server closes without answering; the appender resends once, on a new connection, and
    // after 500 ms there is still no third attempt.
    ASSERT_TRUE(server->wait_requests(2, 5s));
    std::this_thread::sleep_for(500ms);
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, "once\n");
    EXPECT_EQ(reqs[1].body, "once\n");
    EXPECT_NE(reqs[0].connection, reqs[1].connection);
}

TEST_F(AppenderTest, AnswerOf511TimesKBytesDoesNotStall) {
    start(Mode::BigBody);
    ASSERT_EQ(app->append(app, 7, "first"), 0);
    ASSERT_TRUE(server->wait_requests(1, 5s));
    // The second POST must go out within 2 s even though the answer to the first carried a large
    // body.
    auto sent = Clock::now();
    ASSERT_EQ(app->append(app, 7, "second"), 0);
    ASSERT_TRUE(server->wait_requests(2, 5s));
    EXPECT_LT(Clock::now() - sent, 2s);
    EXPECT_EQ(bodies(), (std::vector<std::string>{"first\n", "second\n"}));
}

TEST_F(AppenderTest, SlowAnswerIsWaitedFor) {
    start(Mode::Slow);
    ASSERT_EQ(app->append(app, 7, "slow"), 0);
    ASSERT_TRUE(server->wait_requests(1, 5s));
    // After 1.5 s only one body is recorded, so the slow answer did not cause a resend.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(bodies(), (std::vector<std::string>{"slow\n"}));
}

TEST_F(AppenderTest, DestroyReturnsWhileServerIsSilent) {
    start(Mode::NeverAnswer);
    ASSERT_EQ(app->append(app, 7, "unanswered"), 0);
    ASSERT_TRUE(server->wait_requests(1, 5s));
    auto begin = Clock::now();
    // No answer ever comes, and destroy must still return within 6 s.
    ASSERT_EQ(app->destroy(app), 0);
    app = nullptr;
    EXPECT_LT(Clock::now() - begin, 6s);
}

TEST_F(AppenderTest, FlushSizeBatchesNewestFirst) {
    // With flush_size=1 and log_level=info, the level 3 line is held, the level 2 line is dropped,
    // and nothing is sent within 300 ms.
    start(Mode::Answer, "flush_size=1\nlog_level=info\n");
    ASSERT_EQ(app->append(app, 3, "small"), 0);
    ASSERT_EQ(app->append(app, 2, "below the level"), 0);
    EXPECT_FALSE(server->wait_requests(1, 300ms));
    ASSERT_EQ(app->append(app, 4, std::string(1100, 'L').c_str()), 0);
    ASSERT_TRUE(server->wait_requests(2, 5s));
    // The 1100-byte line releases both held lines as two POSTs, newest first.
    EXPECT_EQ(bodies(), (std::vector<std::string>{std::string(1100, 'L') + "\n", "small\n"}));
}

TEST_F(AppenderTest, UnreachableServerDropsAndStops) {
    start(Mode::Answer);
    // Nothing listens once the server is stopped; the line is dropped and destroy returns within 1
    // s.
    server->stop();
    ASSERT_EQ(app->append(app, 7, "nowhere"), 0);
    std::this_thread::sleep_for(300ms);
    auto begin = Clock::now();
    ASSERT_EQ(app->destroy(app), 0);
    app = nullptr;
    EXPECT_LT(Clock::now() - begin, 1s);
}

}  // namespace
