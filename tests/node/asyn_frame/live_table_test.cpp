// The live-message table against an ordered map, through growth, erases in
// the middle of probe runs and ids that wrap.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "asyn_frame/asyn_msg.h"
#include "asyn_frame/live_table.h"

namespace {

// erase_pct is the chance, per insert, of then erasing one random live entry.
struct Case {
    const char *name;
    uint32_t first_id;
    uint32_t inserts;
    int erase_pct;  // of the live entries after each insert
};

class LiveTable : public ::testing::TestWithParam<Case> {};

TEST_P(LiveTable, AgreesWithAMap) {
    const Case &c = GetParam();
    live_table t;
    live_table_init(&t);
    std::vector<asyn_msg> msgs(c.inserts);
    std::map<uint32_t, asyn_msg *> ref;
    // Seeded by the insert count so every case repeats the same run.
    std::mt19937 rng(c.inserts);
    uint32_t id = c.first_id;
    for (uint32_t i = 0; i < c.inserts; i++) {
        // Ids wrap from UINT32_MAX to 1, skipping 0. wrapping_ids starts 1500 below the top, so
        // its 1501st insert gets id 1.
        id = id == UINT32_MAX ? 1 : id + 1;
        msgs[i].msg_id = id;
        ASSERT_EQ(0, live_table_insert(&t, &msgs[i]));
        ref[id] = &msgs[i];
        if ((int)(rng() % 100) < c.erase_pct) {
            auto it = ref.begin();
            // Picks a uniformly chosen live id to erase.
            std::advance(it, rng() % ref.size());
            ASSERT_EQ(0, live_table_erase(&t, it->first));
            ref.erase(it);
        }
    }
    ASSERT_EQ(ref.size(), t.count);
    for (const auto &kv : ref) {
        ASSERT_EQ(kv.second, live_table_find(&t, kv.first)) << kv.first;
    }
    // 0 is never inserted, so find misses and erase fails.
    EXPECT_EQ(nullptr, live_table_find(&t, 0));
    EXPECT_NE(0, live_table_erase(&t, 0));
    // Every erased id is gone, and erasing it again is refused.
    for (const asyn_msg &m : msgs) {
        if (ref.count(m.msg_id) == 0) {
            ASSERT_EQ(nullptr, live_table_find(&t, m.msg_id));
            ASSERT_NE(0, live_table_erase(&t, m.msg_id));
        }
    }
    asyn_msg **slots = nullptr;
    uint32_t n = 0;
    // Detach hands over an array of n slots and empties the table; exactly the live entries are
    // non-null. The caller frees the array with vx_free, and the table itself is still freed
    // afterwards.
    ASSERT_EQ(0, live_table_detach(&t, &slots, &n));
    size_t seen = 0;
    for (uint32_t i = 0; i < n; i++) {
        seen += slots[i] != nullptr;
    }
    EXPECT_EQ(ref.size(), seen);
    EXPECT_EQ(0u, t.count);
    EXPECT_EQ(nullptr, live_table_find(&t, msgs.back().msg_id));
    vx_free(slots);
    live_table_free(&t);
}

const Case kCases[] = {
    {"grow_only", 0, 5000, 0},
    {"churn", 0, 20000, 60},
    {"near_empty", 100, 3000, 95},
    {"wrapping_ids", UINT32_MAX - 1500, 4000, 40},
};

INSTANTIATE_TEST_SUITE_P(Frame, LiveTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
