// Content keys: the request as the key server checks it, every kind of bad
// answer, scrambling over key maps, and fetches over loopback inside a
// running frame against localnet's key server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/mempool.h"
#include "localnet/lib/key_server.h"
#include "localnet/lib/key_wire.h"
#include "socket_wrapper/socket_interface.h"
#include "tests/node/asyn_frame/frame_fixture.h"
#include "upload_manager/p2p_upload_key_manager.h"

namespace {

namespace lk = localnet::keys;
using Bytes = std::vector<uint8_t>;

// The 20-byte content id used by every request and context in these tests.
const Bytes kGcid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Parameter 0xABCDEF is fixed. The builder's buffer is copied out and freed with vx_free.
Bytes build(uint64_t file_size, std::vector<p2p_key_range> ranges, uint32_t seq = 0) {
    uint8_t *out = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(p2p_upload_key_build_request(kGcid.data(), file_size, 0xABCDEF, seq, ranges.data(),
                                           (uint32_t)ranges.size(), &out, &len),
              0);
    Bytes b(out, out + len);
    vx_free(out);
    return b;
}

TEST(UploadKeyRequest, OneRangeIs76BytesScrambledWithItsHeader) {
    Bytes req = build(8 << 20, {{0, 8 << 20}}, 3);
    ASSERT_EQ(req.size(), 76u);
    // Bytes 4 to 7 hold 0x4C, which is 76, the whole request's length.
    const uint8_t head[8] = {0x01, 0x00, 0x00, 0x00, 0x4C, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(req.data(), head, 8), 0);
    // Unscrambled, the body holds the fields in place.
    Bytes plain = req;
    // The body from byte 16 on is XORed with the first 8 header bytes in turn: byte 16 with
    // head[0], byte 23 with head[7], byte 24 with head[0] again.
    for (size_t i = 16; i < plain.size(); i++) {
        plain[i] ^= head[(i - 16) % 8];
    }
    uint64_t param = 0, size = 0;
    memcpy(&param, plain.data() + 16, 8);
    memcpy(&size, plain.data() + 24, 8);
    EXPECT_EQ(param, 0xABCDEFu);
    EXPECT_EQ(size, 8u << 20);
    EXPECT_EQ(memcmp(plain.data() + 32, kGcid.data(), 20), 0);
    // tail starts at 7 so the check can tell that the field was really read as 0.
    uint32_t n = 0, tail = 7;
    memcpy(&n, plain.data() + 52, 4);
    memcpy(&tail, plain.data() + 72, 4);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(tail, 0u);
    // The CRC is zlib's over the scrambled request with its own field 0.
    Bytes zero = req;
    memset(zero.data() + 12, 0, 4);
    uint32_t crc = 0;
    memcpy(&crc, req.data() + 12, 4);
    EXPECT_EQ(crc, (uint32_t)crc32(0L, zero.data(), (uInt)zero.size()));
    // And the key server, with its own codec, takes it.
    std::string error;
    auto q = lk::parse_request(req, &error);
    ASSERT_TRUE(q.has_value()) << error;
    EXPECT_EQ(q->seq, 3u);
    ASSERT_EQ(q->ranges.size(), 1u);
    EXPECT_EQ(q->ranges[0].second, 8u << 20);
}

// What the node makes of an answer: -1 for a bad one, else the keys, which
// must undo as localnet's client undoes them.
int decode_answer(const Bytes &answer, p2p_upload_key_map *map) {
    if (answer.size() < P2P_KEY_HEADER_SIZE) {
        return -1;
    }
    uint32_t body_len = 0;
    if (p2p_upload_key_answer_body_len(answer.data(), &body_len) != 0) {
        return -1;
    }
    // The subtraction cannot wrap, because the size was checked against the header size first.
    if (answer.size() - P2P_KEY_HEADER_SIZE < body_len) {
        return -1;  // the connection would end first
    }
    Bytes body(answer.begin() + P2P_KEY_HEADER_SIZE,
               answer.begin() + P2P_KEY_HEADER_SIZE + body_len);
    p2p_upload_key_xor_body(answer.data(), body.data(), body_len);
    return p2p_upload_key_decode(body.data(), body_len, map);
}

struct AnswerCase {
    const char *fault;
    int decode;            // the decode's result
    bool whole_scrambles;  // a payload over the whole content scrambles
};

TEST(UploadKeyAnswer, BadAnswersAreRefusedGoodOnesMatchLocalnet) {
    const uint64_t size = 3 * 1024 * 1024 + 123;
    const AnswerCase cases[] = {
        {"none", 0, true},        {"total_10", -1, false},   {"total_huge", -1, false},
        {"key_len_0", -1, false}, {"key_len_33", -1, false}, {"count_beyond", -1, false},
        {"no_keys", -1, false},   {"gap", 0, false},         {"overlap", 0, true},
        {"duplicate", 0, true},
    };
    lk::Request q;
    q.gcid = kGcid;
    q.file_size = size;
    Bytes content(size);
    for (size_t i = 0; i < size; i++) {
        content[i] = (uint8_t)(i * 7 + 3);
    }
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.fault);
        // A new server per case, built with seed 9 and the named fault.
        lk::KeyServer server(9, *lk::fault_named(c.fault));
        Bytes answer = server.answer_for(q);
        p2p_upload_key_map map = {};
        ASSERT_EQ(decode_answer(answer, &map), c.decode);
        if (c.decode != 0) {
            EXPECT_EQ(map.count, 0u);
            continue;
        }
        // localnet's own path, which takes the header as its first 16 bytes.
        Bytes body(answer.begin() + 16, answer.end());
        lk::xor_body(answer.data(), body.data(), body.size());
        auto theirs = lk::parse_answer_body(body);
        ASSERT_TRUE(theirs.has_value());
        // In pieces of uneven sizes, as pipes send them.
        Bytes mine = content;
        bool all = true;
        for (uint64_t at = 0; at < size;) {
            // Chunk length is 16384 plus at % 5000: 16384 at offset 0, then 16384 + 1384 = 17768
            // at offset 16384.
            uint32_t n = (uint32_t)std::min<uint64_t>(size - at, 16384 + (at % 5000));
            // Once a scramble fails, all stays false, and later chunks are neither scrambled nor
            // checked.
            all = all && p2p_upload_key_map_scramble(&map, mine.data() + at, at, n) == 0;
            if (all) {
                ASSERT_TRUE(lk::apply(*theirs, mine.data() + at, at, n));
                ASSERT_EQ(memcmp(mine.data() + at, content.data() + at, n), 0) << at;
            }
            at += n;
        }
        EXPECT_EQ(all, c.whole_scrambles);
        p2p_upload_key_map_clear(&map);
    }
}

TEST(UploadKeyScramble, EachKeyStartsAtThePayloadsFirstByteInItsRange) {
    p2p_upload_key_entry e[2] = {};
    e[0] = {0, 100, 3, {0x10, 0x20, 0x30}};
    e[1] = {100, 100, 2, {0xA0, 0xB0}};
    p2p_upload_key_map map = {e, 2};
    uint8_t payload[10] = {};
    // Both keys restart at the payload's first byte in their range. Offsets 95 to 99 get range 0's
    // key from its start (10 20 30 10 20), and offsets 100 to 104 get range 1's (A0 B0 A0 B0 A0).
    // The payload is zero, so it ends up holding the keys themselves.
    ASSERT_EQ(p2p_upload_key_map_scramble(&map, payload, 95, 10), 0);
    const uint8_t want[10] = {0x10, 0x20, 0x30, 0x10, 0x20, 0xA0, 0xB0, 0xA0, 0xB0, 0xA0};
    EXPECT_EQ(memcmp(payload, want, 10), 0);
    // Past the last range, or before the first: no key.
    EXPECT_EQ(p2p_upload_key_map_scramble(&map, payload, 195, 10), -1);
    p2p_upload_key_entry late = {50, 10, 1, {1}};
    p2p_upload_key_map gap_first = {&late, 1};
    EXPECT_EQ(p2p_upload_key_map_scramble(&gap_first, payload, 0, 10), -1);
    // Offsets that would wrap are refused.
    EXPECT_EQ(p2p_upload_key_map_scramble(&map, payload, UINT64_MAX - 3, 10), -1);
}

// Fetches inside a running frame.
class UploadKeyFetch : public ::testing::Test {
  protected:
    // Frame first, then the socket wrapper on the kernel thread. TearDown undoes them in reverse,
    // and clears the endpoint before the server stops.
    void SetUp() override {
        asyn_frame_set_user_hooks(nullptr, nullptr);
        ASSERT_EQ(asyn_frame_start(0, 0), 0);
        frame_test::on_kernel([] { socket_wrapper_init(); });
    }
    void TearDown() override {
        frame_test::on_kernel([] { socket_wrapper_uninit(); });
        EXPECT_EQ(asyn_frame_stop(), 0);
        p2p_upload_key_set_endpoint(nullptr, 0);
        server->stop();
    }
    void serve(lk::Fault f) {
        server->set_fault(f);
        std::string error;
        // Port 0 takes any free port, so the endpoint can only be set after start().
        ASSERT_TRUE(server->start(0, &error)) << error;
        p2p_upload_key_set_endpoint("127.0.0.1", server->port());
    }

    // One fetch of [0, size) on a new context; the callback's result.
    struct Fetch {
        p2p_upload_key_ctx *ctx = nullptr;
        std::atomic<int> calls{0};
        // err starts at 1, so a 0 can only come from the callback. Both fields are atomic because
        // the callback runs on the kernel thread while the test thread reads them.
        std::atomic<int32_t> err{1};
    };
    static void on_done(int32_t err, void *user) {
        Fetch *f = (Fetch *)user;
        f->err = err;
        f->calls++;
    }
    // Runs on the kernel thread. An ASSERT inside the lambda leaves only the lambda.
    void start(Fetch *f, uint64_t size) {
        frame_test::on_kernel([&] {
            ASSERT_EQ(p2p_upload_key_create(&f->ctx, kGcid.data(), size, 42), 0);
            p2p_key_range r = {0, size};
            ASSERT_EQ(p2p_upload_key_fetch(f->ctx, &r, 1, on_done, f), 0);
        });
    }
    bool wait_calls(Fetch *f, int n) {
        return frame_test::kernel_wait_for([&] { return f->calls.load() >= n; });
    }
    static uint32_t live() {
        uint32_t n = 0;
        frame_test::on_kernel([&] { n = p2p_upload_key_live_contexts(); });
        return n;
    }

    std::unique_ptr<lk::KeyServer> server = std::make_unique<lk::KeyServer>(9);
};

TEST_F(UploadKeyFetch, FetchThenASecondFetchCompletesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(serve(lk::Fault::byte_writes));
    Fetch f;
    start(&f, 1 << 20);
    ASSERT_TRUE(wait_calls(&f, 1));
    EXPECT_EQ(f.err.load(), 0);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_TRUE(server->requests()[0].ok) << server->requests()[0].error;
    int during = -1;
    // The range is already held, so the callback runs inside the fetch call and no second request
    // reaches the server.
    frame_test::on_kernel([&] {
        p2p_key_range r = {0, 1 << 20};
        p2p_upload_key_fetch(f.ctx, &r, 1, on_done, &f);
        during = f.calls.load();
    });
    EXPECT_EQ(during, 2);  // before fetch returned
    EXPECT_EQ(server->requests().size(), 1u);
    frame_test::on_kernel([&] { p2p_upload_key_release(f.ctx); });
    EXPECT_TRUE(frame_test::kernel_wait_for([] { return p2p_upload_key_live_contexts() == 0; }));
}

TEST_F(UploadKeyFetch, ServerFaultsReachTheCallerAsErrors) {
    for (lk::Fault fault : {lk::Fault::close, lk::Fault::total_10, lk::Fault::no_keys,
                            lk::Fault::key_len_33, lk::Fault::total_huge}) {
        // A fresh server for each fault, so requests from one fault's round never mix with the
        // next.
        server = std::make_unique<lk::KeyServer>(9);
        ASSERT_NO_FATAL_FAILURE(serve(fault));
        Fetch f;
        start(&f, 1 << 20);
        ASSERT_TRUE(wait_calls(&f, 1)) << (int)fault;
        EXPECT_NE(f.err.load(), 0) << (int)fault;
        frame_test::on_kernel([&] { p2p_upload_key_release(f.ctx); });
        EXPECT_TRUE(
            frame_test::kernel_wait_for([] { return p2p_upload_key_live_contexts() == 0; }));
    }
}

// Released while its operations run: no callback, freed once the
// cancellations came back.
TEST_F(UploadKeyFetch, ReleaseWhileWaitingFreesAfterTheCancellations) {
    // A silent server never answers, so the fetch stays pending. Round 0 releases it at once, and
    // round 1 only after the request has reached the server.
    ASSERT_NO_FATAL_FAILURE(serve(lk::Fault::silence));
    for (int round = 0; round < 2; round++) {
        Fetch f;
        start(&f, 1 << 20);
        if (round == 1) {
            // Wait until the request reached the silent server.
            ASSERT_TRUE(
                frame_test::kernel_wait_for([&] { return server->requests().size() >= 1; }));
        }
        frame_test::on_kernel([&] { p2p_upload_key_release(f.ctx); });
        EXPECT_TRUE(
            frame_test::kernel_wait_for([] { return p2p_upload_key_live_contexts() == 0; }));
        // Gives a late callback time to show up before the count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(f.calls.load(), 0);
    }
    EXPECT_EQ(live(), 0u);
}

}  // namespace
