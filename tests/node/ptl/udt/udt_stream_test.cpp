// Gaps, selective acknowledgement, fast retransmit and the receive window.
#include <gtest/gtest.h>

#include <vector>

#include "udt_link.h"

using namespace udt_test;

namespace {

// p[0] sends `bytes` to p[1], whose reader may start paused.
struct one_way {
    sim s;
    stream_app app[2];

    one_way(uint32_t seed, uint64_t bytes, bool paused) : s(seed) {
        app[0].total = bytes;
        app[1].expect_in = bytes;
        app[1].paused = paused;
        attach_apps(s, app);
        s.connect(0);
    }
    void resume() {
        app[1].paused = false;
        app[1].recv_next(s.p[1]);
    }
};

TEST(UdtGap, SelectiveAckThenFastRetransmitOnTheThirdPassOver) {
    one_way t(11, 2 << 20, false);
    // Warm up so the window is well above the minimum threshold.
    ASSERT_TRUE(t.s.run([&] { return t.app[1].received > (1 << 20); }, 20000));
    udt_conn *a = t.app[0].c;
    const uint32_t k = a->next_packet_no + 5;
    bool dropped = false;
    t.s.dir[0].drop = [&](const udt_wire &w, uint32_t) {
        if (w.type == UDT_TYPE_DATA && w.packet_no == k && !dropped) {
            dropped = true;
            return true;
        }
        return false;
    };
    t.s.p[1].out.clear();
    uint32_t cwnd_at_two = 0;
    uint32_t ssthresh_at_two = 0;
    uint64_t sent_k = 0;
    ASSERT_TRUE(t.s.run(
        [&] {
            const udt_packet *head = a->in_flight.head;
            if (head && head->packet_no == k) {
                sent_k = head->sent_at;
                if (head->passes == 2) {
                    cwnd_at_two = a->cc.cwnd;
                    ssthresh_at_two = a->cc.ssthresh;
                    EXPECT_EQ(a->mod->stats.fast_retransmits, 0u);
                }
            }
            return a->mod->stats.fast_retransmits == 1;
        },
        5000));
    ASSERT_NE(cwnd_at_two, 0u);
    // Before any timer: the timer waits at least 201 ms.
    EXPECT_LT(t.s.now() - (uint32_t)sent_k, 201u);
    EXPECT_EQ(a->mod->stats.retransmits, 0u);
    // The third pass-over's own acknowledgement grows the window first.
    uint32_t grown = std::min<uint32_t>(
        cwnd_at_two + (cwnd_at_two < ssthresh_at_two ? 1407 : 1407 * 1407 / cwnd_at_two), 450240);
    uint32_t expected = std::max<uint32_t>(grown / 8 * 7 + grown % 8 * 7 / 8, 22512);
    EXPECT_EQ(a->cc.ssthresh, expected);
    EXPECT_EQ(a->cc.cwnd, a->cc.ssthresh);

    // The first acknowledgement after the gap marks k + 1, most significant bit first.
    const sent_record *first = nullptr;
    for (const sent_record &r : t.s.p[1].out) {
        if (r.w.type == UDT_TYPE_ACK && r.w.bit_count > 0) {
            first = &r;
            break;
        }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->w.bitmap_base, k);
    EXPECT_EQ(first->w.bit_count, 2u);
    EXPECT_EQ(first->bitmap, std::vector<uint8_t>{0x40});
    // Packets marked in the bitmap left the sender's in-flight list.
    for (const udt_packet *p = a->in_flight.head; p; p = p->next) {
        EXPECT_NE(p->packet_no, k + 1);
    }
    ASSERT_TRUE(t.s.run([&] { return t.app[1].received == t.app[1].expect_in; }, 20000));
    EXPECT_FALSE(t.app[1].corrupt);
}

TEST(UdtWindow, PausedReaderStopsTheSenderAtTheWindowAndReadingResumesIt) {
    for (bool drop_update : {false, true}) {
        one_way t(12, 600 * 1024, true);
        // Whole packets: smaller ones would meet the stored-datagram cap first.
        t.app[0].spans = {14070};
        bool dropped = false;
        t.s.run([&] { return false; }, 10000);
        udt_conn *a = t.app[0].c;
        udt_conn *b = t.app[1].c;
        ASSERT_NE(a, nullptr);
        uint32_t out = a->next_seq - a->isn - 1;
        EXPECT_LE(out, (uint32_t)UDT_RECV_WINDOW);
        EXPECT_GT(out, (uint32_t)UDT_RECV_WINDOW - UDT_MSS);
        EXPECT_LT(b->recv_window, (uint32_t)UDT_MSS);
        t.s.run([&] { return false; }, 20000);
        EXPECT_EQ(a->next_seq - a->isn - 1, out) << "the sender must stay stopped";

        uint32_t probes = t.s.p[0].count_out(UDT_TYPE_KEEPALIVE);
        if (drop_update) {
            t.s.dir[1].drop = [&](const udt_wire &w, uint32_t) {
                if (w.type == UDT_TYPE_ACK && !dropped) {
                    dropped = true;
                    return true;
                }
                return false;
            };
        }
        t.resume();
        ASSERT_TRUE(t.s.run([&] { return t.app[1].received == t.app[1].expect_in; }, 60000))
            << drop_update;
        EXPECT_FALSE(t.app[1].corrupt);
        if (drop_update) {
            // Only the sender's probe could have brought the lost update back.
            EXPECT_GT(t.s.p[0].count_out(UDT_TYPE_KEEPALIVE), probes);
        }
    }
}

}  // namespace
