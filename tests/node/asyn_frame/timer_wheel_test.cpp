/*
 * Tests the timer wheel on its own with a fake millisecond clock and a hook that captures log
 * lines. Messages are filed with add_to_timer and the clock is set; then refresh_timer followed by
 * collect_expired_timers yields the messages due, in filing order within a bucket. Removal is
 * tested both per message and by searching a slot with a comparator. Other tests cover a clock
 * that goes back, a 32-bit tick count that wraps, messages with no time-out, and bucket cleanup.
 * Each test starts with init_timer at a chosen clock reading, and TearDown uninitialises the
 * wheel.
 */
#include "asyn_frame/timer_wheel.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/vx_log_hook.h"
#include "platform/vx_time.h"

namespace {

uint64_t g_clock_ms;
std::vector<std::string> g_lines;

// Clock source for the wheel; returns g_clock_ms, which the tests set.
int fake_clock(uint64_t *ms) {
    *ms = g_clock_ms;
    return 0;
}

// Formats each log call as "level func id text" so a test can compare the whole line.
void record_line(int level, int, const char *func, int log_id, const char *fmt, va_list args) {
    char text[256];
    vsnprintf(text, sizeof text, fmt, args);
    g_lines.push_back(std::to_string(level) + " " + func + " " + std::to_string(log_id) + " " +
                      text);
}

class WheelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_clock_ms = 0;
        g_lines.clear();
        vx_time_set_ms_source(fake_clock);
        vx_log_hook_set(record_line);
    }
    void TearDown() override {
        uninit_timer();
        uninit_timer();  // idempotent
        vx_log_hook_set(nullptr);
        vx_time_set_ms_source(nullptr);
    }

    // Sets the clock before init so the wheel starts counting from ms.
    void start_at(uint64_t ms) {
        g_clock_ms = ms;
        ASSERT_EQ(init_timer(), 0);
    }

    // Files one zeroed message per time-out.
    void file(const std::vector<uint32_t> &timeouts) {
        msgs = std::vector<asyn_msg>(timeouts.size());
        for (size_t i = 0; i < timeouts.size(); i++) {
            msgs[i].msg_id = (uint32_t)i + 1;
            // -5 is a marker: add_to_timer must overwrite it with the same slot it stores in the
            // message.
            int32_t slot = -5;
            ASSERT_EQ(add_to_timer(timeouts[i], &msgs[i], &slot), 0);
            EXPECT_EQ(slot, msgs[i].timer_slot);
        }
    }

    // Moves the clock to ms and collects; the ids fired, in order.
    std::vector<uint32_t> collect_at(uint64_t ms) {
        g_clock_ms = ms;
        // refresh_timer reads the clock and counts ticks; collect_expired_timers then moves what
        // those ticks expired onto out.
        refresh_timer();
        list out;
        list_init(&out);
        collect_expired_timers(&out);
        std::vector<uint32_t> ids;
        void *item = nullptr;
        while (list_pop_front(&out, &item) == 0 && item != nullptr) {
            asyn_msg *msg = (asyn_msg *)item;
            // Each collected message is already off the wheel.
            EXPECT_EQ(msg->timer_slot, TIMER_SLOT_NONE);
            ids.push_back(msg->msg_id);
        }
        return ids;
    }

    std::vector<asyn_msg> msgs;
};

struct FiringCase {
    const char *name;
    uint64_t start_ms;
    std::vector<uint32_t> timeouts;
    std::vector<uint64_t> collect_ms;  // clock readings, one collection each
    std::vector<int> fires_at;         // per message: index into collect_ms, -1 never
};

// Readings every 10 ms from from to to, inclusive. For example, 10 to 1100 gives 110 readings, and
// index 104 is 1050.
std::vector<uint64_t> every_tick(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t ms = from; ms <= to; ms += 10) {
        v.push_back(ms);
    }
    return v;
}

TEST_F(WheelTest, MessagesFireOnTheirTick) {
    // Ticks fall on multiples of 10 ms of the clock. Started at 7, a 5 ms time-out ends at 12 and
    // fires at reading 10, index 1 of {9, 10, 20}. Started at 0, 0xFFFFFFFE ms ends at 4294967294
    // and fires at reading 4294967290, not at 4294967280.
    const std::vector<FiringCase> cases = {
        {"5 ms at last mod 10 = 7 is one tick ahead", 7, {5}, {9, 10, 20}, {1}},
        {"0 ms fires at the next collection", 0, {0}, {0, 10}, {0}},
        {"1050 ms one tick at a time fires at tick 105", 0, {1050}, every_tick(10, 1100), {104}},
        {"1050 ms in one 105-tick step", 0, {1050}, {1050}, {0}},
        {"1050 ms one tick short, then the tick", 0, {1050}, {1040, 1050}, {1}},
        {"1000 ms in one 100-tick step", 0, {1000}, {1000}, {0}},
        {"3000 ms in one step of 2 laps, then a tick", 0, {3000}, {2990, 3000}, {1}},
        {"a collection short of a time-out keeps it", 0, {2500}, {2490, 2500}, {1}},
        {"near the largest time-out nothing fires early",
         0,
         {0xFFFFFFFEu},
         {10, 1000000, 4294967280u, 4294967290u},
         {3}},
        {"near the largest time-out with last mod 10 = 7",
         7,
         {0xFFFFFFFEu},
         {10, 1000000, 4294967280u},
         {-1}},
    };
    // Each case starts a fresh wheel and uninitialises it at the end, so cases share no state.
    for (const FiringCase &c : cases) {
        SCOPED_TRACE(c.name);
        start_at(c.start_ms);
        file(c.timeouts);
        std::vector<int> fired(c.timeouts.size(), -1);
        for (size_t step = 0; step < c.collect_ms.size(); step++) {
            for (uint32_t id : collect_at(c.collect_ms[step])) {
                // Ids are 1-based positions in timeouts.
                EXPECT_EQ(fired[id - 1], -1) << "fired twice";
                fired[id - 1] = (int)step;
            }
        }
        EXPECT_EQ(fired, c.fires_at);
        uninit_timer();
    }
}

// 1230, 1230, 1231 and 1230 ms land on one tick and in one bucket. None fires at 1220; all four
// fire at 1230, in the order filed.
TEST_F(WheelTest, EqualSlotAndTurnsShareOneBucketInFilingOrder) {
    start_at(0);
    file({1230, 1230, 1231, 1230});
    EXPECT_EQ(msgs[0].bucket, msgs[1].bucket);
    EXPECT_EQ(msgs[0].bucket, msgs[2].bucket);  // 1231 ms is the same tick
    EXPECT_EQ(msgs[0].bucket, msgs[3].bucket);
    EXPECT_TRUE(collect_at(1220).empty());
    EXPECT_EQ(collect_at(1230), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(WheelTest, RemovingTheOnlyMessageOfAMiddleBucketKeepsTheNextOnTime) {
    start_at(0);
    file({500, 1500, 2500});  // one slot, turns 0, 1, 2
    ASSERT_EQ(msgs[0].timer_slot, msgs[2].timer_slot);
    // Emptying the middle turn's bucket must not move the third message: it still fires at 2500,
    // not at 2490.
    ASSERT_EQ(timer_remove_msg(&msgs[1]), 0);
    EXPECT_EQ(msgs[1].timer_slot, TIMER_SLOT_NONE);
    EXPECT_EQ(collect_at(500), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(collect_at(2490).empty());
    EXPECT_EQ(collect_at(2500), (std::vector<uint32_t>{3}));
}

// The clock goes back from 5000 to 4000. That gives one level-7 log and no ticks, and the base
// moves to 4000, so the 100 ms message then fires at 4100.
TEST_F(WheelTest, ClockGoingBackLogsAndAddsNoTicks) {
    start_at(5000);
    file({100});
    g_clock_ms = 4000;
    refresh_timer();
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0],
              "7 refresh_timer 22 g_cur_timespot = 4000, last_spot = 5000, timer overflow");
    EXPECT_EQ(g_timer_wheel.pending_ticks, 0u);
    EXPECT_EQ(g_timer_wheel.last_tick, 4000u);
    EXPECT_TRUE(collect_at(4090).empty());
    EXPECT_EQ(collect_at(4100), (std::vector<uint32_t>{1}));
}

// Started 16 ms before 2^32, a 30 ms message is due at 2^32 + 14. The refresh at 2^32 + 5 crosses
// the wrap, so it logs and counts nothing. The next refresh, at 2^32 + 40, collects the message.
TEST_F(WheelTest, TickCountWrapLosesOnlyThatRefresh) {
    start_at(0xFFFFFFF0ull);  // 16 ms before the 32-bit tick count wraps
    file({30});
    EXPECT_TRUE(collect_at(0x100000000ull + 5).empty());  // wrapped: log only
    EXPECT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(collect_at(0x100000000ull + 40), (std::vector<uint32_t>{1}));
}

// Comparator for remove_from_timer; 0 means a match.
int match_id(const void *key, const asyn_msg *msg) {
    return msg->msg_id == *(const uint32_t *)key ? 0 : 1;
}

struct RemoveCase {
    const char *name;
    uint32_t id;
    int slot_of;  // index of the message whose slot is searched; -1: use slot below
    int32_t slot;
    int rc;
    bool found;
};

// Messages 1 and 2 have time-outs and message 3 has none. A miss in one slot of the wheel returns
// 0 with out set to null. A miss with TIMER_SEARCH_ALL or TIMER_SEARCH_NO_TIMEOUT, or a slot
// outside the wheel, returns ASYN_ERR_TIMER_MISS. TIMER_SEARCH_ALL also reaches message 3 on the
// no-time-out list.
TEST_F(WheelTest, RemoveFromTimerSearches) {
    const std::vector<RemoveCase> cases = {
        {"own slot", 1, 0, 0, 0, true},
        {"another slot misses quietly", 1, 1, 0, 0, false},
        {"every slot", 2, -1, TIMER_SEARCH_ALL, 0, true},
        {"no-time-out list", 3, -1, TIMER_SEARCH_NO_TIMEOUT, 0, true},
        {"every slot then the no-time-out list", 3, -1, TIMER_SEARCH_ALL, 0, true},
        {"miss on the no-time-out list", 1, -1, TIMER_SEARCH_NO_TIMEOUT, ASYN_ERR_TIMER_MISS,
         false},
        {"miss everywhere", 9, -1, TIMER_SEARCH_ALL, ASYN_ERR_TIMER_MISS, false},
        {"slot 100", 1, -1, 100, ASYN_ERR_TIMER_MISS, false},
        {"slot -3", 1, -1, -3, ASYN_ERR_TIMER_MISS, false},
    };
    for (const RemoveCase &c : cases) {
        SCOPED_TRACE(c.name);
        start_at(0);
        file({120, 340, ASYN_NO_TIMEOUT});
        int32_t slot = c.slot_of >= 0 ? msgs[c.slot_of].timer_slot : c.slot;
        // Preset to a message, so a miss must reset it to null.
        asyn_msg *out = &msgs[0];
        EXPECT_EQ(remove_from_timer(&out, slot, match_id, &c.id), c.rc);
        if (c.found) {
            ASSERT_EQ(out, &msgs[c.id - 1]);
            EXPECT_EQ(out->timer_slot, TIMER_SLOT_NONE);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        uninit_timer();
    }
}

// A message with no time-out goes to TIMER_SLOT_NO_TIMEOUT and is not collected even at 100000 ms.
// It can be removed once; a second remove misses.
TEST_F(WheelTest, NoTimeoutMessagesNeverFire) {
    start_at(0);
    file({ASYN_NO_TIMEOUT, 10});
    EXPECT_EQ(msgs[0].timer_slot, TIMER_SLOT_NO_TIMEOUT);
    EXPECT_EQ(collect_at(100000), (std::vector<uint32_t>{2}));
    EXPECT_EQ(timer_remove_msg(&msgs[0]), 0);
    EXPECT_EQ(timer_remove_msg(&msgs[0]), ASYN_ERR_TIMER_MISS);
}

TEST_F(WheelTest, UninitFreesBucketsThenThePoolOnce) {
    start_at(0);
    file({10, 2000, 5000, ASYN_NO_TIMEOUT});
    // The three timed messages each take a bucket; the one with no time-out takes none.
    EXPECT_EQ(shared_pool_live_count(&timer_bucket_pool), 3u);
    EXPECT_EQ(uninit_timer(), 0);  // the leak check sees any bucket or node left
    EXPECT_EQ(timer_pool_destroy(), 0);
}

}  // namespace
