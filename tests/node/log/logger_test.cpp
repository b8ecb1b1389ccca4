/*
 * Tests the logger's line formatting, its per-id level filter and its config loading. SetUp pins
 * the time zone to UTC and the wall clock to a fixed instant, so every line starts with the same
 * timestamp. It also sets every log id to level 0. TearDown uninitialises the logger and restores
 * the real clock. Level 0 leaves an id disabled, and report sets level 7.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "../env/temp_dir.h"
#include "../../support/test_sys.h"
#include "platform/vx_time.h"

namespace {

int fixed_wall_clock(int64_t *ms) {
    // 2024-01-02 03:04:05.678 UTC
    *ms = 1704164645678ll;
    return 0;
}

// Builds the va_list for logger_format_line and checks that the reported length equals the
// NUL-terminated length of the buffer.
std::string format(int level, int line, const char *func, int log_id, const char *fmt, ...) {
    char buf[LOGGER_LINE_SIZE];
    uint32_t len = 0;
    va_list args;
    va_start(args, fmt);
    EXPECT_EQ(logger_format_line(buf, &len, level, line, func, log_id, fmt, args), 0);
    va_end(args);
    EXPECT_EQ(len, strlen(buf));
    return std::string(buf, len);
}

class LoggerTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        zeph_test::use_utc();
        vx_time_set_wall_clock(fixed_wall_clock);
        logger_apply_logid_list("all", 0);
    }
    void TearDown() override {
        logger_uninit();
        vx_time_set_wall_clock(nullptr);
        TempDirTest::TearDown();
    }
    // 99 is a marker that shows if logger_get_level left the level unset.
    static uint8_t level(int id) {
        uint8_t l = 99;
        EXPECT_EQ(logger_get_level(id, &l), 0);
        return l;
    }
};

TEST_F(LoggerTest, LineLayout) {
    std::string tid = std::to_string(zeph_test::os_thread_id());
    // Layout: timestamp with a colon before the milliseconds, thread id, level tag, the id's
    // module name, function and line, then the message; 7 tags RPT, 2 tags DBG, 9 has a blank tag,
    // and id 300 gets UNKNOWN.
    EXPECT_EQ(format(7, 12, "f", 1, "msg %d", 5),
              "2024-01-02 03:04:05:678 [" + tid + "] RPT [mempool] [f:12] msg 5");
    EXPECT_EQ(format(2, 1, "g", 300, "x"),
              "2024-01-02 03:04:05:678 [" + tid + "] DBG [UNKNOWN] [g:1] x");
    EXPECT_EQ(format(9, 1, "g", 153, "x"),
              "2024-01-02 03:04:05:678 [" + tid + "]     [client_loader] [g:1] x");
    // A 5000-character message is cut to LOGGER_LINE_SIZE - 1 characters; the timestamp stays in
    // front and the cut falls inside the message.
    std::string long_line = format(5, 1, "h", 20, "%s", std::string(5000, 'z').c_str());
    ASSERT_EQ(long_line.size(), (size_t)LOGGER_LINE_SIZE - 1);
    EXPECT_EQ(long_line.substr(0, 23), "2024-01-02 03:04:05:678");
    EXPECT_EQ(long_line.back(), 'z');
}

TEST_F(LoggerTest, FilterKeysApplyInOrder) {
    // Keys apply in file order, later ones overwriting earlier ones. Key names ignore case,
    // numbers may carry leading zeros and be separated by commas, spaces or both, and 300 is
    // skipped.
    write_file(path("log.config"),
               "[logid_filter]\nreport=all\noff=1\ntrace=0061, 300 ,7\n"
               "error=2 12345678901 3\nDEBUG=ALL\n");
    ASSERT_EQ(logger_load_logid_filter(path("log.config").c_str()), 0);
    struct Case {
        int id;
        uint8_t level;
    } cases[] = {
        {0, 2},   // DEBUG=ALL comes after report and error
        {1, 0},   // off is last
        {61, 1},  // "0061", and trace comes after DEBUG
        {7, 1},  {2, 2}, {3, 2}, {255, 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(level(c.id), c.level) << c.id;
    }
    EXPECT_TRUE(logger_logid_enabled(0));
    EXPECT_FALSE(logger_logid_enabled(1));
    // Ids outside 0 to 255 are never enabled.
    EXPECT_FALSE(logger_logid_enabled(256));
    EXPECT_FALSE(logger_logid_enabled(-1));
}

TEST_F(LoggerTest, FilterValues) {
    struct Case {
        const char *text;
        int id;
        bool on;
    } cases[] = {
        {"0061", 61, true},
        {"300", 44, false},  // 300 is out of range and touches nothing
        {"1 2 99999999999 5", 2, true},
        {"1 2 99999999999 5", 5, false},  // an over-long number ends the value
        {"AlLx", 200, true},
        {"", 0, false},
        {"a9b", 9, true},
    };
    for (const Case &c : cases) {
        // Each case starts with every id disabled and applies its value at level 7.
        logger_apply_logid_list("all", 0);
        ASSERT_EQ(logger_apply_logid_list(c.text, 7), 0);
        EXPECT_EQ(logger_logid_enabled(c.id), c.on) << c.text << " " << c.id;
    }
    // A missing filter file returns -1.
    EXPECT_EQ(logger_load_logid_filter(path("missing").c_str()), -1);
}

TEST_F(LoggerTest, LoadConfigRewritesItsKeys) {
    write_file(path("log.config"),
               "[main]\nappender_count=1\nappender0=file_appender\n\n"
               "[http_appender]\nhttp_port=8080\nflush_size=12\n");
    // Loading rewrites the file. The appender count grows to add http_appender, and http_port and
    // flush_size are forced to 80 and 0. Missing keys are appended while existing ones keep their
    // place, and a logid_filter section with report=all sets every id to 7.
    ASSERT_EQ(logger_load_config(path("log.config").c_str()), 0);
    EXPECT_EQ(read_file(path("log.config")),
              "\n[main]\nappender_count=2\nappender0=file_appender\nappender1=http_appender\n"
              "\n[http_appender]\nhttp_port=80\nflush_size=0\n"
              "creator=logger_appender_http_create\nhttp_server=127.0.0.1\nhttp_path=/\n"
              "log_level=report\n"
              "\n[logid_filter]\nreport=all\n");
    EXPECT_EQ(level(0), 7);
    EXPECT_EQ(level(255), 7);
}

TEST_F(LoggerTest, LoadConfigOnAMissingFileAndAbsurdCount) {
    // A missing file is created with http_appender as its only appender.
    ASSERT_EQ(logger_load_config(path("log.config").c_str()), 0);
    std::string fresh = read_file(path("log.config"));
    EXPECT_NE(fresh.find("[main]\nappender0=http_appender\nappender_count=1\n"), std::string::npos)
        << fresh;
    write_file(path("big.config"), "[main]\nappender_count=5000\n");
    // An appender_count of 5000 is cut to 10, and http_appender goes into the last slot,
    // appender9.
    ASSERT_EQ(logger_load_config(path("big.config").c_str()), 0);
    std::string big = read_file(path("big.config"));
    EXPECT_NE(big.find("appender_count=10\nappender9=http_appender\n"), std::string::npos) << big;
}

}  // namespace
