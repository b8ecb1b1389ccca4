/*
 * Tests the vx_time functions by swapping their millisecond source and wall clock for fakes that
 * return globals each test sets, then checking how each function derives its result. SetUp
 * installs the fakes and sets UTC, and TearDown passes nullptr to restore the system sources. The
 * last test clears the fakes itself and compares the results with the system clocks read through
 * clock_test.
 */
#include "platform/vx_time.h"

#include <gtest/gtest.h>

#include "clock_test_os.h"

namespace {

using clock_test::set_tz;

// Globals, because the fakes are plain function pointers with no context argument.
uint64_t g_mono_ms;
int64_t g_wall_ms;
int g_wall_rc;

int fake_mono(uint64_t *ms) {
    *ms = g_mono_ms;
    return 0;
}

int fake_wall(int64_t *ms) {
    *ms = g_wall_ms;
    // A nonzero g_wall_rc lets a test make the wall clock fail.
    return g_wall_rc;
}

class ClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // UTC keeps vx_time_to_str's local time predictable; TimeToStrIsLocalTime changes the zone
        // for each case.
        set_tz("UTC");
        g_wall_rc = 0;
        vx_time_set_ms_source(fake_mono);
        vx_time_set_wall_clock(fake_wall);
    }
    void TearDown() override {
        vx_time_set_ms_source(nullptr);
        vx_time_set_wall_clock(nullptr);
    }
};

TEST_F(ClockTest, TickCountIsLowHalfOfMillisecondSource) {
    // 0xFFFFFFFF is the largest tick; 0x100000005 must wrap to a tick of 5 while vx_time_ms64
    // keeps all 64 bits.
    const uint64_t readings[] = {0, 49, 0xFFFFFFFFull, 0x100000005ull, 0x7654321012345678ull};
    for (uint64_t ms : readings) {
        g_mono_ms = ms;
        // Preset to 1 so a reading of 0 proves the output was written.
        uint32_t tick = 1;
        uint64_t full = 1;
        EXPECT_EQ(vx_time_ms(&tick), 0);
        EXPECT_EQ(vx_time_ms64(&full), 0);
        EXPECT_EQ(tick, static_cast<uint32_t>(ms)) << ms;
        EXPECT_EQ(full, ms);
    }
}

// Worked cases: 2^32*1000+7999 ms is 2^32+7 s and 999 ms, so the seconds keep their low 32 bits
// (7) and the microseconds are 999000; -1500 ms floors to -2 s (0xFFFFFFFE) plus 500 ms, giving
// 500000 µs.
TEST_F(ClockTest, CalendarSecondsAndMicroseconds) {
    struct Case {
        int64_t wall_ms;
        uint32_t sec;
        uint32_t usec;
    } cases[] = {
        {0, 0, 0},
        {1700000000123, 1700000000u, 123000},
        {(int64_t{1} << 32) * 1000 + 7999, 7, 999000},  // low 32 bits of the seconds
        {-1500, 0xFFFFFFFEu, 500000},                   // rounds down before 1970
    };
    for (const auto &c : cases) {
        g_wall_ms = c.wall_ms;
        uint32_t sec = 0;
        uint32_t tv[2] = {1, 1};
        ASSERT_EQ(vx_time(&sec), 0);
        ASSERT_EQ(vx_gettimeofday(tv), 0);
        EXPECT_EQ(sec, c.sec) << c.wall_ms;
        EXPECT_EQ(tv[0], c.sec) << c.wall_ms;
        EXPECT_EQ(tv[1], c.usec) << c.wall_ms;
    }
}

TEST_F(ClockTest, FailingWallClockGivesMinusOne) {
    g_wall_rc = -1;
    uint32_t sec = 42;
    uint32_t tv[2] = {42, 42};
    EXPECT_EQ(vx_time(&sec), -1);
    EXPECT_EQ(vx_gettimeofday(tv), -1);
    // A failing clock leaves both outputs untouched.
    EXPECT_EQ(sec, 42u);
    EXPECT_EQ(tv[0], 42u);
}

TEST_F(ClockTest, TimeToStrIsLocalTime) {
    struct Case {
        const char *tz;
        uint32_t seconds;
        const char *want;
    } cases[] = {
        {"UTC", 0, "1970-01-01 00:00:00"},
        {"UTC", 1700000000u, "2023-11-14 22:13:20"},
        {"UTC", 0xFFFFFFFFu, "2106-02-07 06:28:15"},
        {"ZZZ-2", 1700000000u, "2023-11-15 00:13:20"},  // two hours east
        {"ZZZ+5", 0, "1969-12-31 19:00:00"},
    };
    for (const auto &c : cases) {
        set_tz(c.tz);
        char buf[VX_TIME_STR_SIZE];
        ASSERT_EQ(vx_time_to_str(buf, c.seconds), 0);
        EXPECT_STREQ(buf, c.want) << c.tz << " " << c.seconds;
    }
}

// With the seams cleared the system clocks answer.
TEST_F(ClockTest, DefaultsReadTheSystemClocks) {
    vx_time_set_ms_source(nullptr);
    vx_time_set_wall_clock(nullptr);

    uint64_t expect_ms = clock_test::system_tick_ms();
    uint64_t first = 0;
    uint64_t second = 0;
    vx_time_ms64(&first);
    vx_time_ms64(&second);
    EXPECT_LE(first, second);
    // Unsigned subtraction: a first reading below expect_ms wraps to a huge value and fails, so
    // this requires first to lie in [expect_ms, expect_ms + 1000).
    EXPECT_LT(first - expect_ms, 1000u);

    uint32_t sec = 0;
    uint32_t tv[2] = {};
    ASSERT_EQ(vx_time(&sec), 0);
    ASSERT_EQ(vx_gettimeofday(tv), 0);
    // The same clock the default reads: time() reads a coarser copy that can
    // still show the last second just after the node's clock passed it.
    uint32_t now = clock_test::system_wall_seconds();
    // Unsigned again, so sec must lie between now - 2 and now; a node reading ahead of now wraps
    // and fails.
    EXPECT_LE(now - sec, 2u);
    EXPECT_LE(now - tv[0], 2u);
    EXPECT_LT(tv[1], 1000000u);
    // The wall clock delivers milliseconds, so the microseconds are always whole thousands.
    EXPECT_EQ(tv[1] % 1000, 0u);
}

}  // namespace
