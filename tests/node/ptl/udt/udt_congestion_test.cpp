// Retransmission timer and congestion window arithmetic, and the backoff
// reset seen through a real connection.
#include <gtest/gtest.h>

#include <vector>

#include "udt_link.h"

using namespace udt_test;

namespace {

// Checks the round-trip estimator, the retransmission backoff and the congestion window against
// fixed tables, then watches the backoff reset on a simulated connection. The rtt_row tables give
// the expected srtt, rttvar and rto after each sample in turn, starting from an initialised
// estimator whose rto is 3000. Congestion tests set cwnd and ssthresh by hand before each call so
// that each rule is seen in isolation.
struct rtt_row {
    std::vector<uint32_t> samples;
    std::vector<int32_t> srtt, rttvar, rto;
};

TEST(UdtRtt, SamplesFollowTheTable) {
    const rtt_row rows[] = {
        {{100, 100, 100}, {0, 12, 23}, {100, 100, 97}, {100, 412, 411}},
        {{0, 0}, {0, 0}, {1, 1}, {30, 4}},
        {{200, 50}, {0, 6}, {200, 163}, {200, 658}},
        {{20000, 20000}, {0, 2500}, {20000, 20000}, {15000, 15000}},
    };
    // A fresh estimator per row, so the rows do not carry state into one another; the last row
    // shows that two 20000 samples both leave rto at 15000.
    for (const rtt_row &row : rows) {
        udt_rtt rtt;
        udt_rtt_init(&rtt);
        EXPECT_EQ(rtt.rto, 3000);
        for (size_t i = 0; i < row.samples.size(); i++) {
            udt_rtt_sample(&rtt, row.samples[i]);
            EXPECT_EQ(rtt.srtt, row.srtt[i]) << "sample " << i << " of " << row.samples[0];
            EXPECT_EQ(rtt.rttvar, row.rttvar[i]) << "sample " << i << " of " << row.samples[0];
            EXPECT_EQ(rtt.rto, row.rto[i]) << "sample " << i << " of " << row.samples[0];
        }
    }
}

TEST(UdtRtt, BackoffRisesFromTheFourthRetransmissionAndResets) {
    udt_rtt rtt;
    udt_rtt_init(&rtt);
    // The first three steps hold the backoff at 2; from the fourth it rises by one per step.
    const uint32_t want[] = {2, 2, 2, 3, 4, 5};
    for (uint32_t expected : want) {
        udt_rtt_backoff_step(&rtt);
        EXPECT_EQ(rtt.backoff, expected);
    }
    for (int i = 0; i < 2000; i++) {
        udt_rtt_backoff_step(&rtt);
    }
    // After 2006 steps in all the backoff stays at 1024, and the timeout is that multiple of the
    // initial rto of 3000.
    EXPECT_EQ(rtt.backoff, 1024u);
    EXPECT_EQ(udt_rtt_timeout(&rtt), 1024u * 3000);
    udt_rtt_backoff_reset(&rtt);
    EXPECT_EQ(rtt.backoff, 2u);
    EXPECT_EQ(rtt.retransmit_count, 0u);
}

TEST(UdtCongestion, GrowthLossAndTimeoutRules) {
    udt_congestion cc;
    udt_congestion_init(&cc);
    // The initial window is 4221, three 1407-byte segments.
    EXPECT_EQ(udt_congestion_window(&cc), 4221u);
    udt_congestion_on_ack(&cc);  // slow start: one segment per ack
    EXPECT_EQ(cc.cwnd, 4221u + 1407);

    cc.cwnd = 30000;
    cc.ssthresh = 20000;
    udt_congestion_on_ack(&cc);  // avoidance: mss * mss / cwnd
    // In avoidance, 1407 × 1407 / 30000 truncates to 65, so cwnd becomes 30065.
    EXPECT_EQ(cc.cwnd, 30000u + 1407 * 1407 / 30000);
    // The usable window rounds cwnd down to whole segments: 30000 / 1407 = 21, giving 29547.
    EXPECT_EQ(udt_congestion_window(&cc), 30000u / 1407 * 1407);

    cc.cwnd = 450000;  // slow start stops at the maximum
    cc.ssthresh = 450240;
    udt_congestion_on_ack(&cc);
    udt_congestion_on_ack(&cc);
    // Two slow-start acks from 450000 would pass 452000; cwnd reads 450240 (320 segments) after
    // them.
    EXPECT_EQ(cc.cwnd, 450240u);

    cc.cwnd = 100000;
    udt_congestion_on_fast_retransmit(&cc);
    // A fast retransmit sets ssthresh to 7/8 of cwnd (100000 gives 87500) and cwnd to the same
    // value.
    EXPECT_EQ(cc.ssthresh, 87500u);
    EXPECT_EQ(cc.cwnd, 87500u);

    cc.cwnd = 10000;  // 7/8 below the minimum: the minimum holds, also for cwnd
    udt_congestion_on_fast_retransmit(&cc);
    // 7/8 of 10000 is 8750, below the floor of 22512 (16 segments), so both take the floor.
    EXPECT_EQ(cc.ssthresh, 22512u);
    EXPECT_EQ(cc.cwnd, 22512u);

    cc.cwnd = 100000;
    udt_congestion_on_timeout(&cc);
    EXPECT_EQ(cc.ssthresh, 87500u);
    // A timeout sets ssthresh to 7/8 of cwnd as above but cuts cwnd to 3/4, giving 75000 from
    // 100000.
    EXPECT_EQ(cc.cwnd, 75000u);
    cc.cwnd = 5000;
    udt_congestion_on_timeout(&cc);
    // 3/4 of 5000 is 3750, under the initial window, so cwnd is raised to 4221.
    EXPECT_EQ(cc.cwnd, 4221u);
}

// After a stretch of timeouts, the first acknowledgement that moves the
// window puts the backoff back to 2 so later losses are not punished.
TEST(UdtCongestion, BackoffResetsOnAcknowledgementProgress) {
    sim s(3);
    udt_conn *b = nullptr;
    udt_conn *a = s.establish(&b);
    ASSERT_NE(b, nullptr);
    // The first link direction drops everything, so the 4000-byte send is only ever retransmitted
    // and the backoff grows.
    s.dir[0].blackhole = true;
    std::vector<uint8_t> span(UDT_HEADER_ROOM + 4000, 1);
    ASSERT_EQ(udt_send(&s.p[0].mod, a, span.data(), (uint32_t)span.size(), s.now()), 0);
    s.run([&] { return a->rtt.retransmit_count >= 6; }, 50000);
    EXPECT_GT(a->rtt.backoff, 2u);
    s.dir[0].blackhole = false;
    // Progress is judged by lowest_unacked moving away from its value at the moment the link is
    // restored.
    uint32_t lowest = a->lowest_unacked;
    ASSERT_TRUE(s.run([&] { return a->lowest_unacked != lowest; }, 50000));
    EXPECT_EQ(a->rtt.backoff, 2u);
    EXPECT_EQ(a->rtt.retransmit_count, 0u);
}

}  // namespace
