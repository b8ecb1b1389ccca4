// The gateway's store commands through localnet's gateway against a real
// cache store holding three contents: each answer carries what the store
// holds, identical requests in flight go to the store once, and an uninit
// with requests parked on the store's worker leaves nothing behind.
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "dmgr_fixture.h"
#include "fs/fs_index.h"
#include "tests/node/fs/fs_driver.h"

namespace dmgr_test {
namespace {

using fs_driver::bytes;

constexpr uint32_t kUnit = 256 * 1024;

// What the store's worker saw, and the ops it holds or fails.
struct WorkerHook {
    std::mutex lock;
    std::condition_variable cv;
    int park_op = -1;  // requests of this op wait until released
    int fail_op = -1;  // requests of this op fail with fail_result
    int32_t fail_result = -1;
    int parked = 0;  // waiting now
    int seen[FS_OP_COUNT] = {};
    int returned[FS_OP_COUNT] = {};
};
WorkerHook g_hook;

int32_t worker_hook(const fs_request *req) {
    std::unique_lock<std::mutex> g(g_hook.lock);
    const int op = req->op;
    g_hook.seen[op]++;
    if (op == g_hook.park_op) {
        g_hook.parked++;
        g_hook.cv.notify_all();
        // Bounded: a test that forgets to release fails instead of hanging.
        g_hook.cv.wait_for(g, std::chrono::seconds(20), [op] { return g_hook.park_op != op; });
        g_hook.parked--;
    }
    g_hook.returned[op]++;
    return op == g_hook.fail_op ? g_hook.fail_result : 0;
}

int seen(int op) {
    std::lock_guard<std::mutex> g(g_hook.lock);
    return g_hook.seen[op];
}
int returned(int op) {
    std::lock_guard<std::mutex> g(g_hook.lock);
    return g_hook.returned[op];
}
int parked() {
    std::lock_guard<std::mutex> g(g_hook.lock);
    return g_hook.parked;
}
void park(int op) {
    std::lock_guard<std::mutex> g(g_hook.lock);
    g_hook.park_op = op;
}
void release() {
    std::lock_guard<std::mutex> g(g_hook.lock);
    g_hook.park_op = -1;
    g_hook.cv.notify_all();
}

struct Content {
    bytes gcid;
    std::vector<std::pair<uint64_t, uint32_t>> ranges;  // as stored
};

class StoreCmdTest : public NodeTest {
  protected:
    void SetUp() override {
        NodeTest::SetUp();
        {
            std::lock_guard<std::mutex> g(g_hook.lock);
            g_hook.park_op = g_hook.fail_op = -1;
            g_hook.parked = 0;
            memset(g_hook.seen, 0, sizeof g_hook.seen);
            memset(g_hook.returned, 0, sizeof g_hook.returned);
        }
        contents = {{fs_driver::gcid_of(1), {{0, kUnit}}},
                    {fs_driver::gcid_of(2), {{0, kUnit}, {2 * kUnit, kUnit}}},
                    {fs_driver::gcid_of(3), {{kUnit, 100000}}}};
        // Stored before the node starts, under the key its gateway hands out.
        const bytes key(16, 0x5A);
        vx_fs_set_sparse_enlarge(1);
        vx_hook_set_free_space(fixed_free_space);
        fs_set_product_id(kProduct);
        fs_set_storage_key(key.data(), 16);
        ASSERT_EQ(fs_store_open(store_dir().c_str(), kStoreQuota), 0);
        uint32_t n = 0;
        for (const Content &c : contents) {
            n++;
            for (auto [at, len] : c.ranges) {
                ASSERT_EQ(fs_driver::store(c.gcid, at, fs_driver::prng_block(n, at, len)), 0);
            }
        }
        ASSERT_EQ(fs_store_close(), 0);
        fs_set_request_hook(worker_hook);
    }

    void TearDown() override {
        release();
        NodeTest::TearDown();
        fs_set_request_hook(nullptr);
        dmgr_set_store_calls(nullptr);
    }

    std::unique_ptr<ln::GatewayConnection> node() {
        Options o;
        o.cache_store = true;
        auto c = started_node(o);
        EXPECT_TRUE(wait_for([] { return fs_get_state() == FS_STATE_RUNNING; }));
        return c;
    }

    // Every answer names the node and the user (unset: empty).
    static void expect_ours(const ln::Message &m, uint32_t user_tag) {
        ASSERT_NE(m.find(1), nullptr);
        EXPECT_EQ(m.find(1)->raw, id_bytes(0xA0));
        ASSERT_NE(m.find(user_tag), nullptr);
        EXPECT_EQ(ln::as_str(*m.find(user_tag)).value_or("?"), "");
    }

    static std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const ln::Message &m) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        auto elems = m.find(3) != nullptr ? ln::as_array(*m.find(3)) : std::nullopt;
        EXPECT_TRUE(elems.has_value());
        for (const ln::Bytes &e : elems.value_or(std::vector<ln::Bytes>{})) {
            auto f = ln::parse_fields(e.data(), e.size());
            EXPECT_TRUE(f.has_value() && f->size() == 2);
            if (f.has_value() && f->size() == 2) {
                out.push_back(
                    {ln::as_uint((*f)[0]).value_or(~0ull), ln::as_uint((*f)[1]).value_or(~0ull)});
            }
        }
        return out;
    }

    std::vector<Content> contents;
};

TEST_F(StoreCmdTest, AnswersCarryWhatTheStoreHolds) {
    auto c = node();
    ASSERT_NE(c, nullptr);

    // 10: quota, quota - used (four allocation units), the disk's free bytes.
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_DISK_INFO));
    auto m = c->expect(MGR_MSG_GET_DISK_INFO_RESP, 5000ms);
    ASSERT_TRUE(m.has_value());
    expect_ours(*m, 5);
    EXPECT_EQ(ln::as_uint(*m->find(2)).value_or(0), kStoreQuota);
    EXPECT_EQ(ln::as_uint(*m->find(3)).value_or(0), kStoreQuota - 4 * kUnit);
    EXPECT_EQ(ln::as_uint(*m->find(4)).value_or(0), kFreeDisk);

    // 12: the three gcids.
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_GCIDLIST));
    m = c->expect(MGR_MSG_GET_GCIDLIST_RESP, 5000ms);
    ASSERT_TRUE(m.has_value());
    expect_ours(*m, 3);
    auto listed = ln::as_array(*m->find(2));
    ASSERT_TRUE(listed.has_value());
    // Compared as texts: GCC 12 at -O3 warns falsely on ordering byte vectors.
    std::set<std::string> want, got;
    for (const ln::Bytes &g : *listed) {
        got.emplace(g.begin(), g.end());
    }
    for (const Content &k : contents) {
        want.emplace(k.gcid.begin(), k.gcid.end());
    }
    EXPECT_EQ(got, want);

    // 14: the stored ranges of each content.
    for (const Content &k : contents) {
        ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_RC_INFO, {ln::bytes(2, k.gcid)}));
        m = c->expect(MGR_MSG_GET_RC_INFO_RESP, 5000ms);
        ASSERT_TRUE(m.has_value());
        expect_ours(*m, 4);
        EXPECT_EQ(m->find(2)->raw, k.gcid);
        std::vector<std::pair<uint64_t, uint64_t>> stored(k.ranges.begin(), k.ranges.end());
        EXPECT_EQ(ranges_of(*m), stored);
    }

    // 14 with a gcid of 16 bytes (or 24): not looked up, not answered.
    for (size_t n : {16u, 24u}) {
        bytes shortened(contents[0].gcid.begin(),
                        contents[0].gcid.begin() + std::min<size_t>(n, 20));
        shortened.resize(n, 0);
        ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_RC_INFO, {ln::bytes(2, shortened)}));
        expect_nothing(*c);
    }
    EXPECT_EQ(seen(FS_OP_GCID_INFO), 3);

    // 30: the CRC-32 of the index file as it is on disk.
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_INDEX_HASH));
    m = c->expect(MGR_MSG_GET_INDEX_HASH_RESP, 5000ms);
    ASSERT_TRUE(m.has_value());
    expect_ours(*m, 3);
    std::ifstream in(store_dir() + "/" FS_INDEX_FILE_NAME, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(ln::as_uint(*m->find(2)).value_or(0),
              crc32(0, (const Bytef *)file.data(), (uInt)file.size()));

    // 33: 1111 builds the free-space maps, nothing is answered; other values
    // do nothing.
    ASSERT_TRUE(gw_send(*c, MGR_MSG_CLIENT_EXTRA_CMD, {ln::u32(2, 1112)}));
    expect_nothing(*c);
    EXPECT_EQ(seen(FS_OP_BUILD_MAPS), 0);
    ASSERT_TRUE(gw_send(*c, MGR_MSG_CLIENT_EXTRA_CMD, {ln::u32(2, 1111)}));
    expect_nothing(*c);
    EXPECT_TRUE(wait_for([] { return returned(FS_OP_BUILD_MAPS) == 1; }));
}

TEST_F(StoreCmdTest, DeletedContentAnswersEmpty) {
    auto c = node();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(gw_send(*c, MGR_MSG_DELETE_RC, {ln::bytes(2, contents[1].gcid)}));
    expect_nothing(*c);
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_RC_INFO, {ln::bytes(2, contents[1].gcid)}));
    auto m = c->expect(MGR_MSG_GET_RC_INFO_RESP, 5000ms);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->find(2)->raw, contents[1].gcid);
    EXPECT_TRUE(ranges_of(*m).empty());
    // An unknown gcid is answered the same way.
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_RC_INFO, {ln::bytes(2, fs_driver::gcid_of(9))}));
    m = c->expect(MGR_MSG_GET_RC_INFO_RESP, 5000ms);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(ranges_of(*m).empty());
    // A 16-byte deletion deletes nothing.
    ASSERT_TRUE(
        gw_send(*c, MGR_MSG_DELETE_RC,
                {ln::bytes(2, bytes(contents[0].gcid.begin(), contents[0].gcid.begin() + 16))}));
    expect_nothing(*c);
    EXPECT_EQ(seen(FS_OP_DELETE_RANGE), 1);
}

// Each row: the op parked on the worker, the message sent twice while it
// waits, and what comes of it once released.
struct PendingRow {
    const char *name;
    int op;
    uint32_t sent;
    bool gcid;   // the message names contents[0]
    int answer;  // -1: none
};

void PrintTo(const PendingRow &row, std::ostream *os) {
    *os << row.name;
}

class PendingTest : public StoreCmdTest, public ::testing::WithParamInterface<PendingRow> {};

TEST_P(PendingTest, IdenticalRequestInFlightGoesOnce) {
    const PendingRow &row = GetParam();
    auto c = node();
    ASSERT_NE(c, nullptr);
    std::vector<ln::Field> more;
    if (row.gcid) {
        more.push_back(ln::bytes(2, contents[0].gcid));
    }
    park(row.op);
    ASSERT_TRUE(gw_send(*c, row.sent, more));
    ASSERT_TRUE(wait_for([] { return parked() == 1; }));
    ASSERT_TRUE(gw_send(*c, row.sent, more));
    expect_nothing(*c);  // the second one has been handled too
    release();
    if (row.answer >= 0) {
        EXPECT_TRUE(c->expect((uint32_t)row.answer, 5000ms).has_value());
    }
    EXPECT_TRUE(wait_for([&] { return returned(row.op) == 1; }));
    expect_nothing(*c);  // no second answer came
    EXPECT_EQ(seen(row.op), 1);
    // Once answered, the same request goes to the store again.
    ASSERT_TRUE(gw_send(*c, row.sent, more));
    if (row.answer >= 0) {
        EXPECT_TRUE(c->expect((uint32_t)row.answer, 5000ms).has_value());
    }
    EXPECT_TRUE(wait_for([&] { return returned(row.op) == 2; }));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PendingTest,
    ::testing::Values(PendingRow{"disk_info", FS_OP_SPACE, MGR_MSG_GET_DISK_INFO, false, 11},
                      PendingRow{"gcidlist", FS_OP_GCID_LIST, MGR_MSG_GET_GCIDLIST, false, 13},
                      PendingRow{"rc_info", FS_OP_GCID_INFO, MGR_MSG_GET_RC_INFO, true, 15},
                      PendingRow{"delete_rc", FS_OP_DELETE_RANGE, MGR_MSG_DELETE_RC, true, -1},
                      PendingRow{"index_hash", FS_OP_INDEX_CRC, MGR_MSG_GET_INDEX_HASH, false, 31}),
    [](const ::testing::TestParamInfo<PendingRow> &i) { return std::string(i.param.name); });

TEST_F(StoreCmdTest, FailedRequestSendsNothingAndClearsItsMark) {
    auto c = node();
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> g(g_hook.lock);
        g_hook.fail_op = FS_OP_SPACE;
    }
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_DISK_INFO));
    ASSERT_TRUE(wait_for([] { return returned(FS_OP_SPACE) == 1; }));
    expect_nothing(*c);
    {
        std::lock_guard<std::mutex> g(g_hook.lock);
        g_hook.fail_op = -1;
    }
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_DISK_INFO));
    EXPECT_TRUE(c->expect(MGR_MSG_GET_DISK_INFO_RESP, 5000ms).has_value());
}

// Uninit while the store holds every kind of request: the entries go with
// the record, and the completions that come back later find nothing.
TEST_F(StoreCmdTest, UninitWithParkedRequests) {
    auto c = node();
    ASSERT_NE(c, nullptr);
    park(FS_OP_SPACE);
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_DISK_INFO));
    ASSERT_TRUE(wait_for([] { return parked() == 1; }));
    // Queued behind the parked one on the worker.
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_GCIDLIST));
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_RC_INFO, {ln::bytes(2, contents[0].gcid)}));
    ASSERT_TRUE(gw_send(*c, MGR_MSG_DELETE_RC, {ln::bytes(2, contents[1].gcid)}));
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_INDEX_HASH));
    expect_nothing(*c);
    on_kernel([] {
        ASSERT_NE(g_dmgr, nullptr);
        EXPECT_EQ(g_dmgr->rc_queries.count, 1u);
        EXPECT_EQ(g_dmgr->rc_deletions.count, 1u);
        EXPECT_NE(g_dmgr->gcidlist_request.handle, 0u);
        EXPECT_NE(g_dmgr->index_hash_request.handle, 0u);
        EXPECT_NE(g_dmgr->disk_info_request.handle, 0u);
        dmgr_uninit();
    });
    release();
    // Every request comes back from the worker (or is dropped there) and the
    // loop delivers what it has; ASan sees any touch of the freed record.
    for (int i = 0; i < 50; i++) {
        on_kernel([] {});
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(returned(FS_OP_SPACE), 1);
    // A new manager starts clean and answers.
    on_kernel([] { dmgr_init(); });
    auto c2 = login(g, login_resp(0, 1));
    ASSERT_NE(c2, nullptr);
    ASSERT_TRUE(wait_state(DMGR_LOGGED_IN));
    ASSERT_TRUE(wait_for([] { return zeph_start() == 1; }));
    ASSERT_TRUE(gw_send(*c2, MGR_MSG_GET_DISK_INFO));
    EXPECT_TRUE(c2->expect(MGR_MSG_GET_DISK_INFO_RESP, 5000ms).has_value());
    ASSERT_TRUE(gw_send(*c2, MGR_MSG_GET_INDEX_HASH));
    EXPECT_TRUE(c2->expect(MGR_MSG_GET_INDEX_HASH_RESP, 5000ms).has_value());
}

// The store cannot report more used than its quota; a figure so wrong still
// answers 0 free, not a wrapped number.
fs_space_cb g_real_cb;
void inflate_used(int32_t result, uint64_t quota, uint64_t, uint64_t free_disk, void *user) {
    g_real_cb(result, quota, quota + 1, free_disk, user);
}
int space_with_used_over_quota(void *user, uint32_t *msg_id, fs_space_cb cb) {
    g_real_cb = cb;
    return fs_query_space(user, msg_id, inflate_used);
}

TEST_F(StoreCmdTest, UsedOverQuotaAnswersZeroFree) {
    auto c = node();
    ASSERT_NE(c, nullptr);
    dmgr_store_calls calls = {fs_query_space,       fs_get_gcid_list, fs_get_gcid_info,
                              fs_delete_range,      fs_get_index_crc, fs_build_file_maps,
                              asyn_frame_cancel_msg};
    calls.query_space = space_with_used_over_quota;
    on_kernel([&] { dmgr_set_store_calls(&calls); });
    ASSERT_TRUE(gw_send(*c, MGR_MSG_GET_DISK_INFO));
    auto m = c->expect(MGR_MSG_GET_DISK_INFO_RESP, 5000ms);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(ln::as_uint(*m->find(2)).value_or(0), kStoreQuota);
    EXPECT_EQ(ln::as_uint(*m->find(3)).value_or(1), 0u);
}

}  // namespace
}  // namespace dmgr_test
