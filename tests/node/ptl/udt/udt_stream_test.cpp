// Gaps, selective acknowledgement, fast retransmit and the receive window.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "udt_link.h"

using namespace udt_test;

namespace {

bool in_flight(const udt_conn *c, uint32_t packet_no) {
    for (const udt_packet *p = c->in_flight.head; p; p = p->next) {
        if (p->packet_no == packet_no) {
            return true;
        }
    }
    return false;
}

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

// Two packets of one window lost: each is resent by its own third pass-over,
// before any timer, and the window is cut once for both.
TEST(UdtGap, TwoDropsInOneWindowAreBothResentBeforeAnyTimer) {
    one_way t(13, 2 << 20, false);
    ASSERT_TRUE(t.s.run([&] { return t.app[1].received > (1 << 20); }, 20000));
    udt_conn *a = t.app[0].c;
    const uint32_t k1 = a->next_packet_no + 5;
    const uint32_t k2 = k1 + 4;
    std::set<uint32_t> dropped;
    std::map<uint32_t, uint64_t> first_sent;
    std::map<uint32_t, uint64_t> resent;
    bool k1_in_flight_at_k2 = false;
    t.s.dir[0].drop = [&](const udt_wire &w, uint32_t) {
        if (w.type != UDT_TYPE_DATA || (w.packet_no != k1 && w.packet_no != k2)) {
            return false;
        }
        if (!first_sent.count(w.packet_no)) {
            first_sent[w.packet_no] = t.s.t;
        } else if (!resent.count(w.packet_no)) {
            resent[w.packet_no] = t.s.t;
            if (w.packet_no == k2) {
                k1_in_flight_at_k2 = in_flight(a, k1);
            }
        }
        return dropped.insert(w.packet_no).second;
    };
    uint32_t cwnd_before = 0;
    ASSERT_TRUE(t.s.run(
        [&] {
            if (!first_sent.count(k1)) {
                cwnd_before = a->cc.cwnd;
            }
            return resent.size() == 2;
        },
        5000));
    EXPECT_EQ(a->mod->stats.retransmits, 0u);
    EXPECT_EQ(a->mod->stats.fast_retransmits, 2u);
    for (uint32_t k : {k1, k2}) {
        EXPECT_LT(resent[k] - first_sent[k], 201u) << k;
    }
    // The second loss did not wait for the first one's repair.
    EXPECT_TRUE(k1_in_flight_at_k2);
    // One cut: a second would bring cwnd to 7/8 of 7/8.
    ASSERT_NE(cwnd_before, 0u);
    EXPECT_GT(a->cc.ssthresh, std::max<uint32_t>(cwnd_before * 49 / 64 + 2 * 1407, 22512));
    ASSERT_TRUE(t.s.run([&] { return t.app[1].received == t.app[1].expect_in; }, 20000));
    EXPECT_FALSE(t.app[1].corrupt);
}

// The resend of a lost packet is lost too: the packets sent after the resend
// pass it over and it goes a third time without waiting for the timer, even
// when the congestion window is at its floor and the packets the peer holds
// beyond the hole fill it.
TEST(UdtGap, LostRetransmissionIsResentWithoutATimeout) {
    one_way t(14, 2 << 20, false);
    // Large spans keep a queue behind the window.
    t.app[0].spans = {56280};
    ASSERT_TRUE(t.s.run([&] { return t.app[1].received > (1 << 20); }, 20000));
    udt_conn *a = t.app[0].c;
    // As after earlier losses.
    a->cc.cwnd = a->cc.ssthresh = UDT_SSTHRESH_MIN;
    const uint32_t k = a->next_packet_no + 5;
    std::vector<uint64_t> sends;
    t.s.dir[0].drop = [&](const udt_wire &w, uint32_t) {
        if (w.type != UDT_TYPE_DATA || w.packet_no != k) {
            return false;
        }
        sends.push_back(t.s.t);
        return sends.size() <= 2;
    };
    ASSERT_TRUE(t.s.run([&] { return sends.size() == 3; }, 5000));
    EXPECT_EQ(a->mod->stats.retransmits, 0u);
    EXPECT_EQ(a->mod->stats.fast_retransmits, 2u);
    EXPECT_LT(sends[2] - sends[0], 201u);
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
