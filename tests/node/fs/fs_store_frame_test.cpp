// The store inside the running frame: calls on the kernel thread, requests
// on the file-store worker, completions back on the kernel thread.
#include <atomic>
#include <thread>

#include "../asyn_frame/frame_fixture.h"
#include "fs/fs_buddy.h"
#include "fs/fs_stats.h"
#include "fs_store_fixture.h"

using frame_test::kernel_wait_for;
using frame_test::on_kernel;
using fs_driver::bytes;
using namespace fs_test;

namespace {

// Kept in a global because the frame's start hook receives only an int32_t and cannot be handed
// the fixture's folder.
std::string g_store_dir;

// Runs as the frame's user start hook inside asyn_frame_start and opens the store in that folder
// with a 10 GiB quota, so each test begins with the store already running.
int start_store(int32_t) {
    return fs_init(g_store_dir.c_str(), 10ull << 30);
}

// Kernel thread only.
struct outcome {
    // Each callback increments this, which lets a test check that a completion came exactly once
    // or not at all.
    int calls = 0;
    // Starts at 1, so a slot whose result was never delivered can be told apart from one that
    // received VX_OK.
    int32_t result = 1;
    uint64_t quota = 0;
    uint32_t crc = 0;
};
// One slot per request in a test, reset in SetUp; slot 7 is reserved for crc_handler, which
// receives no user pointer and so writes to it directly.
outcome g_out[8];

void done_cb(int32_t result, void *user) {
    outcome *o = (outcome *)user;
    o->calls++;
    o->result = result;
}

// Only the quota is kept; the other two space figures go unchecked here.
void space_cb(int32_t result, uint64_t quota, uint64_t, uint64_t, void *user) {
    done_cb(result, user);
    ((outcome *)user)->quota = quota;
}

void crc_handler(int32_t result, uint32_t crc) {
    g_out[7].calls++;
    g_out[7].result = result;
    g_out[7].crc = crc;
}

bool called(int i) {
    return g_out[i].calls > 0;
}

// Runs the store inside a started frame: requests are issued on the kernel thread through
// on_kernel, and results are checked there too, since the outcome slots belong to the kernel
// thread.
class FsFrame : public ::testing::Test {
  protected:
    TempDir dir;

    void SetUp() override {
        g_store_dir = dir.file("store");
        for (outcome &o : g_out) {
            o = outcome();
        }
        // The frame clock starts at 1000 ms and moves only through frame_test::advance, so timers
        // such as the index save fire only when a test advances it.
        frame_test::g_clock_ms.store(1000);
        vx_time_set_ms_source(frame_test::fake_clock);
        vx_hook_set_free_space(virtual_free_space);
        vx_fs_set_sparse_enlarge(1);
        // Must come before asyn_frame_start, which calls start_store; the next line then requires
        // the store to be running.
        asyn_frame_set_user_hooks(start_store, nullptr);
        ASSERT_EQ(asyn_frame_start(0, 0), 0);
        ASSERT_EQ(fs_get_state(), FS_STATE_RUNNING);
    }
    void TearDown() override {
        // Some tests stop the store themselves, so fs_uninit runs only if it is still running.
        if (fs_get_state() == FS_STATE_RUNNING) {
            EXPECT_EQ(fs_uninit(), VX_OK);
        }
        EXPECT_EQ(asyn_frame_stop(), 0);
        asyn_frame_set_user_hooks(nullptr, nullptr);
        vx_time_set_ms_source(nullptr);
        vx_hook_set_free_space(nullptr);
        // Cleared here because one test installs a CRC handler that must not carry over into later
        // tests.
        fs_set_index_crc_handler(nullptr);
    }

    // Issues the store on the kernel thread and then blocks until that slot's callback has run.
    // The bcid is the SHA-1 of the data, so the block is accepted.
    void store(int slot, const bytes &gcid, uint64_t offset, const bytes &data) {
        on_kernel([&] {
            bytes bcid = fs_driver::sha1_of(data);
            EXPECT_EQ(fs_store_block(data.data(), gcid.data(), offset, (uint32_t)data.size(),
                                     bcid.data(), done_cb, &g_out[slot], nullptr),
                      VX_OK);
        });
        ASSERT_TRUE(kernel_wait_for([&] { return called(slot); }));
    }
};

TEST_F(FsFrame, StoreReadAndAskThroughTheFrame) {
    bytes gcid = fs_driver::gcid_of(1);
    bytes data = fs_driver::prng_block(1, 0, 70000);
    store(0, gcid, 0, data);
    on_kernel([] { EXPECT_EQ(g_out[0].result, VX_OK); });
    bytes back(70000);
    fs_read_hint *hint = nullptr;
    on_kernel([&] {
        // The store fills in a hint for the read; it is freed with vx_free once the test is done
        // with it.
        EXPECT_EQ(fs_read(70000, gcid.data(), 0, back.data(), done_cb, &g_out[1], &hint, nullptr),
                  VX_OK);
        EXPECT_NE(hint, nullptr);
    });
    ASSERT_TRUE(kernel_wait_for([] { return called(1); }));
    EXPECT_EQ(back, data);
    bytes part(100);
    on_kernel([&] {
        // This read passes the hint from the read above and lands inside the same block, which is
        // why read_cache_hit_cnt is 1 further down.
        EXPECT_EQ(fs_read(100, gcid.data(), 500, part.data(), done_cb, &g_out[2], &hint, nullptr),
                  VX_OK);
        EXPECT_EQ(fs_query_space(&g_out[3], nullptr, space_cb), VX_OK);
        fs_set_index_crc_handler(crc_handler);
        EXPECT_EQ(fs_get_index_crc(nullptr), VX_OK);
    });
    // Three requests were issued in one kernel turn; the wait ends only when all three completions
    // have arrived, whatever their order.
    ASSERT_TRUE(kernel_wait_for([] { return called(2) && called(3) && called(7); }));
    EXPECT_EQ(part, bytes(data.begin() + 500, data.begin() + 600));
    fs_stats st = {};
    fs_stats_get(&st);
    EXPECT_EQ(st.read_cache_hit_cnt, 1u);
    on_kernel([] {
        EXPECT_EQ(g_out[2].result, VX_OK);
        // A 10 GiB quota divided into 512 MiB data files gives 20 files, so the quota is reported
        // in whole data files.
        EXPECT_EQ(g_out[3].quota, 20ull * FS_DATAFILE_SIZE);
        // No index file saved yet: its CRC cannot be computed.
        EXPECT_EQ(g_out[7].result, FS_ERR_READ);
    });
    vx_free(hint);
    // Bad arguments post nothing.
    on_kernel([&] {
        EXPECT_EQ(
            fs_store_block(nullptr, gcid.data(), 0, 1, gcid.data(), done_cb, &g_out[4], nullptr),
            VX_ERR_BAD_ARGUMENT);
        // An offset of INT64_MAX plus a length of 2 goes past the signed 64-bit range, so the call
        // is refused before anything is queued.
        EXPECT_EQ(fs_store_block(data.data(), gcid.data(), INT64_MAX, 2, gcid.data(), done_cb,
                                 &g_out[4], nullptr),
                  VX_ERR_BAD_ARGUMENT);
        EXPECT_EQ(fs_store_block(data.data(), gcid.data(), 0, FS_MAX_BLOCK + 1, gcid.data(),
                                 done_cb, &g_out[4], nullptr),
                  VX_ERR_BAD_ARGUMENT);
        fs_read_hint *h = nullptr;
        EXPECT_EQ(fs_read(0, gcid.data(), 0, back.data(), done_cb, &g_out[4], &h, nullptr),
                  VX_ERR_BAD_ARGUMENT);
        // Offset UINT64_MAX - 5 plus length 10 wraps around 64 bits; a zero length, in the call
        // above, is refused as well.
        EXPECT_EQ(
            fs_read(10, gcid.data(), UINT64_MAX - 5, back.data(), done_cb, &g_out[4], &h, nullptr),
            VX_ERR_BAD_ARGUMENT);
        // A refused read leaves the caller's hint pointer untouched.
        EXPECT_EQ(h, nullptr);
    });
    // Slot 4 was passed to every refused call, so no callback means nothing was posted to the
    // worker.
    EXPECT_EQ(g_out[4].calls, 0);
}

TEST_F(FsFrame, SaveTimerWritesTheIndex) {
    store(0, fs_driver::gcid_of(2), 0, fs_driver::prng_block(2, 0, 1000));
    std::string index = g_store_dir + "/" FS_INDEX_FILE_NAME;
    EXPECT_FALSE(exists(index));
    // Moves the frame clock 30001 ms, one millisecond beyond 30 s, which must be enough for the
    // periodic save to fire.
    frame_test::advance(30001);
    bool saved = false;
    // The save happens on the worker, so the test polls for the file for up to about 4 s of real
    // time.
    for (int i = 0; i < 2000 && !saved; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        saved = exists(index);
    }
    EXPECT_TRUE(saved);
}

TEST_F(FsFrame, CancelledStoreCallsBackWithMinusTwoAndStoresNothing) {
    // A large block keeps the worker busy while the small one is cancelled.
    bytes big = fs_driver::prng_block(3, 0, 32 << 20);
    bytes big_bcid = fs_driver::sha1_of(big);
    bytes small = fs_driver::prng_block(4, 0, 1000);
    bytes small_bcid = fs_driver::sha1_of(small);
    bytes gcid = fs_driver::gcid_of(4);
    on_kernel([&] {
        EXPECT_EQ(fs_store_block(big.data(), fs_driver::gcid_of(3).data(), 0, (uint32_t)big.size(),
                                 big_bcid.data(), done_cb, &g_out[0], nullptr),
                  VX_OK);
        uint32_t id = 0;
        EXPECT_EQ(fs_store_block(small.data(), gcid.data(), 0, 1000, small_bcid.data(), done_cb,
                                 &g_out[1], &id),
                  VX_OK);
        // Cancels the small store while it is still queued behind the 32 MiB one that keeps the
        // worker busy.
        asyn_frame_cancel_msg(id);
    });
    ASSERT_TRUE(kernel_wait_for([] { return called(0) && called(1); }));
    on_kernel([] {
        EXPECT_EQ(g_out[0].result, VX_OK);
        // The cancelled request still calls back, exactly once, with -2; the read below confirms
        // nothing of it was stored.
        EXPECT_EQ(g_out[1].result, -2);
        EXPECT_EQ(g_out[1].calls, 1);
    });
    bytes back(1000);
    fs_read_hint *hint = nullptr;
    on_kernel(
        [&] { fs_read(1000, gcid.data(), 0, back.data(), done_cb, &g_out[2], &hint, nullptr); });
    ASSERT_TRUE(kernel_wait_for([] { return called(2); }));
    on_kernel([] { EXPECT_EQ(g_out[2].result, FS_ERR_RANGE_NOT_HELD); });
    vx_free(hint);
}

TEST_F(FsFrame, UninitFromAHostThreadStopsAndLaterCallsAreRefused) {
    store(0, fs_driver::gcid_of(5), 0, fs_driver::prng_block(5, 0, 1000));
    // A read queued behind the stop finds the store stopped on the worker.
    std::thread host([] { EXPECT_EQ(fs_uninit(), VX_OK); });
    bytes back(10);
    int32_t posted = 0;
    int reads = 0;
    fs_read_hint *hint = nullptr;
    while (fs_get_state() == FS_STATE_RUNNING) {
        on_kernel([&] {
            posted = fs_read(10, fs_driver::gcid_of(5).data(), 0, back.data(), done_cb, &g_out[1],
                             &hint, nullptr);
        });
        // The loop stops at the first read that is refused at posting; only reads that were posted
        // are counted in reads.
        if (posted != VX_OK) {
            break;
        }
        reads++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host.join();
    // Every posted read must still call back, including any that the worker refused after the
    // stop.
    ASSERT_TRUE(kernel_wait_for([&] { return g_out[1].calls == reads; }));
    EXPECT_EQ(fs_get_state(), FS_STATE_STOPPED);
    on_kernel([&] {
        EXPECT_EQ(fs_read(10, fs_driver::gcid_of(5).data(), 0, back.data(), done_cb, &g_out[2],
                          &hint, nullptr),
                  FS_ERR_NOT_RUNNING);
        // A space query refused while stopped returns a code of its own, not FS_ERR_NOT_RUNNING.
        EXPECT_EQ(fs_query_space(nullptr, nullptr, space_cb), FS_ERR_SPACE_NOT_RUNNING);
        EXPECT_EQ(fs_get_index_crc(nullptr), FS_ERR_NOT_RUNNING);
    });
    on_kernel([] {
        // The last read either ran before the stop or was refused by the worker after it.
        if (g_out[1].calls > 0 && g_out[1].result != VX_OK) {
            EXPECT_EQ(g_out[1].result, FS_ERR_NOT_RUNNING);
        }
    });
    // A second uninit on a stopped store is refused.
    EXPECT_EQ(fs_uninit(), FS_ERR_NOT_RUNNING);
    vx_free(hint);
    // The saved index holds the block.
    ASSERT_EQ(fs_store_open(g_store_dir.c_str(), 10ull << 30), VX_OK);
    bytes whole;
    EXPECT_EQ(fs_driver::read(fs_driver::gcid_of(5), 0, 1000, &whole), VX_OK);
    fs_store_close();
}

TEST_F(FsFrame, UninitOnTheKernelThreadClosesAtOnce) {
    store(0, fs_driver::gcid_of(6), 0, fs_driver::prng_block(6, 0, 1000));
    on_kernel([] {
        // On the kernel thread fs_uninit completes the stop before it returns, so the state is
        // already STOPPED and the index file is on disk.
        EXPECT_EQ(fs_uninit(), VX_OK);
        EXPECT_EQ(fs_get_state(), FS_STATE_STOPPED);
    });
    EXPECT_TRUE(exists(g_store_dir + "/" FS_INDEX_FILE_NAME));
}

// The worker held inside a save: 1 parks the next save, 2 while parked,
// 0 lets it go. The stop request's thread and order are recorded.
std::atomic<int> g_hold{0};
// hold_save sets this to -1 when it releases the save, and the stop adds 2. It therefore ends at 1
// only if the save finished before the stop ran; the reverse order gives 0 + 2 = 2, which is then
// overwritten with -1.
std::atomic<int> g_stop_ran_after_save{0};
// Records which thread ran the stop request, to show it ran on the worker and not on the test or
// host thread.
std::atomic<std::thread::id> g_stop_thread;

// A request hook that runs on the worker before each request. A periodic save that arrives while
// g_hold is 1 parks for up to 60 s, until the test sets g_hold to 0.
int32_t hold_save(const fs_request *req) {
    if (req->op == FS_OP_PERIODIC && req->sub_op == FS_PERIODIC_SAVE && g_hold.load() == 1) {
        g_hold.store(2);
        for (int i = 0; i < 60000 && g_hold.load() == 2; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_stop_ran_after_save.store(-1);
    }
    if (req->op == FS_OP_STOP) {
        g_stop_thread.store(std::this_thread::get_id());
        g_stop_ran_after_save.fetch_add(2);
    }
    return 0;
}

// A stop asked while the worker is in a slow save waits for it, however long
// (well past five seconds here), and then closes on the worker: a bound
// would leave the close to the kernel thread while the worker still works
// on the store.
TEST_F(FsFrame, StopBehindASlowSaveWaitsAndClosesOnTheWorker) {
    store(0, fs_driver::gcid_of(8), 0, fs_driver::prng_block(8, 0, 3000));
    g_stop_ran_after_save.store(0);
    g_stop_thread.store(std::thread::id());
    fs_set_request_hook(hold_save);
    g_hold.store(1);
    on_kernel([] { EXPECT_EQ(fs_save_index_soon(), VX_OK); });
    // Waits up to 5 s of real time for the worker to reach the save and set g_hold to 2.
    for (int i = 0; i < 5000 && g_hold.load() != 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(g_hold.load(), 2);

    std::atomic<int> returned{0};
    std::atomic<int32_t> result{1};
    std::thread host([&] {
        result.store(fs_uninit());
        returned.store(1);
    });
    // Moves the frame clock 12 s in about 240 ms of real time, well beyond any five-second bound
    // on the stop, while the save is still parked.
    for (int i = 0; i < 12; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        frame_test::advance(1000);
    }
    EXPECT_EQ(returned.load(), 0) << "stop returned while the worker was in the save";
    EXPECT_EQ(fs_get_state(), FS_STATE_RUNNING);

    // Releasing the save lets the worker finish it and then run the stop, which unblocks the
    // host's fs_uninit.
    g_hold.store(0);
    host.join();
    fs_set_request_hook(nullptr);
    EXPECT_EQ(result.load(), VX_OK);
    EXPECT_EQ(fs_get_state(), FS_STATE_STOPPED);
    // 1 is the value left only when the save released first (-1) and the stop then added 2.
    EXPECT_EQ(g_stop_ran_after_save.load(), 1) << "the stop ran on the worker, after the save";
    EXPECT_NE(g_stop_thread.load(), std::thread::id());
    EXPECT_NE(g_stop_thread.load(), std::this_thread::get_id());
    // The index was saved whole: the block reads back.
    ASSERT_EQ(fs_store_open(g_store_dir.c_str(), 10ull << 30), VX_OK);
    bytes whole;
    EXPECT_EQ(fs_driver::read(fs_driver::gcid_of(8), 0, 3000, &whole), VX_OK);
    EXPECT_EQ(whole, fs_driver::prng_block(8, 0, 3000));
    fs_store_close();
}

}  // namespace
