// Byte streams through the in-process link: bulk transfers under loss,
// reordering and duplication across the sequence wrap, gaps and fast
// retransmit, and the receive window.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "udt_link.h"

using namespace udt_test;

namespace {

// Both directions of one established connection move `bytes`.
struct bulk {
    sim s;
    stream_app app[2];

    bulk(uint32_t seed, uint64_t bytes) : s(seed) {
        // Sequences start just below the wrap: one crosses 2^32 after 64 KiB,
        // the other inside its first packet.
        udt_set_counters(&s.p[0].mod, 100, 0xFFFF0000u);
        udt_set_counters(&s.p[1].mod, 200, 0xFFFFFFFFu - 700);
        for (int i = 0; i < 2; i++) {
            app[i].total = app[i].expect_in = bytes;
            s.p[i].record = false;
        }
        attach_apps(s, app);
    }
    bool done() const { return app[0].done() && app[1].done(); }
};

struct schedule_case {
    const char *name;
    bool loses_data;
    void (*apply)(link_dir &d, int direction);
};

const schedule_case kSchedules[] = {
    {"clean", false, [](link_dir &, int) {}},
    {"loss5", true, [](link_dir &d, int) { d.loss_pct = 5; }},
    {"reorder8", false, [](link_dir &d, int) { d.reorder = 8; }},
    {"dup5", false, [](link_dir &d, int) { d.dup_pct = 5; }},
    {"loss_reorder_dup", true,
     [](link_dir &d, int) {
         d.loss_pct = 5;
         d.reorder = 8;
         d.dup_pct = 5;
     }},
    {"burst20", true,
     [](link_dir &d, int) {
         d.drop = [](const udt_wire &, uint32_t i) { return i >= 3000 && i < 3020; };
     }},
    {"ack_loss30", false, [](link_dir &d, int) { d.ack_loss_pct = 30; }},
};

class BulkTransfer : public ::testing::TestWithParam<std::tuple<size_t, uint32_t>> {};

TEST_P(BulkTransfer, BothWaysByteExactWithinBoundedTime) {
    const schedule_case &sc = kSchedules[std::get<0>(GetParam())];
    const uint64_t kBytes = 8ull << 20;
    bulk t(std::get<1>(GetParam()), kBytes);
    for (int i = 0; i < 2; i++) {
        sc.apply(t.s.dir[i], i);
    }
    t.s.connect(0);
    ASSERT_TRUE(t.s.run([&] { return t.done() || t.app[0].failed || t.app[1].failed; }, 120000))
        << "sent " << t.app[0].sent << "/" << t.app[1].sent << " received " << t.app[0].received
        << "/" << t.app[1].received;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(t.app[i].failed, 0);
        EXPECT_FALSE(t.app[i].corrupt);
        EXPECT_EQ(t.app[i].received, kBytes);
        // A schedule that loses data must have made the peer recover it.
        const udt_stats &st = t.s.p[i].mod.stats;
        if (sc.loses_data) {
            EXPECT_GT(st.retransmits + st.fast_retransmits, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, BulkTransfer,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kSchedules)),
                                            ::testing::Range<uint32_t>(1, 6)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, uint32_t>> &info) {
                             return std::string(kSchedules[std::get<0>(info.param)].name) +
                                    "_seed" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
