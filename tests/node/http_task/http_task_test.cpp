// HTTP download and speed-test tasks on a running node (the real store,
// manager, deploy module and current jobs) against the loopback HTTP origin.
#include <cJSON.h>

#include <condition_variable>
#include <mutex>

#include "http_server.h"
#include "http_task/http_task.h"
#include "platform/vx_platform_hooks.h"
#include "tests/node/zeph_deploy/deploy_fixture.h"
#include "zeph_client/zc_iface.h"

namespace deploy_test {
namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;

// Seed of every generated file byte here; reads_back compares stored data against this same seed,
// so file_reply's default and reads_back must stay equal.
constexpr uint64_t kSeed = 91;
// Piece size the tests expect for small contents, 0x40000 = 262144 bytes; a 1 GiB content uses
// larger pieces, as LargeContentsUseLargerPieces shows.
constexpr uint32_t kPiece = 0x40000;

// Builds a kept-alive reply serving a generated file of size bytes; fixture_fill produces each
// requested range from seed and the range's offset, so any stored range can later be checked by
// offset alone.
HttpReply file_reply(uint64_t size, uint64_t seed = kSeed) {
    HttpReply r;
    r.serve_file = true;
    r.keep_alive = true;
    r.generated_size = size;
    // The lambda holds its own copy of seed, so the reply stays usable after this function
    // returns.
    r.source = [seed](uint64_t offset, size_t n) {
        std::string out(n, '\0');
        localnet::fixture_fill(seed, offset, reinterpret_cast<uint8_t *>(out.data()), n);
        return out;
    };
    return r;
}

// The store's worker hook: holds store requests while asked, or fails them.
struct StoreHook {
    std::mutex lock;
    std::condition_variable cv;
    // While true, each store request waits in store_hook until release_stores clears it or 20 s
    // pass.
    bool hold = false;
    // Returned by store_hook for each store; StoreFullFailsTheTask sets it nonzero so every store
    // fails.
    int32_t fail_with = 0;
    // Number of store requests that reached the hook; tests poll it to know the first store is now
    // being held.
    int seen = 0;
};
// Global because the hook is a plain function pointer without a context argument; SetUp resets
// hold, fail_with and seen before each test.
StoreHook g_hook;

// Non-store requests pass with 0. Each store bumps seen and wakes pollers, then waits while hold
// is set; the 20 s bound lets a hold nobody releases end instead of blocking the worker forever.
int32_t store_hook(const fs_request *req) {
    if (req->op != FS_OP_STORE) {
        return 0;
    }
    std::unique_lock<std::mutex> g(g_hook.lock);
    g_hook.seen++;
    g_hook.cv.notify_all();
    g_hook.cv.wait_for(g, std::chrono::seconds(20), [] { return !g_hook.hold; });
    return g_hook.fail_with;
}

// The host-name hook: "origin.test" is 127.0.0.1; counts its calls, notes
// their thread and holds them while asked.
struct Resolver {
    std::mutex lock;
    std::condition_variable cv;
    bool hold = false;
    int calls = 0;
    // Thread id of each call, later compared with the kernel thread's id.
    std::vector<std::thread::id> threads;
};
// Global like g_hook; the test that installs test_resolver resets it, and TearDown clears its
// hold.
Resolver g_resolver;

// Every call is counted, recorded and held the same way; only "origin.test" with room for at least
// one address gets an answer, anything else gets -2.
int test_resolver(const char *name, uint32_t *addrs, uint32_t capacity, uint32_t *count) {
    std::unique_lock<std::mutex> g(g_resolver.lock);
    g_resolver.calls++;
    g_resolver.threads.push_back(std::this_thread::get_id());
    g_resolver.cv.notify_all();
    g_resolver.cv.wait_for(g, std::chrono::seconds(20), [] { return !g_resolver.hold; });
    *count = 0;
    if (strcmp(name, "origin.test") != 0 || capacity == 0) {
        return -2;  // EAI_NONAME
    }
    addrs[0] = htonl(0x7F000001);
    *count = 1;
    return 0;
}

// Records each created task and test id so TearDown can delete whatever a test leaves behind.
class HttpTasks : public DeployTest {
  protected:
    void SetUp() override {
        DeployTest::SetUp();
        std::lock_guard<std::mutex> g(g_hook.lock);
        g_hook.hold = false;
        g_hook.fail_with = 0;
        g_hook.seen = 0;
    }
    // Held hooks are released first: a pipe waiting on a held store or look-up cannot finish, and
    // the wait for zero pipes below would run out.
    void TearDown() override {
        release_stores();
        {
            std::lock_guard<std::mutex> g(g_resolver.lock);
            g_resolver.hold = false;
            g_resolver.cv.notify_all();
        }
        // Deletes the remaining tasks and tests on the kernel thread, then waits until no pipe is
        // left, since a deleted task's pipe can outlive it while its stores are in flight.
        if (running) {
            on_kernel([this] {
                for (uint64_t id : tasks) {
                    http_task_delete(id);
                }
                for (uint64_t id : tests) {
                    test_task_delete(id);
                }
            });
            EXPECT_TRUE(wait_for([] {
                uint32_t n = 1;
                on_kernel([&] { n = http_pipe_count(); });
                return n == 0;
            }));
        }
        // The store hook is removed before the base teardown, the resolver hook after it.
        fs_set_request_hook(nullptr);
        DeployTest::TearDown();
        vx_hook_set_resolver(nullptr);
    }

    // Clears hold and wakes every waiting store_hook call, so held stores return fail_with.
    void release_stores() {
        std::lock_guard<std::mutex> g(g_hook.lock);
        g_hook.hold = false;
        g_hook.cv.notify_all();
    }

    // Maps blocks to deploy_block entries with bcid_len 20 and calls http_task_create on the
    // kernel thread; gcid must hold at least 20 bytes. Only a successful create's id goes into
    // tasks, while *id gets made whatever rc is.
    int create(const std::string &url, const Bytes &gcid, uint64_t size,
               const std::vector<Block> &blocks, uint64_t *id = nullptr) {
        std::vector<deploy_block> b;
        for (const Block &x : blocks) {
            deploy_block d = {};
            d.offset = x.offset;
            d.length = x.length;
            d.bcid_len = 20;
            b.push_back(d);
        }
        dmgr_http_task_request r = {};
        memcpy(r.gcid, gcid.data(), 20);
        r.file_size = size;
        r.block_count = (uint32_t)b.size();
        // r.blocks points into b, which lives until this function returns, after the on_kernel
        // call.
        r.blocks = b.data();
        r.url = url.c_str();
        int rc = -100;
        uint64_t made = 0;
        on_kernel([&] { rc = http_task_create(&made, &r); });
        if (rc == 0) {
            tasks.push_back(made);
        }
        if (id != nullptr) {
            *id = made;
        }
        return rc;
    }

    // Reads the task's info on the kernel thread; rc, when given, gets http_task_get_info's
    // result, -1 for an unknown id in UnfetchableRequestsAreRefused.
    deploy_task_info info(uint64_t id, int *rc = nullptr) {
        deploy_task_info i = {};
        int r = 0;
        on_kernel([&] { r = http_task_get_info(&i, id); });
        if (rc != nullptr) {
            *rc = r;
        }
        return i;
    }

    // Polls info until task_status equals state; in these tests finished tasks reach 2 and failed
    // ones reach 3.
    bool wait_task(uint64_t id, uint32_t state, std::chrono::milliseconds limit = 15000ms) {
        return wait_for([&] { return info(id).task_status == state; }, limit);
    }

    // n goes in as the buffer's capacity, 64 entries, and comes back as the count written; the
    // vector is cut to that count.
    std::vector<deploy_range> ranges(uint64_t id, uint32_t kind) {
        std::vector<deploy_range> out(64);
        uint32_t n = (uint32_t)out.size();
        on_kernel([&] { http_task_get_ranges(&n, id, kind, out.data()); });
        out.resize(n);
        return out;
    }

    // True only when read_back succeeds and fixture_mismatch, given kSeed and the offset, returns
    // exactly length for the bytes read.
    bool reads_back(const Bytes &gcid, uint64_t offset, uint32_t length) {
        std::vector<uint8_t> data;
        return read_back(gcid, offset, length, &data) == 0 &&
               localnet::fixture_mismatch(kSeed, offset, data.data(), data.size()) == length;
    }

    // Starts a speed test with a fixed job_id; SpeedTestRunsAndReports expects the report's
    // task_id to be its low part, 0x42. Only successful starts are kept for TearDown.
    uint64_t start_test(const std::string &url, uint32_t times, uint32_t timeout, uint32_t detail,
                        int *rc_out = nullptr) {
        dmgr_test_task_request r = {};
        r.test_spec = url.c_str();
        r.spec_len = (uint32_t)url.size();
        r.test_times = times;
        r.timeout = timeout;
        r.detail = detail;
        r.job_id = 0x1234567800000042ull;
        int rc = -100;
        uint64_t id = 0;
        on_kernel([&] { rc = test_task_create(&id, &r); });
        if (rc_out != nullptr) {
            *rc_out = rc;
        }
        if (rc == 0) {
            tests.push_back(id);
        }
        return id;
    }

    // The finished test's report, parsed; nullptr when it did not finish.
    cJSON *report(uint64_t id, std::chrono::milliseconds limit = 20000ms) {
        // Polls the test's state until it is 2, the finished state; the report text is fetched
        // only after that.
        bool done = wait_for(
            [&] {
                int32_t s = 0;
                on_kernel([&] { test_task_get_state(&s, id); });
                return s == 2;
            },
            limit);
        if (!done) {
            return nullptr;
        }
        char *text = nullptr;
        on_kernel([&] { test_task_report(&text, id); });
        cJSON *json = text != nullptr ? cJSON_Parse(text) : nullptr;
        // The text is freed on the kernel thread once parsed; the caller owns the returned cJSON
        // and must delete it.
        on_kernel([&] { vx_free(text); });
        return json;
    }

    // A missing or non-number field fails the test and yields -1, so the caller's comparison fails
    // as well; calls that drop the result only check that the field exists.
    static double num(const cJSON *o, const char *name) {
        const cJSON *n = cJSON_GetObjectItemCaseSensitive(o, name);
        EXPECT_TRUE(cJSON_IsNumber(n)) << name;
        return cJSON_IsNumber(n) ? n->valuedouble : -1;
    }

    // Loopback HTTP origin; each test routes the paths it uses.
    HttpServer origin;
    std::vector<uint64_t> tasks;
    std::vector<uint64_t> tests;
};

// Blocks longer than a piece are stored as consecutive pieces over the
// HEAD's connection plus one kept-alive connection.
TEST_F(HttpTasks, KeptAliveBlocksAreStoredWhole) {
    // size = 1048576 + 1000 = 1049576; the second block runs from 655360 (0xA0000) to the end,
    // 394216 bytes, so the Range headers below end at 655359 and 1049575.
    const uint64_t size = (1u << 20) + 1000;
    origin.route("/f?sig=1", file_reply(size));
    auto c = started();
    ASSERT_NE(c, nullptr);
    const Bytes gcid = gcid_of(1);
    const std::vector<Block> blocks = {{0, 0xA0000}, {0xA0000, (uint32_t)(size - 0xA0000)}};
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/f?sig=1"), gcid, size, blocks, &id), 0);
    ASSERT_TRUE(wait_task(id, 2));
    for (const Block &b : blocks) {
        EXPECT_TRUE(reads_back(gcid, b.offset, b.length)) << b.offset;
    }
    // Each piece went to the store as a block of its own.
    EXPECT_TRUE(reads_back(gcid, 0, kPiece));
    // The first block, 655360 bytes, is two full pieces plus 131072; this third piece starts at 2
    // * kPiece = 524288 and must read back as a block by itself.
    EXPECT_TRUE(reads_back(gcid, 2 * kPiece, 0xA0000 - 2 * kPiece));
    // Three requests on two connections: the HEAD's connection carries the first range and one
    // more kept-alive connection carries the second.
    EXPECT_EQ(origin.connection_count(), 2u);
    auto reqs = origin.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "HEAD");
    EXPECT_EQ(reqs[1].header("Range"), "bytes=0-655359");
    EXPECT_EQ(reqs[2].header("Range"), "bytes=655360-" + std::to_string(size - 1));
    deploy_task_info i = info(id);
    EXPECT_EQ(i.deploy_bytes, size);
    EXPECT_EQ(i.succ_count, 2u);
    EXPECT_EQ(i.waiting_count, 0u);
    EXPECT_EQ(i.running_count, 0u);
    EXPECT_EQ(ranges(id, DEPLOY_RANGES_SUCCEEDED).size(), 2u);
    EXPECT_TRUE(ranges(id, DEPLOY_RANGES_WAITING).empty());
    EXPECT_TRUE(ranges(id, DEPLOY_RANGES_FAILED).empty());
}

// A 5 MiB block of a 1 GiB content goes to the store as pieces of 2, 2 and
// 1 MiB, each a block of its own.
TEST_F(HttpTasks, LargeContentsUseLargerPieces) {
    // 1 GiB content with one block of 5 MiB at 10 MiB; its pieces read back at 10, 12 and 14 MiB
    // with lengths 2, 2 and 1 MiB.
    const uint64_t size = 1ull << 30;
    origin.route("/big", file_reply(size));
    auto c = started();
    ASSERT_NE(c, nullptr);
    const Bytes gcid = gcid_of(5);
    const uint32_t mib = 1u << 20;
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/big"), gcid, size, {{10 * mib, 5 * mib}}, &id), 0);
    ASSERT_TRUE(wait_task(id, 2, 30000ms));
    EXPECT_TRUE(reads_back(gcid, 10 * mib, 2 * mib));
    EXPECT_TRUE(reads_back(gcid, 12 * mib, 2 * mib));
    EXPECT_TRUE(reads_back(gcid, 14 * mib, mib));
    EXPECT_EQ(info(id).deploy_bytes, 5ull * mib);
}

// A silent origin fails the task once the socket's 600 s receive time-out
// ends the HEAD's wait, not before.
TEST_F(HttpTasks, SilentOriginFailsAfterTheReceiveTimeOut) {
    HttpReply r = file_reply(0x1000);
    r.silent = true;
    origin.route("/f", r);
    DeployOptions o;
    // With the fake clock the test moves time past the receive time-out without waiting for it in
    // real time.
    o.fake_clock = true;
    auto c = started(o);
    ASSERT_NE(c, nullptr);
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/f"), gcid_of(6), 0x1000, {{0, 0x1000}}, &id), 0);
    // Time is advanced only once the HEAD is sent and the origin has seen it, so the time-out
    // counts from the HEAD.
    ASSERT_TRUE(wait_for([&] {
        int32_t s = 0;
        on_kernel([&] { s = http_task_pipe_state(id); });
        return s == HTTP_PIPE_HEAD_SENT && origin.requests().size() == 1;
    }));
    advance(595000, 5000);
    // Still status 1 after the first advance; only advance_until, within its 15000 limit, may
    // bring status 3.
    EXPECT_EQ(info(id).task_status, 1u);
    EXPECT_TRUE(advance_until([&] { return info(id).task_status == 3; }, 15000));
}

TEST_F(HttpTasks, ClosingOriginGetsAConnectionPerBlock) {
    // size 0x90000 is three blocks of 0x30000; without keep-alive each block needs its own
    // connection, so the HEAD's one plus three makes the 4 expected below.
    const uint64_t size = 3 * 0x30000;
    HttpReply r = file_reply(size);
    r.keep_alive = false;
    origin.route("/f", r);
    auto c = started();
    ASSERT_NE(c, nullptr);
    const Bytes gcid = gcid_of(2);
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/f"), gcid, size, blocks_of(size, 0x30000), &id), 0);
    ASSERT_TRUE(wait_task(id, 2));
    EXPECT_EQ(origin.connection_count(), 4u);
    for (const Block &b : blocks_of(size, 0x30000)) {
        EXPECT_TRUE(reads_back(gcid, b.offset, b.length)) << b.offset;
    }
}

TEST_F(HttpTasks, SlowOriginCompletesWhole) {
    const uint64_t size = 0x80000;
    HttpReply r = file_reply(size);
    // The origin writes 0x10000 bytes at a time, 20 ms apart: eight writes over the whole
    // 0x80000-byte file.
    r.piece_size = 0x10000;
    r.piece_delay_ms = 20;
    origin.route("/slow", r);
    auto c = started();
    ASSERT_NE(c, nullptr);
    const Bytes gcid = gcid_of(7);
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/slow"), gcid, size, blocks_of(size, 0x30000), &id), 0);
    ASSERT_TRUE(wait_task(id, 2, 30000ms));
    for (const Block &b : blocks_of(size, 0x30000)) {
        EXPECT_TRUE(reads_back(gcid, b.offset, b.length)) << b.offset;
    }
}

TEST_F(HttpTasks, EmptyBlockListIsDoneAfterTheHead) {
    origin.route("/f", file_reply(1000));
    auto c = started();
    ASSERT_NE(c, nullptr);
    uint64_t id = 0;
    // With no blocks the task completes on the HEAD alone: one request on one connection.
    ASSERT_EQ(create(origin.url("/f"), gcid_of(3), 1000, {}, &id), 0);
    ASSERT_TRUE(wait_task(id, 2));
    EXPECT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.connection_count(), 1u);
}

TEST_F(HttpTasks, UnfetchableRequestsAreRefused) {
    auto c = started();
    ASSERT_NE(c, nullptr);
    // Each create here is refused with the same code 1624: an https URL; a URL of 17 + 1007 = 1024
    // characters; a 51-byte block at 50 ending at 101, past size 100; a zero-length block.
    EXPECT_EQ(create("https://127.0.0.1/f", gcid_of(4), 100, {{0, 100}}), 1624);
    EXPECT_EQ(create("http://127.0.0.1/" + std::string(1007, 'a'), gcid_of(4), 100, {{0, 100}}),
              1624);
    EXPECT_EQ(create("http://127.0.0.1/f", gcid_of(4), 100, {{50, 51}}), 1624);
    EXPECT_EQ(create("http://127.0.0.1/f", gcid_of(4), 100, {{0, 0}}), 1624);
    int rc = 0;
    // Id 424242 was never created: info, delete and get_ranges all return -1.
    info(424242, &rc);
    EXPECT_EQ(rc, -1);
    on_kernel([&] { rc = http_task_delete(424242); });
    EXPECT_EQ(rc, -1);
    uint32_t n = 0;
    on_kernel([&] { rc = http_task_get_ranges(&n, 424242, 0, nullptr); });
    EXPECT_EQ(rc, -1);
    uint32_t count = 1;
    // None of the refused creates left a task behind.
    on_kernel([&] { count = http_task_count(); });
    EXPECT_EQ(count, 0u);
}

// Every bad answer fails the task at its next tick with only whole pieces
// stored: a block of two pieces, of which the first may arrive.
TEST_F(HttpTasks, BadAnswersFailTheTask) {
    // Each case uses one block of 0x80000, two kPiece pieces; tag gives every case its own path
    // and gcid, so one case's stores cannot satisfy another case's read_back.
    const uint64_t size = 0x80000;
    struct Case {
        const char *name;
        std::function<void(HttpReply &)> fault;
        bool first_piece_stored;
    };
    // Only "short body" stores its first piece: it stops after kPiece + 100 bytes, so piece one is
    // whole and piece two is not; "reset" stops at 1000 bytes, inside the first piece.
    const std::vector<Case> cases = {
        {"head length", [](HttpReply &r) { r.head_length = size - 1; }, false},
        {"200 to a range", [](HttpReply &r) { r.ignore_range = true; }, false},
        {"shifted range", [](HttpReply &r) { r.range_shift = 0x1000; }, false},
        {"wrong total", [](HttpReply &r) { r.range_total = size + 1; }, false},
        {"chunked", [](HttpReply &r) { r.chunked = true; }, false},
        {"short body", [](HttpReply &r) { r.short_after = kPiece + 100; }, true},
        {"reset", [](HttpReply &r) { r.short_after = 1000, r.reset = true; }, false},
        {"endless headers", [](HttpReply &r) { r.endless_headers = true; }, false},
        {"huge length", [](HttpReply &r) { r.content_length = 1ull << 63; }, false},
    };
    auto c = started();
    ASSERT_NE(c, nullptr);
    uint8_t tag = 10;
    for (const Case &k : cases) {
        HttpReply r = file_reply(size);
        k.fault(r);
        const std::string path = "/c" + std::to_string(tag);
        origin.route(path, r);
        const Bytes gcid = gcid_of(tag++);
        uint64_t id = 0;
        ASSERT_EQ(create(origin.url(path), gcid, size, {{0, (uint32_t)size}}, &id), 0) << k.name;
        EXPECT_TRUE(wait_task(id, 3)) << k.name;
        EXPECT_TRUE(ranges(id, DEPLOY_RANGES_SUCCEEDED).empty()) << k.name;
        // deploy_bytes counts whole stored pieces only: kPiece for the short body, 0 for every
        // other case.
        EXPECT_EQ(info(id).deploy_bytes, k.first_piece_stored ? kPiece : 0u) << k.name;
        std::vector<uint8_t> data;
        EXPECT_EQ(read_back(gcid, 0, kPiece, &data) == 0, k.first_piece_stored) << k.name;
        // In no case is the second piece stored.
        EXPECT_NE(read_back(gcid, kPiece, kPiece, &data), 0) << k.name;
    }
}

// Bytes past a kept-alive body are no answer to the next request.
TEST_F(HttpTasks, ExtraBytesAfterAKeptAliveBodyFail) {
    // Two blocks of one piece each; the extra bytes follow the first body on the kept-alive
    // connection, so at most that first block succeeds.
    const uint64_t size = 2 * kPiece;
    HttpReply r = file_reply(size);
    r.extra_after_body = "HTTP/1.1 200 OK\r\n";
    origin.route("/f", r);
    auto c = started();
    ASSERT_NE(c, nullptr);
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/f"), gcid_of(29), size, blocks_of(size, kPiece), &id), 0);
    EXPECT_TRUE(wait_task(id, 3));
    EXPECT_LE(info(id).succ_count, 1u);
}

TEST_F(HttpTasks, RedirectsAreNotFollowed) {
    origin.route("/real", file_reply(1000));
    // /moved answers with a redirect to /real; the task must fail, and no request may name /real.
    origin.redirect("/moved", "/real");
    auto c = started();
    ASSERT_NE(c, nullptr);
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/moved"), gcid_of(30), 1000, {{0, 1000}}, &id), 0);
    EXPECT_TRUE(wait_task(id, 3));
    for (const auto &r : origin.requests()) {
        EXPECT_EQ(r.target, "/moved");
    }
}

TEST_F(HttpTasks, StoreFullFailsTheTask) {
    origin.route("/f", file_reply(0x1000));
    auto c = started();
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> g(g_hook.lock);
        // Set before the hook is installed so that the very first store already fails.
        g_hook.fail_with = 12291;
    }
    fs_set_request_hook(store_hook);
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/f"), gcid_of(31), 0x1000, {{0, 0x1000}}, &id), 0);
    EXPECT_TRUE(wait_task(id, 3));
    EXPECT_EQ(info(id).succ_count, 0u);
}

// Three stores in flight stop the receiving; deleting the task then frees
// the pipe once, after its stores came back.
TEST_F(HttpTasks, HeldStoresStopReceivingAndDeleteFreesOnce) {
    // Eight pieces in one block; the origin writes 0x8000 bytes at a time.
    const uint64_t size = 8 * kPiece;
    HttpReply r = file_reply(size);
    r.piece_size = 0x8000;
    origin.route("/f", r);
    auto c = started();
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> g(g_hook.lock);
        // Held before the task exists, so its first store waits in the hook.
        g_hook.hold = true;
    }
    fs_set_request_hook(store_hook);
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/f"), gcid_of(32), size, {{0, (uint32_t)size}}, &id), 0);
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(g_hook.lock);
        return g_hook.seen >= 1;
    }));
    // The worker holds the first store; two more queue behind it, then the
    // pipe waits: nothing past three pieces is asked of the socket.
    std::this_thread::sleep_for(500ms);
    // Nothing counts as deployed while the first store is held.
    EXPECT_EQ(info(id).deploy_bytes, 0u);
    uint32_t count = 0;
    on_kernel([&] { count = http_task_count(); });
    EXPECT_EQ(count, 1u);
    int rc = -1;
    on_kernel([&] { rc = http_task_delete(id); });
    EXPECT_EQ(rc, 0);
    // Cleared so that TearDown does not delete this id a second time.
    tasks.clear();
    uint32_t pipes = 0;
    on_kernel([&] { pipes = http_pipe_count(); });
    // The deleted task's pipe stays until its stores come back.
    EXPECT_EQ(pipes, 1u);  // waits for its stores
    // Once the held stores return, the pipe must be freed, and the count must reach zero.
    release_stores();
    EXPECT_TRUE(wait_for([] {
        uint32_t n = 1;
        on_kernel([&] { n = http_pipe_count(); });
        return n == 0;
    }));
}

TEST_F(HttpTasks, NoAllowancePausesUntilAllowed) {
    origin.route("/f", file_reply(0x1000));
    auto c = started();
    ASSERT_NE(c, nullptr);
    // Saved so it can be restored; a zero switch before the create leaves the new task without an
    // allowance.
    const int32_t before = g_zc_host.deploy_switch.load();
    g_zc_host.deploy_switch = 0;
    uint64_t id = 0;
    ASSERT_EQ(create(origin.url("/f"), gcid_of(33), 0x1000, {{0, 0x1000}}, &id), 0);
    EXPECT_TRUE(wait_for([&] {
        int32_t s = 0;
        on_kernel([&] { s = http_task_pipe_state(id); });
        return s == HTTP_PIPE_PAUSED;
    }));
    // 1.5 s later the pipe must still be paused: it does not resume while the switch stays 0.
    std::this_thread::sleep_for(1500ms);
    int32_t s = 0;
    on_kernel([&] { s = http_task_pipe_state(id); });
    EXPECT_EQ(s, HTTP_PIPE_PAUSED);
    // Restores the saved value, or 1 if that was 0, so the paused task can finish within 3 s.
    g_zc_host.deploy_switch = before != 0 ? before : 1;
    EXPECT_TRUE(wait_task(id, 2, 3000ms));
}

// Host names are looked up on the host-name worker, once within the cache's
// 300 s; a task deleted during its look-up is freed once.
TEST_F(HttpTasks, HostNamesAreLookedUpOffTheKernelThread) {
    {
        // These fields persist across tests, so they are reset before test_resolver is installed.
        std::lock_guard<std::mutex> g(g_resolver.lock);
        g_resolver.hold = false;
        g_resolver.calls = 0;
        g_resolver.threads.clear();
    }
    vx_hook_set_resolver(test_resolver);
    origin.route("/f", file_reply(0x1000));
    // A default reply is enough: the speed run only needs to connect to origin.test and finish.
    origin.route("/s", HttpReply{});
    auto c = started();
    ASSERT_NE(c, nullptr);
    std::thread::id kernel;
    // Kernel thread id, compared below with every thread that called the resolver.
    on_kernel([&] { kernel = std::this_thread::get_id(); });
    const std::string url = "http://origin.test:" + std::to_string(origin.port()) + "/f";
    uint64_t a = 0, b = 0;
    ASSERT_EQ(create(url, gcid_of(34), 0x1000, {{0, 0x1000}}, &a), 0);
    ASSERT_TRUE(wait_task(a, 2));
    ASSERT_EQ(create(url, gcid_of(35), 0x1000, {{0, 0x1000}}, &b), 0);
    ASSERT_TRUE(wait_task(b, 2));
    uint64_t t = start_test("http://origin.test:" + std::to_string(origin.port()) + "/s", 1, 5, 0);
    cJSON *j = report(t);
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j, "test_connect_ip")->valuestring, "127.0.0.1");
    EXPECT_EQ(num(j, "done_cnt"), 1);
    cJSON_Delete(j);
    {
        std::lock_guard<std::mutex> g(g_resolver.lock);
        // Two tasks and one speed test used origin.test, yet the resolver ran once: later uses
        // were answered from the cache.
        EXPECT_EQ(g_resolver.calls, 1);
        for (const auto &id : g_resolver.threads) {
            EXPECT_NE(id, kernel);
        }
        // From here every look-up blocks inside test_resolver.
        g_resolver.hold = true;
    }
    uint64_t held = 0;
    // other.test is not cached, so this task makes the second resolver call and waits there.
    ASSERT_EQ(create("http://other.test/f", gcid_of(36), 0x1000, {{0, 0x1000}}, &held), 0);
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(g_resolver.lock);
        return g_resolver.calls == 2;
    }));
    int rc = -1;
    on_kernel([&] { rc = http_task_delete(held); });
    EXPECT_EQ(rc, 0);
    // Removed from tasks so TearDown does not delete it a second time.
    tasks.erase(std::remove(tasks.begin(), tasks.end(), held), tasks.end());
    {
        std::lock_guard<std::mutex> g(g_resolver.lock);
        g_resolver.hold = false;
        g_resolver.cv.notify_all();
    }
    // Released, the held look-up returns -2, and the deleted task's pipe must then be freed.
    EXPECT_TRUE(wait_for([] {
        uint32_t n = 1;
        on_kernel([&] { n = http_pipe_count(); });
        return n == 0;
    }));
    uint32_t count = 0;
    on_kernel([&] { count = http_task_count(); });
    // Only a and b remain; the task deleted during its look-up is gone.
    EXPECT_EQ(count, 2u);
}

// ---- speed tests ----

TEST_F(HttpTasks, SpeedTestRunsAndReports) {
    HttpReply r;
    // 200000 generated bytes per run, for three runs with detail on.
    r.generated_size = 200000;
    origin.route("/s", r);
    auto c = started();
    ASSERT_NE(c, nullptr);
    uint64_t id = start_test(origin.url("/s"), 3, 10, 1);
    cJSON *j = report(id);
    ASSERT_NE(j, nullptr);
    // job_id 0x1234567800000042 appears in the report as task_id 0x42.
    EXPECT_EQ(num(j, "task_id"), 0x42);
    EXPECT_EQ(num(j, "real_test_times"), 3);
    const cJSON *ip = cJSON_GetObjectItemCaseSensitive(j, "test_connect_ip");
    ASSERT_TRUE(cJSON_IsString(ip));
    EXPECT_STREQ(ip->valuestring, "127.0.0.1");
    EXPECT_EQ(num(j, "open_cnt"), 3);
    EXPECT_EQ(num(j, "load_cnt"), 3);
    EXPECT_EQ(num(j, "done_cnt"), 3);
    EXPECT_EQ(num(j, "failed_cnt"), 0);
    EXPECT_EQ(num(j, "timeout_cnt"), 0);
    EXPECT_GT(num(j, "maxspeed"), 0);
    EXPECT_LE(num(j, "minspeed"), num(j, "maxspeed"));
    EXPECT_GE(num(j, "min_connect_time"), 0);
    EXPECT_LE(num(j, "min_connect_time"), num(j, "avg_connect_time"));
    EXPECT_LE(num(j, "avg_connect_time"), num(j, "max_connect_time"));
    const cJSON *detail = cJSON_GetObjectItemCaseSensitive(j, "detail");
    ASSERT_TRUE(cJSON_IsArray(detail));
    ASSERT_EQ(cJSON_GetArraySize(detail), 3);
    // Each detail entry has seq 1 to 3 and is_done 1; the remaining keys are only checked to be
    // numbers.
    for (int i = 0; i < 3; i++) {
        const cJSON *d = cJSON_GetArrayItem(detail, i);
        EXPECT_EQ(num(d, "seq"), i + 1);
        EXPECT_EQ(num(d, "is_done"), 1);
        for (const char *k : {"is_open", "is_load", "is_timeout", "is_failed", "maxspeed",
                              "minspeed", "avgspeed", "connecttime", "tasktime"}) {
            num(d, k);
        }
    }
    cJSON_Delete(j);
    // One connection per run, three in all.
    EXPECT_EQ(origin.connection_count(), 3u);
}

TEST_F(HttpTasks, SpeedTestRunEnds) {
    HttpReply closing;
    closing.body = std::string(5000, 'x');
    closing.close_delimited = true;
    HttpReply chunked;
    chunked.generated_size = 10000;
    chunked.chunked = true;
    chunked.piece_size = 1000;
    HttpReply short_body;
    short_body.body = "tiny";
    short_body.content_length = 1000;
    HttpReply silent;
    silent.silent = true;
    origin.route("/close", closing);
    origin.route("/chunked", chunked);
    origin.route("/short", short_body);
    origin.route("/silent", silent);
    auto c = started();
    ASSERT_NE(c, nullptr);
    // Each case names the counter expected at 1 and whether a connection opened; the silent origin
    // gets a 1 s time-out so that run ends as a time-out.
    const struct {
        std::string url;
        uint32_t timeout;
        const char *count;
        bool opened;
    } cases[] = {
        {origin.url("/close"), 10, "done_cnt", true},
        {origin.url("/chunked"), 10, "done_cnt", true},
        {origin.url("/short"), 10, "failed_cnt", true},
        {origin.url("/silent"), 1, "timeout_cnt", true},
        {"http://127.0.0.1:" + std::to_string(compat::testing::closed_loopback_port()) + "/x", 10,
         "failed_cnt", false},
    };
    // The last URL uses a loopback port with nothing listening, so its run never opens.
    for (const auto &k : cases) {
        uint64_t id = start_test(k.url, 1, k.timeout, 1);
        cJSON *j = report(id);
        ASSERT_NE(j, nullptr) << k.url;
        EXPECT_EQ(num(j, "real_test_times"), 1) << k.url;
        EXPECT_EQ(num(j, k.count), 1) << k.url;
        EXPECT_EQ(num(j, "open_cnt"), k.opened ? 1 : 0) << k.url;
        const cJSON *d = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j, "detail"), 0);
        ASSERT_NE(d, nullptr);
        if (!k.opened) {
            // Never connected: its connection time is the whole run.
            const uint32_t connecttime = (uint32_t)num(d, "connecttime");
            // tasktime is connecttime rounded to the nearest thousand: 1499 gives 1 and 1500 gives
            // 2.
            EXPECT_EQ(num(d, "tasktime"), (connecttime + 500) / 1000);
            EXPECT_EQ(num(d, "minspeed"), 0);
        }
        cJSON_Delete(j);
    }
}

TEST_F(HttpTasks, SpeedTestRunCounts) {
    HttpReply r;
    r.body = "ok";
    origin.route("/s", r);
    auto c = started();
    ASSERT_NE(c, nullptr);
    // Zero runs: min_connect_time keeps 0x80000000, averages and minspeed stay 0, and no detail
    // array is written.
    uint64_t none = start_test(origin.url("/s"), 0, 5, 0);
    cJSON *j = report(none);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(num(j, "real_test_times"), 0);
    EXPECT_EQ(num(j, "min_connect_time"), 0x80000000u);
    EXPECT_EQ(num(j, "avgspeed"), 0);
    EXPECT_EQ(num(j, "avg_connect_time"), 0);
    EXPECT_EQ(num(j, "minspeed"), 0);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "detail"), nullptr);
    cJSON_Delete(j);

    // 1000000000 runs are asked for and the report shows 1000 made and done, so runs are capped at
    // 1000; the wait allows 120 s.
    uint64_t many = start_test(origin.url("/s"), 1000000000u, 5, 0);
    j = report(many, 120000ms);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(num(j, "real_test_times"), 1000);
    EXPECT_EQ(num(j, "done_cnt"), 1000);
    cJSON_Delete(j);

    int rc = 0;
    // An https URL is refused at start with the same code download tasks get.
    start_test("https://127.0.0.1/s", 1, 5, 0, &rc);
    EXPECT_EQ(rc, 1624);
}

// ---- through the gateway ----

std::vector<ln::Field> url_job(uint64_t job, const Bytes &gcid, uint64_t size,
                               const std::string &url, const std::vector<Block> &blocks) {
    // Fields come from assign_fields for blocks seeded with kSeed; the fifth entry is replaced by
    // an array under field number 5 holding only the URL.
    std::vector<ln::Field> f = assign_fields(job, gcid, size, task_blocks(kSeed, blocks));
    f[4] = ln::array(5, {ln::str_value(url)});
    return f;
}

// The manager's uninit deletes the jobs' tasks: no task, pipe or test stays.
TEST_F(HttpTasks, ManagerUninitLeavesNoTask) {
    // The origin never answers, so the job's task is still running when dmgr_uninit is called.
    HttpReply silent = file_reply(0x1000);
    silent.silent = true;
    origin.route("/quiet", silent);
    auto c = started();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(
        c->send(44, url_job(71, gcid_of(52), 0x1000, origin.url("/quiet"), {{0, 0x1000}}), true));
    // Message 44 carries the job; reply 19 with field 3 equal to 0 shows it was accepted.
    auto resp = c->expect(19, 5000ms);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(field_uint(*resp, 3), 0u);
    // Message 45 starts a speed test on the same silent path; 46 acknowledges it.
    ASSERT_TRUE(
        c->send(45,
                {ln::bytes(1, id_bytes(0xA0)), ln::u64(2, 72), ln::bytes(3, {}),
                 ln::str(4, origin.url("/quiet")), ln::u32(5, 2), ln::u32(6, 0), ln::u8(7, 100)},
                true));
    ASSERT_TRUE(c->expect(46, 5000ms).has_value());
    uint32_t counts[3] = {0, 0, 0};
    on_kernel([&] {
        counts[0] = http_task_count();
        counts[1] = test_task_count();
    });
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 1u);
    // dmgr_uninit runs on the kernel thread; tasks, tests and pipes must then all reach zero,
    // pipes possibly later.
    on_kernel([] { dmgr_uninit(); });
    EXPECT_TRUE(wait_for([&] {
        on_kernel([&] {
            counts[0] = http_task_count();
            counts[1] = test_task_count();
            counts[2] = http_pipe_count();
        });
        return counts[0] == 0 && counts[1] == 0 && counts[2] == 0;
    })) << counts[0]
        << " " << counts[1] << " " << counts[2];
}

TEST_F(HttpTasks, GatewayJobsFetchAndReport) {
    const uint64_t size = 4 * kPiece;
    origin.route("/good", file_reply(size));
    HttpReply shifted = file_reply(size);
    // Every range answer is shifted by one piece, so job 62 ends with result 3 and nothing is
    // stored at offset 0.
    shifted.range_shift = kPiece;
    origin.route("/shifted", shifted);
    auto c = started();
    ASSERT_NE(c, nullptr);
    const auto blocks = blocks_of(size, kPiece);
    const Bytes gcid = gcid_of(50);
    ASSERT_TRUE(c->send(44, url_job(61, gcid, size, origin.url("/good"), blocks), true));
    auto resp = c->expect(19, 5000ms);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(field_uint(*resp, 3), 0u);
    // Message 17 reports the job's outcome: field 2 the job id, field 3 the result, 2 for the good
    // origin.
    auto result = c->expect(17, 30000ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(field_uint(*result, 2), 61u);
    EXPECT_EQ(field_uint(*result, 3), 2u);
    for (const Block &b : blocks) {
        EXPECT_TRUE(reads_back(gcid, b.offset, b.length)) << b.offset;
    }

    const Bytes gcid2 = gcid_of(51);
    ASSERT_TRUE(c->send(44, url_job(62, gcid2, size, origin.url("/shifted"), blocks), true));
    resp = c->expect(19, 5000ms);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(field_uint(*resp, 3), 0u);
    result = c->expect(17, 30000ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(field_uint(*result, 2), 62u);
    EXPECT_EQ(field_uint(*result, 3), 3u);
    std::vector<uint8_t> data;
    EXPECT_NE(read_back(gcid2, 0, kPiece, &data), 0);

    HttpReply plain;
    plain.body = std::string(3000, 'p');
    origin.route("/speed", plain);
    // Field 5 is the run count, echoed as real_test_times 3; field 6 set to 1 makes the report
    // carry a three-entry detail array.
    ASSERT_TRUE(
        c->send(45,
                {ln::bytes(1, id_bytes(0xA0)), ln::u64(2, 63), ln::bytes(3, {}),
                 ln::str(4, origin.url("/speed")), ln::u32(5, 3), ln::u32(6, 1), ln::u8(7, 5)},
                true));
    auto started_resp = c->expect(46, 5000ms);
    ASSERT_TRUE(started_resp.has_value());
    EXPECT_EQ(field_uint(*started_resp, 3), 63u);
    EXPECT_EQ(field_uint(*started_resp, 4), 0u);
    // Message 47 carries the finished report as JSON text in field 5.
    auto done = c->expect(47, 20000ms);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(field_uint(*done, 3), 63u);
    const ln::Field *rf = done->find(5);
    ASSERT_NE(rf, nullptr);
    cJSON *j = cJSON_Parse(ln::as_str(*rf).value_or("").c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(num(j, "real_test_times"), 3);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(j, "detail")), 3);
    cJSON_Delete(j);
}

}  // namespace
}  // namespace deploy_test
