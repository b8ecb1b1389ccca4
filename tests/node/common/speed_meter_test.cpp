#include <gtest/gtest.h>

#include "common/speed_counter.h"
#include "common/speed_limiter.h"
#include "platform/vx_time.h"

namespace {

uint64_t g_now_ms;

int fake_clock(uint64_t *ms) {
    *ms = g_now_ms;
    return 0;
}

// Slot-aligned starting points: early on, and 2 slots before the 32-bit
// tick count wraps so that every scenario crosses 2^32 ms.
const uint64_t kBases[] = {500000, (((uint64_t{1} << 32) / 500) - 2) * 500};

class SpeedMeterTest : public ::testing::TestWithParam<uint64_t> {
  protected:
    void SetUp() override {
        g_now_ms = GetParam();
        vx_time_set_ms_source(fake_clock);
    }
    void TearDown() override { vx_time_set_ms_source(nullptr); }
    void at(uint64_t offset_ms) { g_now_ms = GetParam() + offset_ms; }
    uint32_t speed(speed_counter *c) {
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(speed_counter_get_speed(c, &out), 0);
        return out;
    }
};

TEST_P(SpeedMeterTest, ReadingFallsAsWindowWidensThenEmpties) {
    speed_counter c;
    speed_counter_init(&c);
    at(100);
    speed_counter_add(&c, 3000);
    at(499);
    EXPECT_EQ(speed(&c), 6000u);  // one 500 ms slot
    const uint32_t widening[] = {3000, 2000, 1500, 1200, 1000};
    for (int k = 1; k <= 5; k++) {
        at(k * 500 + 250);
        EXPECT_EQ(speed(&c), widening[k - 1]) << k + 1 << " slots";
    }
    at(6 * 500);  // the first slot leaves the 3 s window
    EXPECT_EQ(speed(&c), 0u);
}

TEST_P(SpeedMeterTest, IdleMoreThanThreeSecondsReadsZero) {
    speed_counter c;
    speed_counter_init(&c);
    speed_counter_add(&c, 3000);
    at(3001);
    EXPECT_EQ(speed(&c), 0u);
    // A long gap, then new traffic counts alone.
    at(3600000);
    speed_counter_add(&c, 1500);
    EXPECT_EQ(speed(&c), 500u);  // 1500 over the full 6-slot window
}

TEST_P(SpeedMeterTest, SkippedSlotsAreCleared) {
    speed_counter c;
    speed_counter_init(&c);
    speed_counter_add(&c, 1000);  // slot 0
    at(500);
    speed_counter_add(&c, 2000);  // slot 1
    at(1500);
    speed_counter_add(&c, 500);   // slot 3
    EXPECT_EQ(speed(&c), 1750u);  // 3500 over 4 slots
    // Slot 6 shares slot 0's bucket: its 1000 must be gone.
    at(3000);
    EXPECT_EQ(speed(&c), 833u);  // 2500 over slots 1..6
}

TEST_P(SpeedMeterTest, EmptyWindowWritesNothing) {
    speed_counter c;
    speed_counter_init(&c);
    speed_counter_add(&c, 100);
    g_now_ms -= 500;  // the clock one slot behind the window's start
    uint32_t out = 777;
    EXPECT_EQ(speed_counter_get_speed(&c, &out), 0);
    EXPECT_EQ(out, 777u);
}

TEST_P(SpeedMeterTest, HugeSlotSaturates) {
    speed_counter c;
    speed_counter_init(&c);
    speed_counter_add(&c, 0xFFFFFFFFu);
    EXPECT_EQ(speed(&c), 0xFFFFFFFFu);
}

// The limiter keys its slots by the 32-bit tick, so the second base also
// tests stamps compared across its wrap.
TEST_P(SpeedMeterTest, LimiterForgetsAfterOneSecond) {
    speed_limiter l = {};
    l.limit = 1000;
    speed_limiter_add(&l, 600);
    at(200);
    EXPECT_EQ(speed_limiter_remaining(&l), 400u);
    at(1300);
    EXPECT_EQ(speed_limiter_remaining(&l), 1000u);
}

TEST_P(SpeedMeterTest, LimiterSumsTheLastSecond) {
    speed_limiter l = {};
    l.limit = 1000;
    for (int k = 0; k < 10; k++) {
        at(k * 100 + 50);
        speed_limiter_add(&l, 100);
    }
    EXPECT_EQ(speed_limiter_remaining(&l), 0u);
    at(1051);  // the first slot is now older than a second
    EXPECT_EQ(speed_limiter_remaining(&l), 100u);
    // A stale slot restarts when written again.
    speed_limiter_add(&l, 30);
    EXPECT_EQ(speed_limiter_remaining(&l), 70u);
    at(1100);
    speed_limiter_add(&l, 5000);  // past the limit: 0, not a wrapped count
    EXPECT_EQ(speed_limiter_remaining(&l), 0u);
}

// A sender on a steady 100 ms tick that spends the whole allowance each
// time gets the limit every second: a slot stops counting exactly one
// second after its period began.
TEST_P(SpeedMeterTest, LimiterSteadyTickGetsTheWholeLimit) {
    for (uint32_t limit : {1000u, 100u * 1024, 10u * 1024 * 1024}) {
        speed_limiter l = {};
        l.limit = limit;
        uint64_t sent = 0;
        for (int tick = 0; tick < 100; tick++) {
            at((uint64_t)tick * 100 + 7);
            uint32_t allow = speed_limiter_remaining(&l);
            speed_limiter_add(&l, allow);
            sent += allow;
        }
        uint64_t want = 10ull * limit;
        EXPECT_GE(sent, want - want * 3 / 100) << limit;
        EXPECT_LE(sent, want + want * 3 / 100) << limit;
    }
}

// Bytes counted in a slot's next round are kept for their own second, not
// dropped when the round before it expires.
TEST_P(SpeedMeterTest, LimiterReusedSlotKeepsNewBytes) {
    speed_limiter l = {};
    l.limit = 1000;
    at(950);
    speed_limiter_add(&l, 100);
    at(1905);  // the same slot, one round later
    speed_limiter_add(&l, 300);
    EXPECT_EQ(speed_limiter_remaining(&l), 700u);
    at(1960);
    EXPECT_EQ(speed_limiter_remaining(&l), 700u);
}

TEST_P(SpeedMeterTest, LimiterWithoutLimit) {
    speed_limiter l = {};
    l.limit = SPEED_LIMITER_NO_LIMIT;
    EXPECT_EQ(speed_limiter_remaining(&l), 0xFFFFFFFFu);
    speed_limiter_add(&l, 600);
    EXPECT_EQ(speed_limiter_remaining(&l), 0xFFFFFFFFu - 600);
}

INSTANTIATE_TEST_SUITE_P(Clock, SpeedMeterTest, ::testing::ValuesIn(kBases));

}  // namespace
