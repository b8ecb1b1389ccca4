// Dead peers, closes, resource limits and malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "udt_link.h"

using namespace udt_test;

namespace {

// Covers what a connection does when its peer goes silent or closes, when buffers or half-open
// slots run out, and when it gets datagrams it must refuse. Tests run a seeded sim of two peers,
// cut or drop traffic on one link direction, or inject hand-built datagrams, and then read events,
// states and the module's counters. A silent peer is reported once after 60 s, either through a
// pending operation's event or through the owner's next call. snapshot and take capture the
// connection fields and the passive peer's sent-record count that a refused datagram must leave
// unchanged.
TEST(UdtDeadPeer, SilenceIsReportedOnceAtSixtySecondsWhileKeepAlivesGoOut) {
    sim s(21);
    udt_conn *b = nullptr;
    udt_conn *a = s.establish(&b);
    ASSERT_NE(b, nullptr);
    uint64_t quiet = s.t;
    // Both directions are cut, so neither side hears the other and only keep-alives go out.
    s.dir[0].blackhole = s.dir[1].blackhole = true;
    s.p[0].out.clear();
    ASSERT_TRUE(s.run([&] { return s.p[0].count_events(UDT_EV_CONNECTED, 10243) == 1; }, 70000));
    uint64_t dead_at = s.t - quiet;
    EXPECT_GE(dead_at, 60000u - 30);
    EXPECT_LE(dead_at, 60000u + 30);
    std::vector<uint64_t> keepalives;
    for (const sent_record &r : s.p[0].out) {
        if (r.w.type == UDT_TYPE_KEEPALIVE) {
            // Adding 15 before dividing rounds each send time to the nearest second, so small
            // timer slack still matches whole seconds.
            keepalives.push_back((r.at - quiet + 15) / 1000);
        }
    }
    EXPECT_EQ(keepalives, (std::vector<uint64_t>{15, 30, 45, 60}));
    // A further two minutes of silence must not repeat the report.
    s.advance(120000);
    EXPECT_EQ(s.p[0].count_events(UDT_EV_CONNECTED, 10243), 1u);
    // The passive owner had nothing pending: its next call hears it, once.
    std::vector<uint8_t> buf(10);
    // b had no pending operation, so its next call returns the silence once and later calls return
    // UDT_ERR_RESET.
    EXPECT_EQ(udt_recv(&s.p[1].mod, b, buf.data(), 10, s.now()), UDT_ERR_PEER_SILENT);
    EXPECT_EQ(udt_recv(&s.p[1].mod, b, buf.data(), 10, s.now()), UDT_ERR_RESET);
    EXPECT_EQ(udt_close(&s.p[0].mod, a, s.now()), 0);
}

TEST(UdtDeadPeer, ReceivedKeepAlivePostponesTheReport) {
    sim s(22);
    udt_conn *b = nullptr;
    udt_conn *a = s.establish(&b);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> buf(10);
    // Receives are posted on both sides so each can hear its report through a receive event.
    ASSERT_EQ(udt_recv(&s.p[0].mod, a, buf.data(), 10, s.now()), 0);
    ASSERT_EQ(udt_recv(&s.p[1].mod, b, buf.data(), 10, s.now()), 0);
    uint64_t quiet = s.t;
    s.dir[0].blackhole = true;  // b hears nothing; a still hears b's keep-alives
    ASSERT_TRUE(s.run([&] { return s.p[1].count_events(UDT_EV_RECEIVED, 10243) == 1; }, 70000));
    EXPECT_EQ(s.p[0].count_events(UDT_EV_CONNECTED, 10243), 0u);
    // b's last keep-alive left at 60 s, as it gave up: a gives up 60 s after that.
    ASSERT_TRUE(s.run([&] { return s.p[0].count_events(UDT_EV_CONNECTED, 10243) == 1; }, 70000));
    // a heard keep-alives until b gave up at 60 s, so its own 60 s silence ends near 120 s.
    EXPECT_GE(s.t - quiet, 120000u - 30);
    EXPECT_LE(s.t - quiet, 120000u + 60);
    s.advance(10);
    // 10 ms after its report, a's pending receive completes with 10254.
    EXPECT_EQ(s.p[0].count_events(UDT_EV_RECEIVED, 10254), 1u);
}

TEST(UdtClose, PeerCloseResetsAnEstablishedConnection) {
    sim s(23);
    udt_conn *b = nullptr;
    udt_conn *a = s.establish(&b);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> buf(100);
    ASSERT_EQ(udt_recv(&s.p[1].mod, b, buf.data(), 100, s.now()), 0);
    EXPECT_EQ(udt_close(&s.p[0].mod, a, s.now()), 0);
    ASSERT_TRUE(s.run([&] { return s.p[1].count_events(UDT_EV_RECEIVED, 10254) == 1; }, 1000));
    // The peer's close leaves b closing rather than closed, so b's own close is still needed to
    // free it.
    EXPECT_EQ(b->state, (uint32_t)UDT_STATE_CLOSING);
    EXPECT_EQ(udt_recv(&s.p[1].mod, b, buf.data(), 100, s.now()), UDT_ERR_RESET);
    EXPECT_EQ(udt_send(&s.p[1].mod, b, buf.data(), 100, s.now()), UDT_ERR_RESET);
    EXPECT_EQ(udt_close(&s.p[1].mod, b, s.now()), 0);
    // Closing b leaves the passive module with no connections.
    EXPECT_EQ(s.p[1].mod.conn_count, 0u);
}

TEST(UdtClose, CloseBeforeEstablishmentIsReportedAs10242) {
    sim s(24);
    // b never gets a's acknowledgement, so a's close finds it still answering.
    s.dir[0].drop = [](const udt_wire &w, uint32_t) { return w.type == UDT_TYPE_ACK; };
    udt_conn *a = s.connect(0);
    ASSERT_TRUE(s.run([&] { return s.p[0].count_events(UDT_EV_CONNECTED, 0) == 1; }, 1000));
    EXPECT_EQ(udt_close(&s.p[0].mod, a, s.now()), 0);
    ASSERT_TRUE(s.run([&] { return s.p[1].count_events(UDT_EV_CLOSED, 10242) == 1; }, 1000));
    EXPECT_EQ(s.p[1].accepted[0]->state, (uint32_t)UDT_STATE_CLOSED);
    // Closing the answered connection also gives back its half-open slot.
    EXPECT_EQ(s.p[1].mod.half_open, 0u);

    // An active side still connecting hears it through its connect.
    sim t(25);
    t.dir[0].blackhole = true;
    udt_conn *c = t.connect(0);
    // Before the answer its remote id is 0.
    udt_wire close = {};
    close.type = UDT_TYPE_CLOSE;
    close.receiver_id = c->key.local_id;
    close.sender_hash = t.p[1].mod.own_hash;
    EXPECT_EQ(t.inject(0, encode(close)), 0);
    t.run([&] { return false; }, 1);
    EXPECT_EQ(t.p[0].count_events(UDT_EV_CONNECTED, 10242), 1u);
}

TEST(UdtClose, CloseWithPostedCompletionsWaitsForThem) {
    sim s(26);
    udt_conn *b = nullptr;
    udt_conn *a = s.establish(&b);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> span(UDT_HEADER_ROOM + 10, 3);
    ASSERT_EQ(udt_send(&s.p[0].mod, a, span.data(), (uint32_t)span.size(), s.now()), 0);
    // The completion is posted, not yet delivered.
    ASSERT_NE(a->send_msg_id, 0u);
    EXPECT_EQ(udt_close(&s.p[0].mod, a, s.now()), UDT_ERR_CLOSE_PENDING);
    s.run([&] { return false; }, 1000);
    EXPECT_EQ(s.p[0].count_events(UDT_EV_SENT, 0), 0u);
    // The posted send completion is never delivered; a single close-done event is delivered last
    // and the connection is freed.
    EXPECT_EQ(s.p[0].count_events(UDT_EV_CLOSE_DONE, 0), 1u);
    EXPECT_EQ(s.p[0].mod.conn_count, 0u);
    EXPECT_EQ(s.p[0].events.back().kind, (uint32_t)UDT_EV_CLOSE_DONE);
}

TEST(UdtLimits, LowBufferDropsOutOfOrderDataWithAnAck) {
    sim s(27);
    udt_conn *b = nullptr;
    udt_conn *a = s.establish(&b);
    ASSERT_NE(b, nullptr);
    // The low budget makes b keep no data that arrives out of order.
    s.p[1].budget_override = UDT_BUDGET_LOW;
    bool dropped = false;
    // Only the first data datagram is lost, so the other two arrive ahead of the gap.
    s.dir[0].drop = [&](const udt_wire &w, uint32_t) {
        bool first = w.type == UDT_TYPE_DATA && !dropped;
        dropped |= first;
        return first;
    };
    std::vector<uint8_t> span(UDT_HEADER_ROOM + 3 * 1407, 9);
    ASSERT_EQ(udt_send(&s.p[0].mod, a, span.data(), (uint32_t)span.size(), s.now()), 0);
    uint32_t acks = s.p[1].mod.stats.acks_sent;
    s.run([&] { return false; }, 20);
    EXPECT_EQ(b->stored, 0u);
    EXPECT_EQ(b->reorder.count, 0u);
    // Each of the two early datagrams is dropped without being stored yet still draws an
    // acknowledgement.
    EXPECT_EQ(s.p[1].mod.stats.acks_sent, acks + 2);
    // Setting -1 lifts the low budget, so the retransmitted data can now be delivered.
    s.p[1].budget_override = -1;
    std::vector<uint8_t> got(3 * 1407);
    ASSERT_EQ(udt_recv(&s.p[1].mod, b, got.data(), (uint32_t)got.size(), s.now()), 0);
    ASSERT_TRUE(s.run([&] { return s.p[1].count_events(UDT_EV_RECEIVED, 0) == 1; }, 10000));
}

TEST(UdtLimits, HalfOpenConnectionsAreBoundedAt64) {
    sim s(28);
    // 100 requests from distinct ids, none acknowledged, so every accepted one stays half-open.
    for (uint16_t i = 1; i <= 100; i++) {
        udt_wire req = {};
        req.type = UDT_TYPE_CONTROL;
        req.sender_id = i;
        req.sender_hash = s.p[0].mod.own_hash;
        req.seq = i * 1000u;
        req.window = UDT_RECV_WINDOW;
        s.inject(1, encode(req));
    }
    EXPECT_EQ(s.p[1].accepted.size(), 64u);
    EXPECT_EQ(s.p[1].mod.half_open, 64u);
    EXPECT_EQ(s.p[1].count_out(UDT_TYPE_CONTROL), 64u);
    // Past 64 half-open connections a request gets no answer and no connection; the other 36 are
    // counted as dropped.
    EXPECT_EQ(s.p[1].mod.stats.dropped, 36u);
}

TEST(UdtLimits, StalledConnectionCannotStarveAnotherOfItsAcks) {
    sim s(29);
    // p[1] has 200 buffers in all; recording is turned off for both peers.
    s.p[1].budget_total = 200;
    s.p[0].record = s.p[1].record = false;
    udt_conn *b1 = nullptr;
    udt_conn *a1 = s.establish(&b1);
    ASSERT_NE(b1, nullptr);
    // a1 -> b1 with b1's reader paused: b1 keeps every datagram it gets.
    std::vector<uint8_t> span(UDT_HEADER_ROOM + 300 * 1407, 1);
    ASSERT_EQ(udt_send(&s.p[0].mod, a1, span.data(), (uint32_t)span.size(), s.now()), 0);
    s.run([&] { return false; }, 3000);
    // With no receive posted on b1, the 300 packets use up all 200 of p[1]'s buffers.
    EXPECT_EQ(s.p[1].budget_used, 200u);
    // A second connection sends from p[1]: its acks arrive while p[1] is out of buffers.
    udt_conn *c = nullptr;
    udt_create(&s.p[1].mod, &s.p[1], "0A1B2C3D4E5FXYZW", 0, &c);
    udt_connect(&s.p[1].mod, c, s.p[0].ip, s.p[0].port, s.now());
    ASSERT_TRUE(s.run([&] { return s.p[0].count_events(UDT_EV_CONNECTED, 0) == 2; }, 3000));
    udt_conn *d = s.p[0].accepted.back();
    std::vector<uint8_t> got(50 * 1407);
    std::vector<uint8_t> out(UDT_HEADER_ROOM + got.size(), 2);
    ASSERT_EQ(udt_recv(&s.p[0].mod, d, got.data(), (uint32_t)got.size(), s.now()), 0);
    ASSERT_EQ(udt_send(&s.p[1].mod, c, out.data(), (uint32_t)out.size(), s.now()), 0);
    // c's data is all acknowledged although p[1] has no free buffers when the acknowledgements
    // arrive.
    ASSERT_TRUE(s.run([&] { return c->in_flight.count == 0 && c->send_queue.count == 0; }, 20000));
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 2));
    // The stalled connection still holds every buffer, so c's acknowledgements were handled
    // without one.
    EXPECT_EQ(s.p[1].budget_used, 200u);
}

// A snapshot of everything a refused datagram must leave alone.
struct snapshot {
    // Compared with the defaulted ==; out is the passive peer's sent-record count, so a refused
    // datagram must also send nothing.
    uint32_t state, lowest, next, expected, peer_window, recv_window, stored, in_flight;
    size_t out;
    bool operator==(const snapshot &) const = default;
};

// Reads c's fields and p[1]'s sent-record count, so c must belong to p[1].
snapshot take(const sim &s, const udt_conn *c) {
    return {c->state,       c->lowest_unacked, c->next_seq,        c->expected,      c->peer_window,
            c->recv_window, c->stored,         c->in_flight.count, s.p[1].out.size()};
}

TEST(UdtBadInput, MalformedOrUnexpectedDatagramsAreDroppedAndCounted) {
    sim s(30);
    udt_conn *b = nullptr;
    udt_conn *a = s.establish(&b);
    ASSERT_NE(b, nullptr);
    // b's data never reaches a, so b keeps data in flight and acknowledgements can be judged
    // against lowest_unacked and next_seq.
    s.dir[1].blackhole = true;
    std::vector<uint8_t> span(UDT_HEADER_ROOM + 3000, 4);
    ASSERT_EQ(udt_send(&s.p[1].mod, b, span.data(), (uint32_t)span.size(), s.now()), 0);
    s.run([&] { return false; }, 5);
    ASSERT_GT(b->in_flight.count, 0u);

    // A datagram of the given type that matches b exactly: current expected sequence, lowest
    // unacknowledged, peer window and a 10-byte length; each row changes one thing.
    auto base = [&](uint8_t type) {
        udt_wire w = {};
        w.type = type;
        w.sender_id = a->key.local_id;
        w.receiver_id = b->key.local_id;
        w.sender_hash = s.p[0].mod.own_hash;
        w.seq = b->expected;
        w.ack = b->lowest_unacked;
        w.window = b->peer_window;
        w.length = 10;
        return w;
    };
    std::vector<uint8_t> ten(10, 1);
    struct row {
        const char *name;
        std::function<std::vector<uint8_t>()> make;
    };
    const row rows[] = {
        {"data too short",
         [&] {
             std::vector<uint8_t> v = encode(base(18));
             v.resize(20);
             return v;
         }},
        {"payload above 1407",
         [&] {
             udt_wire w = base(18);
             w.length = 1408;
             return encode(w, std::vector<uint8_t>(1408, 1));
         }},
        {"payload longer than the rest",
         [&] {
             return encode(base(18), {1, 2, 3});
         }},
        {"payload shorter than the rest",
         [&] { return encode(base(18), std::vector<uint8_t>(11, 1)); }},
        {"control of 34 bytes", [&] { return encode(base(6), {0}); }},
        {"control kind 2",
         [&] {
             udt_wire w = base(6);
             w.kind = 2;
             return encode(w);
         }},
        {"ack bitmap one byte short",
         [&] {
             udt_wire w = base(17);
             w.bit_count = 16;
             return encode(w, {0xFF});
         }},
        {"ack bit count wrapping 32 bits",
         [&] {
             udt_wire w = base(17);
             w.bit_count = 0xFFFFFFFFu;
             return encode(w);
         }},
        {"keep-alive of 14 bytes", [&] { return encode(base(8), {0}); }},
        {"unknown type",
         [&] {
             std::vector<uint8_t> v = encode(base(8));
             v[4] = 99;
             return v;
         }},
        {"old version",
         [&] {
             std::vector<uint8_t> v = encode(base(8));
             v[0] = 49;
             return v;
         }},
        {"unknown connection",
         [&] {
             udt_wire w = base(18);
             w.receiver_id++;
             return encode(w, ten);
         }},
        {"wrong hash",
         [&] {
             udt_wire w = base(18);
             w.sender_hash ^= 1;
             return encode(w, ten);
         }},
        {"ack below the lowest unacknowledged",
         [&] {
             udt_wire w = base(17);
             w.ack = b->lowest_unacked - 1;
             return encode(w);
         }},
        {"ack beyond the next sequence",
         [&] {
             udt_wire w = base(17);
             w.ack = b->next_seq + 1;
             return encode(w);
         }},
        {"ack moving the right edge back",
         [&] {
             udt_wire w = base(17);
             w.window = b->peer_window - 1;
             return encode(w);
         }},
        {"answer to a passive connection",
         [&] {
             udt_wire w = base(6);
             w.kind = UDT_CONTROL_ANSWER;
             w.ack = b->isn + 1;
             return encode(w);
         }},
    };
    // Each row must be refused, counted once in dropped, and leave b and p[1]'s sent records as
    // they were.
    for (const row &r : rows) {
        snapshot before = take(s, b);
        uint32_t dropped = s.p[1].mod.stats.dropped;
        EXPECT_EQ(s.inject(1, r.make()), -1) << r.name;
        EXPECT_EQ(s.p[1].mod.stats.dropped, dropped + 1) << r.name;
        EXPECT_TRUE(take(s, b) == before) << r.name;
    }
    // Data in a state that cannot take it.
    udt_wire w = base(18);
    // Uses ack = isn, not the answer's sequence plus one, so the data cannot establish the
    // connection.
    w.ack = b->isn;  // not the answer's acknowledgement, so it cannot establish
    b->state = UDT_STATE_ANSWERED;
    // Keeps the half-open count in line with b having been put back in the answered state by hand.
    s.p[1].mod.half_open++;
    EXPECT_EQ(s.inject(1, encode(w, ten)), -1);
    EXPECT_EQ(b->state, (uint32_t)UDT_STATE_ANSWERED);
}

}  // namespace
