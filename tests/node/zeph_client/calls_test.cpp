// The exports posted to the kernel thread: order, thread, copies, the
// absent modules' answers, and calls made from inside callbacks.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/asyn_kernel.h"
#include "common/mempool.h"
#include "zc_fixture.h"

namespace {

// Collects each callback's tag and result in arrival order. The mutex guards the vector because
// the test thread reads it while callbacks append to it on the kernel thread.
struct Seen {
    std::mutex lock;
    std::vector<std::pair<int, int32_t>> calls;  // (tag, result)
    // Counts callbacks that ran on any thread other than the kernel thread; every test expects it
    // to stay zero.
    std::atomic<int> on_other_thread{0};
    std::atomic<int> count{0};
    uint64_t ids_len_marker = 0;
    // The thread is checked before the lock is taken. count is raised inside the lock, so a reader
    // that has seen count reach N and then takes the lock finds at least N entries.
    void add(int tag, int32_t result) {
        if (!asyn_on_kernel_thread()) {
            on_other_thread++;
        }
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back({tag, result});
        count++;
    }
};

// C callbacks can reach the running test's Seen only through this global, so each SetUp points it
// at that test's own instance.
Seen *g_seen;

// The tag comes back through the user-data pointer, cast from an int. The ids pointer must be
// non-null even when no deploy module is set.
void ids_cb(void *ud, void *ids, int32_t errcode) {
    EXPECT_NE(ids, nullptr);
    g_seen->add((int)(intptr_t)ud, errcode);
}
// The info handed to the callback must carry the same task id that is passed beside it.
void info_cb(void *ud, int32_t result, uint64_t id, const zeph_deploy_task_info *info) {
    EXPECT_EQ(info->task_id, id);
    g_seen->add((int)(intptr_t)ud, result);
}
void result_cb(void *ud, int32_t result, uint64_t) {
    g_seen->add((int)(intptr_t)ud, result);
}

class CallsTest : public NodeTest {
  protected:
    // Rebinds g_seen after the base setup, so callbacks from this test land in this test's own
    // Seen and not in one left by an earlier test.
    void SetUp() override {
        NodeTest::SetUp();
        g_seen = &seen;
    }
    Seen seen;
};

// Ten rounds of four calls give tags 0 to 39. For example, round 2 posts tags 8, 9, 10 and 11. Tag
// 8 is the id listing, which answers 0. The other three answer 9227 without a deploy module.
TEST_F(CallsTest, WithoutDeployModuleCallbacksRunInOrderOnTheKernelThread) {
    ASSERT_EQ(init(), 0);
    // A one-block, 16-byte descriptor; no module records it here, so only its shape matters.
    zeph_deploy_block b = {0, 16, {1, 2, 3}, 3};
    zeph_deploy_task_desc d = {{1}, {2}, 16, &b, 1};
    for (int round = 0; round < 10; round++) {
        int base = round * 4;
        ASSERT_EQ(zeph_client_deploy_get_all_task_ids((void *)(intptr_t)(base + 0), ids_cb), 0);
        ASSERT_EQ(zeph_client_deploy_get_task_info(9, (void *)(intptr_t)(base + 1), info_cb), 0);
        ASSERT_EQ(zeph_client_deploy_create_task(&d, (void *)(intptr_t)(base + 2), result_cb), 0);
        ASSERT_EQ(zeph_client_deploy_delete_task(9, (void *)(intptr_t)(base + 3), result_cb), 0);
    }
    // 40 callbacks is 10 rounds of 4 calls.
    ASSERT_TRUE(wait_for([&] { return seen.count.load() == 40; }));
    std::lock_guard<std::mutex> hold(seen.lock);
    // Entry i must carry tag i, because calls posted from one thread are answered in the order
    // they were posted.
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(seen.calls[i].first, i);
        EXPECT_EQ(seen.calls[i].second, i % 4 == 0 ? 0 : 9227) << i;
    }
    EXPECT_EQ(seen.on_other_thread.load(), 0);
}

// The recording deploy module: keeps what it was asked.
struct Recorded {
    std::mutex lock;
    std::vector<uint8_t> gcid, cid;
    uint64_t size = 0;
    std::vector<zc_deploy_block> blocks;
};
Recorded *g_rec;

// Copies 20 bytes each of gcid and cid, plus block_count blocks, under the lock, and hands back
// task id 77.
int record_create(uint64_t *id, const zc_deploy_request *req) {
    std::lock_guard<std::mutex> hold(g_rec->lock);
    g_rec->gcid.assign(req->gcid, req->gcid + 20);
    g_rec->cid.assign(req->cid, req->cid + 20);
    g_rec->size = req->file_size;
    g_rec->blocks.assign(req->blocks, req->blocks + req->block_count);
    *id = 77;
    return 0;
}

TEST_F(CallsTest, CreateCopiesTheDescriptorAtTheCall) {
    Recorded rec;
    g_rec = &rec;
    zc_module_entries e = {};
    e.deploy_create_task = record_create;
    // Module entries are set before init.
    ASSERT_EQ(zc_set_module_entries(&e), 0);
    ASSERT_EQ(init(), 0);

    // The host allocates with its own allocator and frees at once.
    auto *blocks = new zeph_deploy_block[2];
    blocks[0] = {0, 1000, {0xA1, 0xA2}, 20};
    blocks[1] = {1000, 500, {0xB1}, 24};
    memset(blocks[0].bcid + 2, 0xAA, 18);
    memset(blocks[1].bcid + 1, 0xBB, 23);
    auto *d = new zeph_deploy_task_desc{};
    memset(d->gcid, 0x11, 20);
    memset(d->cid, 0x22, 20);
    d->file_size = 1500;
    d->blocks = blocks;
    d->block_count = 2;
    // Hold the kernel thread so the copy must be what it later sees.
    std::atomic<int> gate{0};
    // Parks the kernel thread in a busy loop until gate is 1. The create call cannot be served
    // before the host buffers are destroyed, so the call itself must have copied them.
    ASSERT_EQ(asyn_frame_post_call(
                  [](void *g) {
                      while (((std::atomic<int> *)g)->load() == 0) {
                      }
                  },
                  &gate),
              0);
    ASSERT_EQ(zeph_client_deploy_create_task(d, (void *)(intptr_t)5, result_cb), 0);
    // Fills both host buffers with 0xEE and then frees them. A library that kept the pointers
    // would hand the module 0xEE bytes or freed memory.
    memset(blocks, 0xEE, 2 * sizeof *blocks);
    memset(d, 0xEE, sizeof *d);
    delete[] blocks;
    delete d;
    gate = 1;
    ASSERT_TRUE(wait_for([&] { return seen.count.load() == 1; }));
    std::lock_guard<std::mutex> hold(rec.lock);
    EXPECT_EQ(rec.gcid, std::vector<uint8_t>(20, 0x11));
    EXPECT_EQ(rec.cid, std::vector<uint8_t>(20, 0x22));
    EXPECT_EQ(rec.size, 1500u);
    ASSERT_EQ(rec.blocks.size(), 2u);
    EXPECT_EQ(rec.blocks[0].offset, 0u);
    EXPECT_EQ(rec.blocks[0].length, 1000u);
    EXPECT_EQ(rec.blocks[0].bcid_len, 20u);
    // bcid[0] is 0xA1 from the initializer. The memset at offset 2 for 18 bytes reaches index 19,
    // so bcid[19] is 0xAA.
    EXPECT_EQ(rec.blocks[0].bcid[0], 0xA1);
    EXPECT_EQ(rec.blocks[0].bcid[19], 0xAA);
    EXPECT_EQ(rec.blocks[1].offset, 1000u);
    EXPECT_EQ(rec.blocks[1].bcid_len, 24u);
    // Block 1's memset starts at index 1 for 23 bytes, ending at index 23. That matches its
    // bcid_len of 24.
    EXPECT_EQ(rec.blocks[1].bcid[0], 0xB1);
    EXPECT_EQ(rec.blocks[1].bcid[23], 0xBB);
    std::lock_guard<std::mutex> seen_hold(seen.lock);
    // Tag 5 receives the 0 that record_create returned.
    EXPECT_EQ(seen.calls[0], std::make_pair(5, 0));
}

// Fills every field for any id, but returns 0 only for id 8. Any other id gets 9226.
int status_of(zc_deploy_status *out, uint64_t id) {
    out->task_status = 3;
    out->deploy_speed = 0xFFFFFFF0u;
    out->deploy_bytes = 1ull << 40;
    out->waiting_count = 1;
    out->running_count = 2;
    out->storing_count = 99;
    out->succ_count = 4;
    out->fail_count = 5;
    return id == 8 ? 0 : 9226;
}

zeph_deploy_task_info g_info;
// Copies the info out, so the test thread can check it after the callback returns.
void keep_info(void *, int32_t result, uint64_t, const zeph_deploy_task_info *info) {
    g_info = *info;
    g_seen->add(0, result);
}

TEST_F(CallsTest, TaskInfoIsConverted) {
    zc_module_entries e = {};
    e.deploy_get_task_info = status_of;
    ASSERT_EQ(zc_set_module_entries(&e), 0);
    ASSERT_EQ(init(), 0);
    // Id 8 is the id status_of answers with 0. The user data is null because keep_info ignores it.
    ASSERT_EQ(zeph_client_deploy_get_task_info(8, nullptr, keep_info), 0);
    ASSERT_TRUE(wait_for([&] { return seen.count.load() == 1; }));
    // task_id is filled from the requested id; status_of never sets it.
    EXPECT_EQ(g_info.task_id, 8u);
    EXPECT_EQ(g_info.task_status, 3u);
    EXPECT_EQ(g_info.deploy_speed, 0xFFFFFFF0u);  // widened, not sign-extended
    EXPECT_EQ(g_info.deploy_bytes, 1ull << 40);
    EXPECT_EQ(g_info.waiting_count, 1u);
    EXPECT_EQ(g_info.running_count, 2u);
    EXPECT_EQ(g_info.succ_count, 4u);
    EXPECT_EQ(g_info.fail_count, 5u);
}

// From a callback: a nested call is queued (it must not wait for a call
// record, which only this thread frees); with every record taken, 1124.
std::atomic<int> g_nested_ok{0};
std::atomic<int> g_nested_full{0};
// Runs on the kernel thread. It issues 40 deletes, and each one must either be queued (0) or be
// refused with 1124 once no call record is free. Any other code fails the test.
void nested(void *, int32_t, uint64_t) {
    for (int i = 0; i < 40; i++) {
        int rc = zeph_client_deploy_delete_task(2, (void *)(intptr_t)100, result_cb);
        if (rc == 0) {
            g_nested_ok++;
        } else if (rc == 1124) {
            g_nested_full++;
        } else {
            ADD_FAILURE() << rc;
        }
    }
}

// Both counters must end above zero, so the test relies on fewer than 40 call records being free
// while the callback runs.
TEST_F(CallsTest, CallsFromACallbackDoNotHang) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(zeph_client_deploy_delete_task(1, nullptr, nested), 0);
    ASSERT_TRUE(wait_for([&] { return g_nested_ok + g_nested_full == 40; }));
    EXPECT_GT(g_nested_ok.load(), 0);
    EXPECT_GT(g_nested_full.load(), 0);
    // Only queued calls reach result_cb. The outer call's callback is nested, which records
    // nothing, so seen.count settles at g_nested_ok.
    ASSERT_TRUE(wait_for([&] { return seen.count.load() == g_nested_ok.load(); }));
    EXPECT_EQ(zeph_client_get_status(), 1);
}

// Start and stop: the manager's switch first, then the deploy switch.
std::atomic<int> g_switch_calls{0};
std::atomic<int> g_deploy_at_switch{-1};
std::atomic<int32_t> g_upload{1};
// Records deploy_switch as it stands when the manager's switch runs. It stores on == 1 as the
// upload value that read_upload later reports.
int record_switch(int32_t on) {
    g_deploy_at_switch = g_zc_host.deploy_switch.load();
    g_upload = on == 1;
    g_switch_calls++;
    return 0;
}
// Returns the value record_switch stored, so the node's status follows the manager's switch.
int read_upload(int32_t *on) {
    *on = g_upload.load();
    return 0;
}

TEST_F(CallsTest, StartAndStopSwitchManagerThenDeploy) {
    zc_module_entries e = {};
    e.mgr_set_switch = record_switch;
    e.mgr_get_upload_switch = read_upload;
    ASSERT_EQ(zc_set_module_entries(&e), 0);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(zeph_client_get_status(), 1);
    // The stop is awaited through deploy_switch, which changes after the manager's switch has run.
    ASSERT_EQ(zeph_client_stop(), 0);
    ASSERT_TRUE(wait_for([] { return g_zc_host.deploy_switch.load() == 0; }));
    EXPECT_EQ(g_switch_calls.load(), 1);
    EXPECT_EQ(g_deploy_at_switch.load(), 1);  // not yet switched when the manager ran
    EXPECT_EQ(g_upload.load(), 0);
    EXPECT_EQ(zeph_client_get_status(), 0);
    ASSERT_EQ(zeph_client_start(), 0);
    ASSERT_TRUE(wait_for([] { return g_zc_host.deploy_switch.load() == 1; }));
    // On start the manager again runs first, so it still sees the deploy switch at 0.
    EXPECT_EQ(g_deploy_at_switch.load(), 0);
    EXPECT_EQ(zeph_client_get_status(), 1);
}

// UPnP: the host replaces the table while the kernel thread empties it and
// the manager's record reads it.
std::atomic<int> g_reports{0};
// Acts as the manager's report. It copies at most 8 items and checks that each satisfies external
// = local + 1, which every table the host writes keeps.
int read_table() {
    zeph_upnp_item items[8];
    uint32_t n = 0;
    EXPECT_EQ(zc_upnp_copy(items, 8, &n), 0);
    for (uint32_t i = 0; i < n && i < 8; i++) {
        EXPECT_EQ(items[i].external_port, items[i].local_port + 1);
    }
    g_reports++;
    return 0;
}

TEST_F(CallsTest, UpnpTableUnderReplacement) {
    zc_module_entries e = {};
    e.mgr_report_client_info = read_table;
    ASSERT_EQ(zc_set_module_entries(&e), 0);
    ASSERT_EQ(init(), 0);
    int posted = 0;
    // Makes 300 replacements of 1 to 3 items; for example, i = 0, 1 and 2 give 1, 2 and 3 items.
    // Every i divisible by 3 (0, 3, ..., 297) also unsets, which gives 100 expected reports.
    for (int i = 0; i < 300; i++) {
        zeph_upnp_item items[3];
        for (int k = 0; k < 3; k++) {
            items[k] = {(uint16_t)(k & 1), (uint16_t)(i + k), (uint16_t)(i + k + 1)};
        }
        ASSERT_EQ(zeph_client_set_upnp_items(items, 1 + i % 3), 0);
        if (i % 3 == 0) {
            ASSERT_EQ(zeph_client_unset_upnp(), 0);
            posted++;
        }
    }
    ASSERT_TRUE(wait_for([&] { return g_reports.load() == posted; }));
    // The final unset adds one more report.
    ASSERT_EQ(zeph_client_unset_upnp(), 0);
    ASSERT_TRUE(wait_for([&] { return g_reports.load() == posted + 1; }));
    // n starts at 9, so reading 0 shows the call wrote it. The table is empty after the last
    // unset.
    uint32_t n = 9;
    EXPECT_EQ(zc_upnp_copy(nullptr, 0, &n), 0);
    EXPECT_EQ(n, 0u);
}

}  // namespace
