// Handshake and packetization over the in-process link.
#include <gtest/gtest.h>

#include <vector>

#include "udt_link.h"

using namespace udt_test;

namespace {

// Checks connection set-up, answer retries, restarts and the cutting of send spans into packets,
// over the simulated two-peer link. Each sim is seeded, moves its own clock, and records every
// datagram a peer sends together with the events the module delivers. Tests drop, duplicate or
// blackhole one direction, or inject hand-built datagrams with inject, then run the clock until an
// event count or state is reached. data_lengths lists the payload lengths of one peer's data
// datagrams in the order they were sent, the measure the packetizing table is checked against.
std::vector<uint32_t> data_lengths(const peer &p) {
    std::vector<uint32_t> out;
    for (const sent_record &r : p.out) {
        if (r.w.type == UDT_TYPE_DATA) {
            out.push_back(r.w.length);
        }
    }
    return out;
}

TEST(UdtPacketize, SpansAreCutIntoPacketsAndCompleteWithTheRoom) {
    struct row {
        uint32_t payload;
        std::vector<uint32_t> packets;
    };
    // Payloads are cut into 1407-byte packets with the remainder last: 4000 = 2 × 1407 + 1186, and
    // 16406 = 11 × 1407 + 929.
    const row rows[] = {
        {4000, {1407, 1407, 1186}},
        {1407, {1407}},
        {1, {1}},
        {1408, {1407, 1}},
        {16406, {1407, 1407, 1407, 1407, 1407, 1407, 1407, 1407, 1407, 1407, 1407, 929}},
    };
    for (const row &r : rows) {
        sim s(1);
        udt_conn *b = nullptr;
        udt_conn *a = s.establish(&b);
        ASSERT_NE(b, nullptr);
        // Drops the set-up traffic, so only this send's data datagrams are compared.
        s.p[0].out.clear();
        // The span begins with UDT_HEADER_ROOM bytes ahead of the payload, and the sent event
        // reports the full span length, room included.
        std::vector<uint8_t> span(UDT_HEADER_ROOM + r.payload, 0x5C);
        ASSERT_EQ(udt_send(&s.p[0].mod, a, span.data(), (uint32_t)span.size(), s.now()), 0);
        // Overwriting the span right away must not reach the wire: UDT copied it.
        std::fill(span.begin(), span.end(), 0);
        std::vector<uint8_t> got(r.payload);
        // The receive is posted before running, so the single receive event marks the whole
        // payload as delivered.
        ASSERT_EQ(udt_recv(&s.p[1].mod, b, got.data(), r.payload, s.now()), 0);
        ASSERT_TRUE(s.run([&] { return s.p[1].count_events(UDT_EV_RECEIVED, 0) == 1; }, 5000));
        EXPECT_EQ(data_lengths(s.p[0]), r.packets) << r.payload;
        EXPECT_EQ(got, std::vector<uint8_t>(r.payload, 0x5C));
        ASSERT_EQ(s.p[0].count_events(UDT_EV_SENT, 0), 1u);
        EXPECT_EQ(s.p[0].events.back().bytes, r.payload + UDT_HEADER_ROOM);
    }
}

TEST(UdtPacketize, SendCompletesOnceFewerThanEightPacketsRemain) {
    sim s(2);
    udt_conn *b = nullptr;
    udt_conn *a = s.establish(&b);
    ASSERT_NE(b, nullptr);
    // 20 packets: the window of 3 packets holds the rest in the queue.
    std::vector<uint8_t> span(UDT_HEADER_ROOM + 20 * 1407, 1);
    ASSERT_EQ(udt_send(&s.p[0].mod, a, span.data(), (uint32_t)span.size(), s.now()), 0);
    // One millisecond is too short to drain 20 packets through a 3-packet window, so no sent event
    // can exist yet.
    s.run([&] { return false; }, 1);
    EXPECT_EQ(s.p[0].count_events(UDT_EV_SENT, 0), 0u);
    ASSERT_TRUE(s.run([&] { return s.p[0].count_events(UDT_EV_SENT, 0) == 1; }, 5000));
    // The sent event comes while between 1 and 7 packets are still queued or in flight, before
    // every packet is acknowledged.
    EXPECT_LT(a->send_queue.count + a->in_flight.count, 8u);
    EXPECT_GE(a->send_queue.count + a->in_flight.count, 1u);
}

TEST(UdtConnect, UnansweredRequestsFailAfterFourSends) {
    sim s(3);
    // Requests from the active side never arrive, so every recorded datagram is a request.
    s.dir[0].blackhole = true;
    uint64_t start = s.t;
    udt_conn *a = s.connect(0);
    ASSERT_TRUE(s.run([&] { return s.p[0].count_events(UDT_EV_CONNECTED, 10241) == 1; }, 30000));
    std::vector<uint64_t> at;
    for (const sent_record &r : s.p[0].out) {
        EXPECT_EQ(r.w.type, UDT_TYPE_CONTROL);
        EXPECT_EQ(r.w.kind, (uint32_t)UDT_CONTROL_REQUEST);
        at.push_back(r.at - start);
    }
    // Four requests, 4000 ms apart starting at once; the failure with 10241 comes 4000 ms after
    // the last.
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 4000, 8000, 12000}));
    EXPECT_EQ(s.p[0].events.back().at - start, 16000u);
    uint32_t state = 0;
    udt_get_state(a, &state);
    EXPECT_EQ(state, (uint32_t)UDT_STATE_CLOSED);
    // After the failure nothing more is sent, even 20 s later.
    s.advance(20000);
    EXPECT_EQ(s.p[0].out.size(), 4u);
    EXPECT_EQ(udt_close(&s.p[0].mod, a, s.now()), 0);
}

TEST(UdtConnect, PassiveAnswerRetriesUntilAcknowledged) {
    sim s(4);
    // The active side's first acknowledgement is lost.
    s.dir[0].drop = [](const udt_wire &w, uint32_t) { return w.type == UDT_TYPE_ACK; };
    s.connect(0);
    ASSERT_TRUE(s.run([&] { return s.p[0].count_events(UDT_EV_CONNECTED, 0) == 1; }, 1000));
    s.dir[0].drop = nullptr;
    uint64_t start = s.t;
    ASSERT_TRUE(s.run([&] { return s.p[1].count_events(UDT_EV_CONNECTED, 0) == 1; }, 10000));
    // The passive side waits about 4000 ms before it resends its answer, and that repeat draws the
    // acknowledgement that establishes it.
    EXPECT_GE(s.t - start, 3900u);
    // The answer and one repeat, and still a single accepted connection.
    EXPECT_EQ(s.p[1].count_out(UDT_TYPE_CONTROL), 2u);
    EXPECT_EQ(s.p[1].accepted.size(), 1u);
}

TEST(UdtConnect, PassiveSideIsEstablishedByDataOrByItsAcknowledgement) {
    // Run twice: once with the acknowledgement dropped, so data establishes the passive side, and
    // once with it delivered.
    for (bool by_data : {true, false}) {
        sim s(5);
        if (by_data) {
            s.dir[0].drop = [](const udt_wire &w, uint32_t) { return w.type == UDT_TYPE_ACK; };
        }
        udt_conn *a = s.connect(0);
        ASSERT_TRUE(s.run([&] { return s.p[0].count_events(UDT_EV_CONNECTED, 0) == 1; }, 1000));
        if (by_data) {
            std::vector<uint8_t> span(UDT_HEADER_ROOM + 10, 7);
            ASSERT_EQ(udt_send(&s.p[0].mod, a, span.data(), (uint32_t)span.size(), s.now()), 0);
        }
        ASSERT_TRUE(s.run([&] { return s.p[1].count_events(UDT_EV_CONNECTED, 0) == 1; }, 1000));
        // Both ways establish well within the 4000 ms after which the answer would be resent.
        EXPECT_LT(s.t - kClockStart, 1000u) << by_data;
        udt_conn *b = s.p[1].accepted.at(0);
        EXPECT_EQ(b->state, (uint32_t)UDT_STATE_ESTABLISHED);
        // The passive side expects the sequence after the request's, plus the 10 data bytes when
        // data established it.
        EXPECT_EQ(b->expected, a->isn + 1 + (by_data ? 10 : 0));
    }
}

TEST(UdtConnect, AcknowledgementMustNameTheAnswerToEstablish) {
    sim s(6);
    // Blackholed only for the connect, so the request is sent but lost; it is then delivered by
    // hand.
    s.dir[0].blackhole = true;
    udt_conn *a = s.connect(0);
    s.dir[0].blackhole = false;
    // Only the request reaches the passive side, by hand.
    udt_wire req = {};
    req.type = UDT_TYPE_CONTROL;
    req.sender_id = a->key.local_id;
    req.sender_hash = s.p[0].mod.own_hash;
    req.seq = a->isn;
    req.window = UDT_RECV_WINDOW;
    ASSERT_EQ(s.inject(1, encode(req)), 0);
    ASSERT_EQ(s.p[1].accepted.size(), 1u);
    udt_conn *b = s.p[1].accepted[0];
    udt_wire ack = {};
    ack.type = UDT_TYPE_ACK;
    ack.sender_id = a->key.local_id;
    ack.receiver_id = b->key.local_id;
    ack.sender_hash = s.p[0].mod.own_hash;
    ack.window = UDT_RECV_WINDOW;
    // An acknowledgement of anything but the answer's sequence plus one is refused and leaves the
    // state as it was.
    ack.ack = b->isn + 2;
    EXPECT_EQ(s.inject(1, encode(ack)), -1);
    EXPECT_EQ(b->state, (uint32_t)UDT_STATE_ANSWERED);
    ack.ack = b->isn + 1;
    EXPECT_EQ(s.inject(1, encode(ack)), 0);
    EXPECT_EQ(b->state, (uint32_t)UDT_STATE_ESTABLISHED);
    // The connected event is delivered only when the clock runs, not inside inject.
    s.run([&] { return false; }, 1);
    EXPECT_EQ(s.p[1].count_events(UDT_EV_CONNECTED, 0), 1u);
}

TEST(UdtConnect, RepeatedRequestKeepsOneConnectionAndARestartReplacesIt) {
    sim s(7);
    // Every datagram from the active side arrives twice, and the dropped acknowledgements keep the
    // passive side answering.
    s.dir[0].dup_pct = 100;
    s.dir[0].drop = [](const udt_wire &w, uint32_t) { return w.type == UDT_TYPE_ACK; };
    udt_conn *a = s.connect(0);
    s.run([&] { return false; }, 1000);
    EXPECT_EQ(s.p[1].accepted.size(), 1u);
    // The duplicate request makes the passive side repeat its answer but creates no second
    // connection.
    EXPECT_EQ(s.p[1].count_out(UDT_TYPE_CONTROL), 2u);  // the answer again

    // The peer restarts with the same id and another initial sequence.
    // Its close never arrives; its new request tells the passive side.
    uint16_t id = a->key.local_id;
    s.dir[0].blackhole = true;
    udt_close(&s.p[0].mod, a, s.now());
    s.dir[0].blackhole = false;
    // Reuses the closed connection's id with a new initial sequence; the close itself was lost in
    // the blackhole.
    udt_set_counters(&s.p[0].mod, id, 0x12345678u);
    s.dir[0].dup_pct = 0;
    s.connect(0);
    ASSERT_TRUE(s.run([&] { return s.p[1].accepted.size() == 2; }, 1000));
    // The new request from the same id closes the old connection with 10242 and makes a new
    // answered one.
    EXPECT_EQ(s.p[1].count_events(UDT_EV_CLOSED, 10242), 1u);
    EXPECT_EQ(s.p[1].accepted[0]->state, (uint32_t)UDT_STATE_CLOSED);
    EXPECT_EQ(s.p[1].accepted[1]->state, (uint32_t)UDT_STATE_ANSWERED);
    udt_close(&s.p[1].mod, s.p[1].accepted[0], s.now());
}

TEST(UdtConnect, RestartOfAnEstablishedPeerResetsTheOldConnection) {
    sim s(8);
    udt_conn *b = nullptr;
    udt_conn *a = s.establish(&b);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> buf(100);
    // A receive is posted on the passive side so the reset can reach it as a receive event.
    ASSERT_EQ(udt_recv(&s.p[1].mod, b, buf.data(), 100, s.now()), 0);
    uint16_t id = a->key.local_id;
    s.dir[0].blackhole = true;
    udt_close(&s.p[0].mod, a, s.now());
    s.dir[0].blackhole = false;
    udt_set_counters(&s.p[0].mod, id, 0x7777u);
    s.connect(0);
    ASSERT_TRUE(s.run([&] { return s.p[1].count_events(UDT_EV_RECEIVED, 10254) == 1; }, 1000));
    // Once reset, the old connection refuses sends with UDT_ERR_RESET, while the restarted peer
    // gets a second, new connection.
    EXPECT_EQ(udt_send(&s.p[1].mod, b, buf.data(), 50, s.now()), UDT_ERR_RESET);
    ASSERT_TRUE(s.run([&] { return s.p[1].count_events(UDT_EV_CONNECTED, 0) == 2; }, 1000));
    udt_close(&s.p[1].mod, b, s.now());
}

}  // namespace
