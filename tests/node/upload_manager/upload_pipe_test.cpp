// Upload pipes on fake adapters, served by the real upload server and cache
// store inside a running frame, logged into localnet's gateway.
#include <algorithm>
#include <atomic>
#include <functional>

#include "fs/fs_stats.h"
#include "tests/support/latch.h"
#include "upload_pipe_fixture.h"

namespace upload_test {
namespace {

// Builds a bare 9-byte command header: version, then length (both 4 bytes in host order), then the
// type byte. The length counts the type byte and the body, so header(62, 1, 115) is a whole
// command with no body.
std::vector<uint8_t> header(uint32_t version, uint32_t length, uint8_t type) {
    std::vector<uint8_t> b(9);
    memcpy(b.data(), &version, 4);
    memcpy(b.data() + 4, &length, 4);
    b[8] = type;
    return b;
}

// Each sent command is parsed as a data command. A failed parse is recorded as a test failure and
// skipped, so callers' size checks also fail.
std::vector<lp::Data> data_of(const std::vector<Sent> &cmds) {
    std::vector<lp::Data> out;
    for (const Sent &s : cmds) {
        auto d = lp::parse_data(lp::Command{s.version, s.type, s.body});
        EXPECT_TRUE(d.has_value());
        if (d) {
            out.push_back(*d);
        }
    }
    return out;
}

// Every case uses a fresh pipe, which must end closed, dead and destroyed with the stated reason
// and no body buffer left. Versions 41 and 256 are refused, and types 99 and 132 are refused. A
// length of 0xA00001 is too long for version 62, and 64 KiB + 2 is too long for version 69.
TEST_F(PipeTest, BadHeadersCloseThePipe) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t reason;
    } cases[] = {
        {header(41, 10, 102), P2P_UPLOAD_ERR_BAD_VERSION},
        {header(256, 10, 102), P2P_UPLOAD_ERR_BAD_VERSION},
        {header(62, 10, 99), P2P_UPLOAD_ERR_BAD_TYPE},
        {header(62, 10, 132), P2P_UPLOAD_ERR_BAD_TYPE},
        {header(62, 0xA00001, 102), P2P_UPLOAD_ERR_TOO_LONG},
        {header(69, 64 * 1024 + 2, 100), P2P_UPLOAD_ERR_TOO_LONG},
    };
    for (const Case &c : cases) {
        FakeAdapter *f = accept();
        feed(f, c.bytes);
        EXPECT_TRUE(closed(f));
        EXPECT_EQ(state(f), (uint32_t)P2P_UPLOAD_DEAD);
        EXPECT_EQ(reason(f), c.reason);
        EXPECT_TRUE(f->destroyed);
        EXPECT_LE(p2p_upload_pipe_body_capacity(pipe_of(f)), 0u);
    }
}

// An ignored command's megabyte goes through a small scratch; the pipe
// still answers afterwards.
TEST_F(PipeTest, IgnoredHugeBodyLeavesMemoryFlat) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = accept();
    // A type-120 command declaring 1 + 2^20 bytes, whose 1 MiB body of 0x77 ends at 9 + 1048576 =
    // 1048585. A bodiless type-115 command follows in the same feed.
    std::vector<uint8_t> cmd = header(62, 1 + (1 << 20), 120);
    const std::vector<uint8_t> q = header(62, 1, 115);
    const size_t body_end = cmd.size() + (1 << 20);
    cmd.resize(body_end + q.size(), 0x77);
    std::copy(q.begin(), q.end(), cmd.begin() + (std::ptrdiff_t)body_end);
    feed(f, cmd);
    EXPECT_FALSE(closed(f));
    uint32_t cap = 0;
    dmgr_test::on_kernel([&] { cap = p2p_upload_pipe_body_capacity(pipe_of(f)); });
    EXPECT_LE(cap, (uint32_t)P2P_UPLOAD_SCRATCH);
    // The single 116 shows the parser found the 115 header right after the skipped body.
    EXPECT_TRUE(wait_sent(f, 116, 1));
    EXPECT_EQ(sent(f, 116).size(), 1u);
}

// Four handshakes in turn: version 65 gets 109, file size 0 gets 110, an unstored gcid gets 102,
// and a matching one gets 0. So the counters show 4 handshakes, 3 refused and 1 accepted.
TEST_F(PipeTest, HandshakeResults) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    lp::Handshake old = handshake(65);
    FakeAdapter *f65 = handshaken(109, old);
    EXPECT_FALSE(closed(f65));  // stays until it idles out
    lp::Handshake empty = handshake();
    empty.file_size = 0;
    handshaken(110, empty);
    lp::Handshake other = handshake();
    other.gcid = fs_driver::gcid_of(4);
    handshaken(102, other);
    FakeAdapter *ok = handshaken(0);
    // The answer as a peer reads it: version 69, the units, the node id.
    auto a = sent(ok, 101);
    ASSERT_EQ(a.size(), 1u);
    auto parsed = lp::parse_handshake_answer(lp::Command{a[0].version, 101, a[0].body});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->complete);
    EXPECT_EQ(parsed->version, 69u);
    EXPECT_EQ(parsed->unit_a, 16384u);
    EXPECT_EQ(parsed->node_id.size(), 12u);
    // The unchoke went first.
    auto cmds = commands(ok->output);
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].type, 114);
    upload_manager_counts c = counts();
    EXPECT_EQ(c.handshakes, 4u);
    EXPECT_EQ(c.refused, 3u);
    EXPECT_EQ(c.handshake_ok_cnt, 1u);
    EXPECT_EQ(c.gcid_not_exit, 1u);
    // 60 seconds idle, not 60 ms.
    advance(59000);
    EXPECT_FALSE(closed(f65));
    advance(2000);
    EXPECT_TRUE(closed(f65));
}

// The encryption byte is the last byte of the 101 body. Only version 69 asking for 1 gets 1;
// version 68 asking for 1, or version 69 asking for 0, gets 0.
TEST_F(PipeTest, EncryptionByteFollowsVersionRequestAndSetting) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    struct Case {
        uint32_t version;
        uint8_t asked;
        uint8_t want;
    } cases[] = {{69, 1, 1}, {68, 1, 0}, {69, 0, 0}};
    for (const Case &c : cases) {
        FakeAdapter *f = handshaken(0, handshake(c.version, c.asked));
        auto a = sent(f, 101);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].body.back(), c.want) << c.version << " " << (int)c.asked;
    }
}

// With encryption disabled in the settings, version 69 asking for 1 gets 0. With the id check on,
// a handshake whose p2p_id is 0 closes the pipe without any 101 answer.
TEST_F(PipeTest, SettingsRefuseMissingIdsAndScrambling) {
    ASSERT_NO_FATAL_FAILURE(
        start_server("[p2p_upload]\np2p_upload_check_p2pid=1\n"
                     "p2p_upload_enable_encrypt=0\n"));
    FakeAdapter *f = handshaken(0, handshake(69, 1));
    EXPECT_EQ(sent(f, 101)[0].body.back(), 0);
    lp::Handshake noid = handshake();
    noid.p2p_id = 0;
    FakeAdapter *g = accept();
    feed(g, lp::handshake_command(noid));
    EXPECT_TRUE(closed(g));
    EXPECT_EQ(reason(g), P2P_UPLOAD_ERR_NO_P2P_ID);
    EXPECT_EQ(sent(g, 101).size(), 0u);
}

// The ceiling is overridden to 3 pipes, so the first three handshakes are accepted and the fourth
// is denied and answered 106.
TEST_F(PipeTest, CeilingDeniesTheFourthAndItsHandshakeGets106) {
    g_zc_host.pipe_ceiling.store(3);
    g_zc_host.pipe_ceiling_overridden.store(1);
    ASSERT_NO_FATAL_FAILURE(start_server());
    for (int i = 0; i < 3; i++) {
        handshaken(0);
    }
    handshaken(106);
    upload_manager_counts c = counts();
    EXPECT_EQ(c.accepted, 3u);
    EXPECT_EQ(c.denied, 1u);
    EXPECT_EQ(c.refused_too_many, 1u);
    EXPECT_EQ(c.ceiling, 3u);
}

TEST_F(PipeTest, RequestsSplitIntoUnitsAndBadOnesClose) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = handshaken(0);
    // Offset 16384, length 57344, unit 16384 give four pieces: three full ones at 16384, 32768 and
    // 49152, then 8192 bytes at 65536. Each piece comes back as data version 54, result 0, checked
    // against the seeded content.
    feed(f, lp::request_command(16384, 3 * 16384 + 8192, 16384));
    ASSERT_TRUE(wait_sent(f, 107, 4));
    auto d = data_of(sent(f, 107));
    ASSERT_EQ(d.size(), 4u);
    for (size_t i = 0; i < d.size(); i++) {
        EXPECT_EQ(d[i].offset, 16384 + i * 16384);
        EXPECT_EQ(d[i].length, i < 3 ? 16384u : 8192u);
        EXPECT_EQ(d[i].version, 54u);
        EXPECT_EQ(d[i].result, 0);
        EXPECT_EQ(
            localnet::fixture_mismatch(kPipeSeed, d[i].offset, d[i].payload.data(), d[i].length),
            d[i].length);
    }
    // Units 0 and 65537 are refused. 65 KiB in 1 KiB units makes 65 pieces. An offset of
    // UINT64_MAX - 10 runs past the end of the range.
    struct Case {
        uint64_t offset, length;
        uint32_t unit;
        int32_t reason;
    } bad[] = {
        {0, 100, 0, P2P_UPLOAD_ERR_BAD_UNIT},
        {0, 100, 65537, P2P_UPLOAD_ERR_BAD_UNIT},
        {0, 65ull * 1024, 1024, P2P_UPLOAD_ERR_TOO_MANY_PIECES},
        {UINT64_MAX - 10, 100, 16384, P2P_UPLOAD_ERR_TOO_MANY_PIECES},
        {0, UINT64_MAX, 16384, P2P_UPLOAD_ERR_TOO_MANY_PIECES},  // the count must not wrap
    };
    for (const Case &c : bad) {
        FakeAdapter *g = handshaken(0);
        feed(g, lp::request_command(c.offset, c.length, c.unit));
        EXPECT_TRUE(closed(g)) << c.unit;
        EXPECT_EQ(reason(g), c.reason) << c.length;
    }
}

// A stopped reader: at most four units are held, and requests beyond 63
// pending pieces are refused.
TEST_F(PipeTest, StoppedReaderHoldsFourUnitsAndPendingIsBounded) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = handshaken(0);
    // hold_sends keeps each sent buffer alive, so the pipe stops reading once four units are held.
    dmgr_test::on_kernel([&] { f->hold_sends = true; });
    // Offset 0, length 64, unit 1 asks for 64 one-byte pieces.
    feed(f, lp::request_command(0, 64, 1));
    int held = 0;
    uint32_t pending = 0;
    // Reads go one at a time through the store until four units are held.
    EXPECT_TRUE(dmgr_test::wait_for([&] {
        dmgr_test::on_kernel([&] {
            f->deliver();
            held = f->live_buffers;
            pending = pipe_of(f)->piece_count;
        });
        return held >= 4;
    }));
    // The pause and settle let any further read start before the counts are checked; the counts
    // must stay at 4 held and 60 pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    settle(f);
    dmgr_test::on_kernel([&] {
        held = f->live_buffers;
        pending = pipe_of(f)->piece_count;
    });
    EXPECT_EQ(held, 4);
    EXPECT_EQ(pending, 60u);
    // Four more pieces take pending from 60 to 64 and are accepted; one further piece closes the
    // pipe.
    feed(f, lp::request_command(64, 4, 1));
    EXPECT_FALSE(closed(f));
    feed(f, lp::request_command(68, 1, 1));
    EXPECT_TRUE(closed(f));
    EXPECT_EQ(reason(f), P2P_UPLOAD_ERR_TOO_MANY_PIECES);
}

// Both requests get zero-length data answers with the read-failed result. The second answer's
// offset of 16384 shows the answers keep request order.
TEST_F(PipeTest, NoDataBeforeAnAnswerOfZero) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    // A request first, then a refused handshake: both get result 104.
    FakeAdapter *f = accept();
    feed(f, lp::request_command(0, 16384, 16384));
    feed(f, lp::handshake_command(handshake(65)));
    feed(f, lp::request_command(16384, 16384, 16384));
    ASSERT_TRUE(wait_sent(f, 107, 2));
    auto d = data_of(sent(f, 107));
    ASSERT_EQ(d.size(), 2u);
    for (const lp::Data &x : d) {
        EXPECT_EQ(x.result, P2P_UPLOAD_RESULT_READ_FAILED);
        EXPECT_EQ(x.length, 0u);
    }
    EXPECT_EQ(d[1].offset, 16384u);
}

// Interested before any handshake closes the pipe. After a good handshake, the answer reports the
// single range from 0 to kContent and 100 percent, since the whole content is stored.
TEST_F(PipeTest, InterestedBeforeHandshakeClosesAfterItAnswers) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = accept();
    feed(f, lp::interested_command(5));
    EXPECT_TRUE(closed(f));
    EXPECT_EQ(reason(f), P2P_UPLOAD_ERR_INTEREST_EARLY);
    FakeAdapter *g = handshaken(0);
    feed(g, lp::interested_command(1));
    ASSERT_TRUE(wait_sent(g, 103, 1));
    auto a = sent(g, 103);
    ASSERT_EQ(a.size(), 1u);
    uint8_t percent = 0;
    auto ranges = lp::parse_interested_answer(lp::Command{a[0].version, 103, a[0].body}, &percent);
    ASSERT_TRUE(ranges.has_value());
    ASSERT_EQ(ranges->size(), 1u);
    EXPECT_EQ((*ranges)[0].first, 0u);
    EXPECT_EQ((*ranges)[0].second, kContent);
    EXPECT_EQ(percent, 100);
}

// Store reads parked on the worker by the file-call hook.
std::atomic<int> g_park_reads{0};
zeph_test::Latch *g_release = nullptr;
std::atomic<int> g_parked{0};
// Runs on the worker before each store file call; returning 0 lets the call go ahead. g_parked
// counts parked reads so the test can wait for one, and each wait is bounded to 10 s.
int park_or_fail(int op, const char *) {
    if (op != VX_FS_OP_READ) {
        return 0;
    }
    if (g_park_reads.load() == 2) {
        return EIO;
    }
    if (g_park_reads.load() == 1 && g_release != nullptr) {
        g_parked++;
        g_release->wait(10000);
    }
    return 0;
}

TEST_F(PipeTest, FailedReadAnswers104) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = handshaken(0);
    // Only this first read fails. The hook is removed once the answer arrives, and the pipe must
    // stay open.
    g_park_reads = 2;
    vx_hook_set_fs_fault(park_or_fail);
    feed(f, lp::request_command(0, 16384, 16384));
    ASSERT_TRUE(wait_sent(f, 107, 1));
    vx_hook_set_fs_fault(nullptr);
    g_park_reads = 0;
    auto d = data_of(sent(f, 107));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].result, P2P_UPLOAD_RESULT_READ_FAILED);
    EXPECT_EQ(d[0].length, 0u);
    EXPECT_FALSE(closed(f));
}

class ParkedReadTest : public PipeTest {
  protected:
    // Requests [0, length) and waits until its first store read is parked.
    void request_parked(FakeAdapter *f, uint64_t length, zeph_test::Latch *release) {
        g_release = release;
        g_parked = 0;
        g_park_reads = 1;
        vx_hook_set_fs_fault(park_or_fail);
        feed(f, lp::request_command(0, length, 16384));
        ASSERT_TRUE(dmgr_test::wait_for([] { return g_parked.load() >= 1; }));
    }
};

// Three units are requested and the first read is parked. The cancel (108) is answered with 109
// while that read is still parked. After release, only the parked piece at offset 0 is sent.
TEST_F(ParkedReadTest, CancelDuringAParkedReadStillSendsThatPiece) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = handshaken(0);
    zeph_test::Latch release;
    ASSERT_NO_FATAL_FAILURE(request_parked(f, 3 * 16384, &release));
    feed(f, header(62, 1, 108));
    EXPECT_TRUE(wait_sent(f, 109, 1));
    EXPECT_EQ(sent(f, 109).size(), 1u);
    g_park_reads = 0;
    release.open();
    ASSERT_TRUE(dmgr_test::wait_for([&] {
        settle(f);
        return !sent(f, 107).empty();
    }));
    settle(f);
    vx_hook_set_fs_fault(nullptr);
    g_release = nullptr;
    auto d = data_of(sent(f, 107));
    ASSERT_EQ(d.size(), 1u);  // the queue was dropped
    EXPECT_EQ(d[0].offset, 0u);
    EXPECT_EQ(d[0].length, 16384u);
}

// Closed while a read is parked: the pipe waits for the read and the
// adapter's close before anything is freed.
TEST_F(ParkedReadTest, CloseWaitsForTheReadAndTheTransport) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = handshaken(0);
    zeph_test::Latch release;
    ASSERT_NO_FATAL_FAILURE(request_parked(f, 16384, &release));
    // While the read is parked, the pipe waits in CLOSE_PENDING and the adapter is not destroyed.
    // Releasing the read lets it reach DEAD with END_PIPE and no live buffers.
    feed(f, header(62, 1, 112));  // the peer ends the pipe
    EXPECT_EQ(state(f), (uint32_t)P2P_UPLOAD_CLOSE_PENDING);
    EXPECT_FALSE(f->destroyed);
    g_park_reads = 0;
    release.open();
    EXPECT_TRUE(dmgr_test::wait_for([&] {
        settle(f);
        return state(f) == P2P_UPLOAD_DEAD;
    }));
    vx_hook_set_fs_fault(nullptr);
    g_release = nullptr;
    EXPECT_TRUE(f->destroyed);
    EXPECT_EQ(reason(f), P2P_UPLOAD_ERR_END_PIPE);
    int live = -1;
    dmgr_test::on_kernel([&] { live = f->live_buffers; });
    EXPECT_EQ(live, 0);
}

// 1000 bytes a second: a 16406-byte unit leaves in chunks no larger than
// the allowance, over about 16 seconds; over the reliable-UDP room the bytes
// still arrive whole.
TEST_F(PipeTest, LimitedUnitLeavesInAllowanceChunks) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = handshaken(0);
    // A second pipe on an adapter with the reliable-UDP room, handshaken directly so it shares the
    // same limit.
    FakeAdapter *u = accept(PTL_ADAPTER_UDT_ROOM);
    feed(u, lp::handshake_command(handshake()));
    ASSERT_TRUE(wait_sent(u, 101, 1));
    g_zc_host.upload_limit.store(1000);
    g_zc_host.upload_limit_set.store(1);
    advance(1000);  // a period tick applies the limit
    // max_send is reset to 0 so it records only the largest send made under the limit.
    dmgr_test::on_kernel([&] { f->max_send = 0; });
    feed(f, lp::request_command(0, 16384, 16384));
    feed(u, lp::request_command(16384, 16384, 16384));
    uint64_t waited = 0;
    // Each step advances the clock 100 ms, up to 60 s, until both pipes have sent their unit. Two
    // units of 16406 bytes are 32812 bytes, so at 1000 B/s this takes about 33 s, hence the 30 s
    // to 36 s window.
    for (; waited < 60000 && (sent(f, 107).empty() || sent(u, 107).empty()); waited += 100) {
        advance(100, 100);
        dmgr_test::on_kernel([&] {
            f->deliver();
            u->deliver();
        });
    }
    // Two units of 16406 bytes at 1000 B/s: about 33 seconds together.
    EXPECT_GE(waited, 30000u);
    EXPECT_LE(waited, 36000u);
    EXPECT_LE(f->max_send, 1000u);
    for (FakeAdapter *x : {f, u}) {
        auto d = data_of(sent(x, 107));
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(
            localnet::fixture_mismatch(kPipeSeed, d[0].offset, d[0].payload.data(), d[0].length),
            d[0].length);
    }
}

// The pipe's read hint: 8 MiB in 16 KiB pieces of 256 KiB blocks looks up
// each block once and finds the other 15 pieces through the hint.
TEST_F(PipeTest, ReadHintSkipsTheIndexWithinABlock) {
    // 8 requests of 1 MiB in 16 KiB units make 64 pieces each, 512 reads in all. 8 MiB holds 32
    // blocks of 256 KiB, so 512 - 32 = 480 reads are expected to be counted as read-cache hits.
    // Every 37th piece is checked against the content.
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = handshaken(0);
    fs_stats before = {};
    fs_stats_get(&before);
    for (uint64_t mib = 0; mib < 8; mib++) {
        feed(f, lp::request_command(mib << 20, 1 << 20, 16384));
        ASSERT_TRUE(dmgr_test::wait_for([&] {
            dmgr_test::on_kernel([&] { f->deliver(); });
            return data_of(sent(f, 107)).size() == 64 * (mib + 1);
        }));
    }
    fs_stats after = {};
    fs_stats_get(&after);
    EXPECT_EQ(after.opt_read_cnt - before.opt_read_cnt, 512u);
    EXPECT_EQ(after.read_cache_hit_cnt - before.read_cache_hit_cnt, 480u);
    auto d = data_of(sent(f, 107));
    for (size_t i = 0; i < d.size(); i += 37) {
        EXPECT_EQ(
            localnet::fixture_mismatch(kPipeSeed, d[i].offset, d[i].payload.data(), d[i].length),
            d[i].length);
    }
}

// A pipe sending under a 4000 B/s limit: data units leave in chunks.
class SlowPipeTest : public PipeTest {
  protected:
    // The limit of 4000 B/s takes effect on the one-second tick that advance(1000) triggers.
    FakeAdapter *slow_pipe() {
        FakeAdapter *f = handshaken(0);
        g_zc_host.upload_limit.store(4000);
        g_zc_host.upload_limit_set.store(1);
        advance(1000);
        return f;
    }
    // Runs the clock in 100 ms ticks while more is wanted (bounded).
    void run_ticks(FakeAdapter *f, int ticks, const std::function<bool()> &more) {
        // Each tick moves the clock 100 ms and runs the adapter's loop. The loop stops after ticks
        // rounds or as soon as more returns false.
        for (int i = 0; i < ticks && more(); i++) {
            advance(100, 100);
            dmgr_test::on_kernel([&] { f->deliver(); });
        }
    }
    // The order of the commands of these types in the output, and every
    // data payload checked against the content.
    std::vector<uint8_t> order_of(FakeAdapter *f, std::vector<uint8_t> types) {
        std::vector<Sent> cmds;
        dmgr_test::on_kernel([&] { cmds = commands(f->output); });
        std::vector<uint8_t> order;
        for (const Sent &c : cmds) {
            if (std::find(types.begin(), types.end(), c.type) != types.end()) {
                order.push_back(c.type);
            }
        }
        for (const lp::Data &x : data_of(sent(f, 107))) {
            EXPECT_EQ(localnet::fixture_mismatch(kPipeSeed, x.offset, x.payload.data(), x.length),
                      x.length);
        }
        return order;
    }
};

// Control commands go before data, but never into the middle of a data
// command that has started to leave.
TEST_F(SlowPipeTest, ControlGoesFirstButNotInsideAStartedUnit) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = slow_pipe();
    feed(f, lp::request_command(0, 2 * 16384, 16384));
    size_t before = 0;
    dmgr_test::on_kernel([&] { before = f->output.size(); });
    // Bytes already in the output show the first unit had begun to leave before the 115 command
    // was fed. So the expected order is 107, then 116, then the second 107.
    ASSERT_GT(before, 0u);  // the first unit has started
    feed(f, header(62, 1, 115));
    run_ticks(f, 200, [&] { return data_of(sent(f, 107)).size() < 2; });
    EXPECT_EQ(order_of(f, {107, 116}), (std::vector<uint8_t>{107, 116, 107}));
}

// A cancel drops the queued units but finishes the one that started.
TEST_F(SlowPipeTest, CancelFinishesAStartedUnit) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    FakeAdapter *f = slow_pipe();
    feed(f, lp::request_command(0, 3 * 16384, 16384));
    feed(f, header(62, 1, 108));
    // 100 ticks give 10 s at 4000 B/s, room for 40000 bytes. That is enough for two 16406-byte
    // units, so a single 107 before the 109 shows the queued units were dropped.
    run_ticks(f, 100, [] { return true; });
    EXPECT_EQ(order_of(f, {107, 109}), (std::vector<uint8_t>{107, 109}));
    EXPECT_FALSE(closed(f));
}

}  // namespace
}  // namespace upload_test
