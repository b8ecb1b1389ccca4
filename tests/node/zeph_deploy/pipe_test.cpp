// A download pipe driven by hand through a fake adapter, on an injected
// clock: its time-outs and reopening, its requests and what it hands on.
#include <gtest/gtest.h>

#include <atomic>

#include "common/range_list.h"
#include "fuzz/node/fake_adapter.h"
#include "localnet/lib/fixture_bytes.h"
#include "localnet/lib/seed_peer.h"
#include "platform/vx_time.h"
#include "zeph_deploy/deploy/deploy_internal.h"
#include "zeph_deploy/p2p_pipe/p2p_pipe.h"

namespace {

namespace fa = fake_adapter;
namespace seed = localnet::seed;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSize = 1 << 20;
std::atomic<uint64_t> g_ms{1000};
int clock_ms(uint64_t *ms) {
    *ms = g_ms.load();
    return 0;
}

struct Seen {
    uint64_t handed = 0;
    int want_work = 0;
    uint32_t allowance = 1 << 20;
    bool assign_on_want = true;
};
Seen g_seen;

// Adds each handed-on length, so tests can compare the total with the pipe's own total_recv_bytes.
void on_data(void *, p2p_pipe *, uint64_t, uint32_t length, const uint8_t *) {
    g_seen.handed += length;
}
// Reacts only to PIPE_EVENT_WANT_WORK. It counts each one and, unless assign_on_want is off,
// assigns the whole file, 0 to kSize, so the pipe has something to request.
void on_event(void *, p2p_pipe *p, int32_t event) {
    if (event != PIPE_EVENT_WANT_WORK) {
        return;
    }
    g_seen.want_work++;
    if (g_seen.assign_on_want) {
        fa::assign(p, 0, kSize);
    }
}
uint32_t allowance() {
    return g_seen.allowance;
}
void charge(uint32_t) {}
// Positional initialisation, so the order of the four functions must follow the field order of
// p2p_pipe_task_ops: data, event, allowance, charge.
const p2p_pipe_task_ops OPS = {on_data, on_event, allowance, charge};

class Pipe : public ::testing::Test {
  protected:
    // The callbacks keep their state in globals shared by every test, so each test starts from a
    // fresh Seen and a clock at 1000 ms. The fake adapter factory and the injected clock are
    // installed before any pipe is made.
    void SetUp() override {
        g_seen = Seen{};
        g_ms = 1000;
        vx_time_set_ms_source(clock_ms);
        p2p_pipe_set_adapter_factory(fa::factory);
        p2p_pipe_seed_ids(7);
    }
    // Closing alone leaves the pipe closing; finish_close completes it before the pipe is freed.
    // Removing the factory and the clock source stops them reaching code outside this fixture.
    void TearDown() override {
        if (pipe != nullptr) {
            p2p_pipe_close(pipe);
            fa::finish_close();
            p2p_pipe_free(pipe);
        }
        p2p_pipe_set_adapter_factory(nullptr);
        vx_time_set_ms_source(nullptr);
    }

    // Makes the pipe with this fixture's task field as its owner and OPS as its callbacks. A
    // come_from of P2P_COME_FROM_NO_ADDRESS selects the reopening rule tested below.
    void make(uint8_t come_from = 2) {
        p2p_task_block tb = {};
        tb.gcid[0] = 1;
        tb.file_size = kSize;
        p2p_pipe_peer peer = {};
        memcpy(peer.peer_id, "PIPEPEER00000001", 16);
        peer.capability = 4;
        peer.come_from = come_from;
        ASSERT_EQ(p2p_pipe_create(&pipe, &tb, &peer, &task, &OPS), 0);
    }
    // Opens, connects and completes what was sent.
    void open_connected() {
        ASSERT_EQ(p2p_pipe_open(pipe), 0);
        ASSERT_TRUE(fa::complete_connect(0));
        fa::complete_sends(0);
    }
    // A pipe handshaken and unchoked, downloading.
    void open_unchoked() {
        make();
        open_connected();
        feed(handshake_ok());
        feed(seed::command(62, 114, {}));
        ASSERT_EQ(pipe->state, PIPE_DOWNLOADING);
    }
    // Feeds commands, completing sends as they come.
    void feed(const Bytes &bytes) {
        // Completes pending sends before every delivery, so the pipe is never held back by a send
        // the fake has not finished. The 10000-step bound ends the loop even if deliver keeps
        // returning true without consuming the input.
        const uint8_t *cur = bytes.data();
        size_t left = bytes.size();
        for (int i = 0; i < 10000 && left > 0; i++) {
            fa::complete_sends(0);
            if (!fa::deliver(&cur, &left)) {
                break;
            }
        }
        fa::complete_sends(0);
    }
    // Handshake answer with status 0. The refusal case below sends the same answer with 2 and
    // expects last_error 2.
    Bytes handshake_ok() { return seed::command(69, 101, seed::handshake_resp_body(0, "S")); }
    Bytes data(uint64_t offset, uint32_t n) {
        std::vector<uint8_t> p = localnet::fixture_range(3, offset, n);
        return seed::command(54, 107, seed::data_body(0, offset, p.data(), n));
    }
    // Types of the commands sent so far.
    std::vector<uint8_t> sent_types() {
        std::vector<uint8_t> t;
        if (fa::g_fake != nullptr) {
            for (const Bytes &c : fa::g_fake->sent) {
                // Byte 8 of each sent command is taken as its type, and anything shorter than 9
                // bytes is recorded as 0. For example, right after opening the list is {100}.
                t.push_back(c.size() >= 9 ? c[8] : 0);
            }
        }
        return t;
    }
    uint64_t outstanding() {
        uint64_t n = 0;
        // Sum of the lengths of the ranges requested but not yet answered, which is the pipe's
        // current window.
        range_list_total(&pipe->requested, &n);
        return n;
    }
    // Moves the clock, runs the time-outs once and completes any close they started, so a time-out
    // leaves the pipe PIPE_CLOSED within this call.
    void advance(uint64_t ms) {
        g_ms += ms;
        p2p_pipe_check_timeouts(pipe);
        fa::finish_close();
    }

    int task = 0;
    p2p_pipe *pipe = nullptr;
};

TEST_F(Pipe, NeverUnchokedFailsThenReopensTwiceInAll) {
    make();
    open_connected();
    EXPECT_EQ(sent_types(), (std::vector<uint8_t>{100}));
    feed(handshake_ok());
    EXPECT_EQ(pipe->state, PIPE_CHOKED);
    EXPECT_EQ(sent_types(), (std::vector<uint8_t>{100, 102}));
    // One millisecond short of 60 s choked keeps the pipe waiting, and the next millisecond fails
    // it. Likewise, 60 s after closing is the first moment p2p_pipe_can_open returns 1.
    advance(59999);
    EXPECT_EQ(pipe->state, PIPE_CHOKED);
    advance(1);
    EXPECT_EQ(pipe->state, PIPE_CLOSED);
    EXPECT_EQ(pipe->fail_reason, PIPE_REASON_CHOKED);
    advance(59999);
    EXPECT_EQ(p2p_pipe_can_open(pipe), 0);
    advance(1);
    ASSERT_EQ(p2p_pipe_can_open(pipe), 1);
    open_connected();
    EXPECT_EQ(pipe->open_times, 2);
    // Never answered: the connect time-out this time.
    advance(30000);
    EXPECT_EQ(pipe->state, PIPE_CLOSED);
    EXPECT_EQ(pipe->fail_reason, PIPE_REASON_CONNECT);
    // Even a full 60 s after the connect failure the pipe may not open again.
    advance(60000);
    EXPECT_EQ(p2p_pipe_can_open(pipe), 0);
    EXPECT_EQ(p2p_pipe_opens_used(pipe), 1);
}

TEST_F(Pipe, NoAddressPeersReopenWithoutLimit) {
    // With this origin, four rounds of open, 30 s connect time-out and 60 s wait still leave the
    // pipe openable, and p2p_pipe_opens_used stays 0.
    make(P2P_COME_FROM_NO_ADDRESS);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(p2p_pipe_can_open(pipe), 1) << i;
        open_connected();
        advance(30000);
        ASSERT_EQ(pipe->state, PIPE_CLOSED);
        advance(60000);
    }
    EXPECT_EQ(p2p_pipe_opens_used(pipe), 0);
}

TEST_F(Pipe, RequestsStayWithinTheWindow) {
    ASSERT_NO_FATAL_FAILURE(open_unchoked());
    EXPECT_EQ(g_seen.want_work, 1);
    // Right after the unchoke, the first requests come to more than 0x8000 but at most 0xC000
    // bytes.
    EXPECT_LE(outstanding(), 0xC000u);
    EXPECT_GT(outstanding(), 0x8000u);
    // Answer every request piece by piece: the window never grows beyond it.
    for (int i = 0; i < 200 && pipe->requested.count > 0; i++) {
        range_node *r = pipe->requested.head;
        feed(data(r->offset, (uint32_t)std::min<uint64_t>(r->length, 0x4000)));
        ASSERT_LE(outstanding(), 0xC000u);
    }
    EXPECT_EQ(g_seen.handed, pipe->total_recv_bytes);
    EXPECT_GE(g_seen.handed, 0x40000u);
}

TEST_F(Pipe, NoAllowanceNoRequest) {
    // With an allowance of 0 the pipe sends no command of type 106 and leaves nothing outstanding.
    g_seen.allowance = 0;
    ASSERT_NO_FATAL_FAILURE(open_unchoked());
    EXPECT_EQ(outstanding(), 0u);
    for (uint8_t t : sent_types()) {
        EXPECT_NE(t, 106);
    }
}

TEST_F(Pipe, DataNotAssignedIsDroppedUncounted) {
    // No work is assigned, so data arriving for offset 0 is neither handed on nor counted, and the
    // pipe keeps downloading.
    g_seen.assign_on_want = false;
    ASSERT_NO_FATAL_FAILURE(open_unchoked());
    feed(data(0, 0x1000));
    EXPECT_EQ(g_seen.handed, 0u);
    EXPECT_EQ(pipe->total_recv_bytes, 0u);
    EXPECT_EQ(pipe->state, PIPE_DOWNLOADING);
}

TEST_F(Pipe, OldInterestedAnswerUnchokes) {
    make();
    open_connected();
    feed(handshake_ok());
    ASSERT_EQ(pipe->state, PIPE_CHOKED);
    // While choked, this interested answer alone moves the pipe to downloading and records the
    // peer's one held range.
    feed(seed::command(57, 103, seed::interested_resp_body(kSize, {{0, kSize}})));
    EXPECT_EQ(pipe->state, PIPE_DOWNLOADING);
    EXPECT_EQ(pipe->held.count, 1u);
}

// Unchoked before the peer said what it holds: the pipe had nothing to get
// then and asks for work again once the ranges arrive.
TEST_F(Pipe, RangesAfterUnchokeAskForWorkAgain) {
    g_seen.assign_on_want = false;
    ASSERT_NO_FATAL_FAILURE(open_unchoked());
    EXPECT_EQ(g_seen.want_work, 1);
    feed(seed::command(62, 103, seed::interested_resp_body(kSize, {{0, kSize}})));
    EXPECT_EQ(pipe->held.count, 1u);
    EXPECT_EQ(g_seen.want_work, 2);
}

// Commands that end the pipe.
TEST_F(Pipe, RefusalsEndThePipe) {
    // Each case feeds its bytes to a newly connected pipe and gives the last_error the pipe must
    // hold while closing.
    struct Case {
        const char *name;
        Bytes (*bytes)();
        int32_t error;
    } cases[] = {
        {"handshake refused",
         [] { return seed::command(69, 101, seed::handshake_resp_body(2, "S")); }, 2},
        {"112",
         [] {
             Bytes b = seed::command(69, 101, seed::handshake_resp_body(0, "S"));
             Bytes e = seed::command(62, 112, {});
             b.insert(b.end(), e.begin(), e.end());
             return b;
         },
         11272},
        {"body too long",
         [] {
             Bytes h = seed::command(62, 107, {});
             // Overwriting header bytes 4 to 7 gives this case its body that is too long. It ends
             // with the same error, 11276, as the malformed handshake answer.
             h[4] = 0x02;
             h[5] = 0x00;
             h[6] = 0xA0;
             h[7] = 0x00;
             return h;
         },
         11276},
        {"malformed handshake answer",
         [] {
             return seed::command(69, 101, Bytes{0, 3, 0});
         },
         11276},
    };
    // Every case frees its own pipe and clears the pointer, so TearDown does not close it a second
    // time.
    for (const Case &c : cases) {
        make();
        open_connected();
        feed(c.bytes());
        EXPECT_EQ(pipe->state, PIPE_CLOSING) << c.name;
        EXPECT_EQ(pipe->last_error, c.error) << c.name;
        fa::finish_close();
        EXPECT_EQ(pipe->state, PIPE_CLOSED) << c.name;
        p2p_pipe_free(pipe);
        pipe = nullptr;
    }
}

// A pipe that grabbed before it closed shakes hands again when reopened.
TEST_F(Pipe, ReopenedGrabberHandshakes) {
    make();
    open_connected();
    feed(handshake_ok());
    // The grab flag is set by hand, then the pipe fails. Reopening it must clear the flag, and the
    // fake's sent list must show only the handshake.
    pipe->is_grab = 1;
    p2p_pipe_fail(pipe);
    fa::finish_close();
    ASSERT_EQ(pipe->state, PIPE_CLOSED);
    advance(60000);
    open_connected();
    EXPECT_EQ(pipe->is_grab, 0);
    EXPECT_EQ(sent_types(), (std::vector<uint8_t>{100}));
    EXPECT_EQ(pipe->state, PIPE_HANDSHAKE_SENT);
}

}  // namespace

// ---- the dispatcher's choices between downloading pipes ----

namespace {

uint32_t no_allowance() {
    return 0;
}
// No event callback and no allowance, so pipes here never request or call back. The tests drive
// dispatcher_assign_for_pipe directly.
const p2p_pipe_task_ops QUIET = {on_data, nullptr, no_allowance, charge};

class Dispatch : public ::testing::Test {
  protected:
    // A zeroed task with an empty pipe list. One tick of the data manager must move all four
    // blocks to running before any pipe asks for work.
    void SetUp() override {
        memset(&task, 0, sizeof task);
        list_init(&task.pipes);
        // Four 64 KiB blocks, all running.
        dm_request_block blocks[4] = {};
        for (int i = 0; i < 4; i++) {
            blocks[i].offset = (uint64_t)i * 0x10000;
            blocks[i].length = 0x10000;
        }
        uint8_t gcid[20] = {1};
        ASSERT_EQ(data_manager_create(&task.dm, blocks, 4, gcid, 0x40000, 0x400000, 1), 0);
        data_manager_tick(task.dm);
        ASSERT_EQ(data_manager_count(task.dm, DM_LIST_RUNNING), 4u);
    }
    void TearDown() override {
        void *p = nullptr;
        // Frees each pipe popped from the task's list, stopping when a pop fails or yields null.
        while (list_pop_front(&task.pipes, &p) == 0 && p != nullptr) {
            p2p_pipe_free((p2p_pipe *)p);
        }
        data_manager_free(task.dm);
    }
    // A downloading pipe whose peer holds [offset, offset + length).
    p2p_pipe *add(uint8_t come_from, uint64_t offset, uint64_t length) {
        // Skips opening altogether: the range lists are set up by hand and marked ready, the state
        // is forced to downloading, and the held range is recorded before the pipe joins the
        // task's list.
        p2p_task_block tb = {};
        p2p_pipe_peer peer = {};
        peer.come_from = come_from;
        p2p_pipe *p = nullptr;
        p2p_pipe_create(&p, &tb, &peer, &task, &QUIET);
        range_list_init(&p->held);
        range_list_init(&p->assigned);
        range_list_init(&p->requested);
        p->lists_ready = 1;
        p->state = PIPE_DOWNLOADING;
        range r = {offset, length};
        range_node *at = nullptr;
        range_list_add(&r, &p->held, nullptr, &at);
        list_insert(&task.pipes.head, &task.pipes, p);
        return p;
    }
    static std::vector<std::pair<uint64_t, uint64_t>> ranges(const range_list &l) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (range_node *n = l.head; n != nullptr; n = n->next) {
            out.push_back({n->offset, n->length});
        }
        return out;
    }
    deploy_task task;
};

TEST_F(Dispatch, OffersFreeRangesThenSharesExactlyTheOverlap) {
    // a holds every block, so its first assignment is the free range 0 to 0x8000.
    p2p_pipe *a = add(2, 0, 0x40000);
    EXPECT_EQ(dispatcher_assign_for_pipe(&task, a), 1);
    EXPECT_EQ(ranges(a->assigned), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0x8000}}));
    // b holds only part of what a fetches: nothing is free for it, so it grabs.
    p2p_pipe *b = add(2, 0x4000, 0x4000);
    EXPECT_EQ(dispatcher_assign_for_pipe(&task, b), 1);
    const std::vector<std::pair<uint64_t, uint64_t>> overlap = {{0x4000, 0x4000}};
    EXPECT_EQ(ranges(b->assigned), overlap);
    EXPECT_EQ(ranges(a->assigned), overlap);
    EXPECT_EQ(b->is_grab, 1);
    EXPECT_EQ(a->is_grab, 0);
    // A third pipe grabs from a, not from the grabber b.
    p2p_pipe *c = add(2, 0x4000, 0x100);
    EXPECT_EQ(dispatcher_assign_for_pipe(&task, c), 1);
    EXPECT_EQ(c->is_grab, 1);
    EXPECT_EQ(ranges(a->assigned), (std::vector<std::pair<uint64_t, uint64_t>>{{0x4000, 0x100}}));
    EXPECT_EQ(ranges(b->assigned), overlap);
}

TEST_F(Dispatch, NoAddressPeersGrabOnlyFromOthers) {
    p2p_pipe *a = add(P2P_COME_FROM_NO_ADDRESS, 0, 0x8000);
    EXPECT_EQ(dispatcher_assign_for_pipe(&task, a), 1);
    // Another peer without an address may not share a's range...
    p2p_pipe *b = add(P2P_COME_FROM_NO_ADDRESS, 0, 0x8000);
    EXPECT_EQ(dispatcher_assign_for_pipe(&task, b), 0);
    EXPECT_EQ(b->assigned.count, 0u);
    // ...and an ordinary peer may not grab from one without an address.
    p2p_pipe *c = add(2, 0, 0x8000);
    EXPECT_EQ(dispatcher_assign_for_pipe(&task, c), 0);
    // Holding nothing wanted: no work.
    p2p_pipe *d = add(2, 0x80000, 0x1000);
    EXPECT_EQ(dispatcher_assign_for_pipe(&task, d), 0);
}

}  // namespace
