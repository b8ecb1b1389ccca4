/*
 * Exercises the asyn frame from outside through the FrameTest fixture. Test code reaches the
 * kernel thread with on_kernel, moves test time with advance, waits with kernel_wait_for, and
 * reads the callbacks that record_cb stores in g_done. Timer, message and cancel tests check the
 * error, repeat_left, elapsed and id of each callback; a firing or time-out reports -1 and a
 * cancel reports -2. Refused posts must neither write an id nor queue anything. Posted-call tests
 * cover ordering, the queue limit and many posting threads, while LifecycleTest starts and stops
 * the frame itself with counting user hooks.
 */
#include <gtest/gtest.h>

#include "../../support/test_sys.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>

#include "common/mempool.h"
#include "common/vx_log_hook.h"
#include "frame_fixture.h"
#include "platform/vx_socket.h"

using namespace frame_test;

namespace {

class MessageTest : public FrameTest {};

// Three firings 100 ms apart. Each reports error -1, the same id and elapsed 100, and repeat_left
// counts down 2, 1, 0. After the last firing the timer is gone, so more time and a cancel bring no
// fourth callback.
TEST_F(MessageTest, TimerRepeatsThreeTimesThenIsReleased) {
    uint32_t id = 0;
    on_kernel([&] { ASSERT_EQ(asyn_frame_start_timer(record_cb, 3, 100, nullptr, &id), 0); });
    for (int i = 0; i < 3; i++) {
        advance(100);
        // Waiting for each callback before the next advance ties every firing to its own 100 ms
        // step.
        ASSERT_TRUE(kernel_wait_for([&] { return g_done.size() == (size_t)i + 1; }));
    }
    // Ten more intervals: a timer still live would add callbacks here, which the size check of 3
    // rules out.
    advance(1000);
    on_kernel([&] {
        ASSERT_EQ(g_done.size(), 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(g_done[i].error, -1);
            EXPECT_EQ(g_done[i].repeat_left, 2 - i);
            EXPECT_EQ(g_done[i].elapsed, 100u);
            EXPECT_EQ(g_done[i].id, id);
        }
        // Released: its id is no longer live, so a cancel does nothing.
        EXPECT_EQ(asyn_frame_cancel_msg(id), 0);
    });
    // The cancel of the released id queued nothing, so the count still reads 3 after more time.
    advance(1000);
    EXPECT_EQ(done_count(), 3u);
}

// A repeat of -1 never counts down: every firing reports repeat_left -1. Only a cancel ends it,
// with one last callback of error -2 and repeat_left 0.
TEST_F(MessageTest, EndlessTimerKeepsRepeatLeftAtMinusOne) {
    uint32_t id = 0;
    on_kernel([&] { asyn_frame_start_timer(record_cb, -1, 10, nullptr, &id); });
    for (int i = 0; i < 5; i++) {
        advance(10);
        ASSERT_TRUE(kernel_wait_for([&] { return g_done.size() == (size_t)i + 1; }));
    }
    on_kernel([&] {
        for (const Completion &c : g_done) {
            EXPECT_EQ(c.error, -1);
            EXPECT_EQ(c.repeat_left, -1);
        }
        asyn_frame_cancel_msg(id);
    });
    // Five firings plus the cancel's callback make six.
    ASSERT_TRUE(kernel_wait_for([&] { return g_done.size() == 6; }));
    // Ten more intervals add nothing, so the cancel stopped the firings.
    advance(100);
    on_kernel([&] {
        EXPECT_EQ(g_done.size(), 6u);
        EXPECT_EQ(g_done[5].error, -2);
        EXPECT_EQ(g_done[5].repeat_left, 0);
    });
}

// A UDP socket with a datagram waiting: an op that reached the select thread
// would take it.
struct UdpWithData {
    vx_socket s = VX_INVALID_SOCKET;
    uint8_t buf[64] = {};
    asyn_dgram_params params = {};
    device_op op = {};
    // Binds a datagram socket on loopback and sends "hello" to the address given to bind, so 5
    // bytes wait before any op is posted.
    UdpWithData() {
        vx_socket_create(VX_SOCK_DGRAM, &s);
        vx_sockaddr a = {VX_AF_INET, 0, htonl(0x7F000001)};
        vx_socket_bind(&a, s);
        uint32_t n = 0;
        vx_socket_sendto(&n, s, "hello", 5, &a);
        params.buf = buf;
        params.len = sizeof buf;
        op = {(uint32_t)s, 2, ASYN_DEVICE_UDP, ASYN_OP_RECVFROM, 0, &params, nullptr};
    }
    ~UdpWithData() { vx_socket_close(&s); }
};

// A time-out of 0 finishes the message at once with error -1 and elapsed 0 and leaves the datagram
// unread. The later recvfrom proves this by still getting 5 bytes.
TEST_F(MessageTest, TimeoutZeroCompletesWithoutTheDevice) {
    UdpWithData udp;
    // A null id pointer is accepted here.
    on_kernel([&] { ASSERT_EQ(asyn_frame_post_msg(record_cb, &udp.op, 1, 0, nullptr), 0); });
    ASSERT_TRUE(kernel_wait_for([&] { return g_done.size() == 1; }));
    on_kernel([&] {
        EXPECT_EQ(g_done[0].error, -1);
        EXPECT_EQ(g_done[0].elapsed, 0u);
    });
    uint8_t got[16];
    vx_sockaddr from;
    uint32_t n = 0;
    EXPECT_EQ(vx_socket_recvfrom(got, &from, &n, udp.s, sizeof got), 0);  // still waiting
    EXPECT_EQ(n, 5u);
}

struct CancelCase {
    const char *name;
    std::function<void(uint32_t *id)> post;  // on the kernel thread
    bool cancel_at_once;                     // same kernel call as the post
};

TEST_F(MessageTest, EachCancelCallsBackOnceWithMinusTwo) {
    TcpPair pair;
    uint8_t buf[8];
    asyn_stream_params recv = {buf, sizeof buf, 0, 0};
    device_op recv_op = {(uint32_t)pair.a, 2, ASYN_DEVICE_TCP, ASYN_OP_RECV, 0, &recv, nullptr};
    // The callback must be captureless to pass as a function pointer, so the id it cancels lives
    // in a static.
    static uint32_t self_id;
    auto self_cancel = [](device_op *op, int32_t error, int32_t repeat_left, uint32_t elapsed,
                          uint32_t id) {
        record_cb(op, error, repeat_left, elapsed, id);
        // Cancels its own timer from inside its first firing (error -1); the cancel's -2 callback
        // follows.
        if (error == -1) {
            asyn_frame_cancel_msg(self_id);
        }
    };
    // Two cases cancel from a later kernel call, after time has moved. The other two cancel in the
    // same kernel call as the post, before the frame could dispatch them.
    const std::vector<CancelCase> cases = {
        {"pending device op",
         [&](uint32_t *id) { asyn_frame_post_msg(record_cb, &recv_op, 1, 600000, id); }, false},
        {"repeating timer from its own callback",
         [&](uint32_t *id) {
             asyn_frame_start_timer(self_cancel, -1, 10, nullptr, id);
             // Read as soon as start_timer returns; the first firing comes only after the advance
             // below, so the callback sees this id.
             self_id = *id;
         },
         false},
        {"time-out 0 message",
         [&](uint32_t *id) { asyn_frame_start_timer(record_cb, 1, 0, nullptr, id); }, true},
        {"not yet dispatched",
         [&](uint32_t *id) { asyn_frame_start_timer(record_cb, 1, 5000, nullptr, id); }, true},
    };
    for (const CancelCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = 0;
        on_kernel([&] {
            // Cleared per case so the checks below see only this case's callbacks.
            g_done.clear();
            c.post(&id);
            if (c.cancel_at_once) {
                asyn_frame_cancel_msg(id);
            }
        });
        advance(10);  // the self-cancelling timer fires once
        if (!c.cancel_at_once) {
            on_kernel([&] { asyn_frame_cancel_msg(id); });
        }
        // Waits until a cancel callback appears, whatever came before it.
        ASSERT_TRUE(kernel_wait_for([&] {
            for (const Completion &d : g_done) {
                if (d.error == -2) {
                    return true;
                }
            }
            return false;
        }));
        // Well past the 5000 ms timer and a thousand periods of the repeating one: nothing may
        // call back after the cancel.
        advance(10000);
        on_kernel([&] {
            int cancels = 0;
            for (const Completion &d : g_done) {
                EXPECT_EQ(d.id, id);
                cancels += d.error == -2;
            }
            // Exactly one -2 per case, and it is the last callback, with repeat_left 0. Every
            // callback carries the case's id.
            EXPECT_EQ(cancels, 1);
            EXPECT_EQ(g_done.back().error, -2);
            EXPECT_EQ(g_done.back().repeat_left, 0);
        });
    }
}

// Cancelling an id that already fired and finished changes nothing: a new timer gets a different
// id and fires normally with error -1.
TEST_F(MessageTest, CancelOfAFinishedIdChangesNothing) {
    uint32_t first = 0, second = 0;
    on_kernel([&] { asyn_frame_start_timer(record_cb, 1, 10, nullptr, &first); });
    advance(10);
    ASSERT_TRUE(kernel_wait_for([&] { return g_done.size() == 1; }));
    on_kernel([&] {
        asyn_frame_cancel_msg(first);
        asyn_frame_start_timer(record_cb, 1, 10, nullptr, &second);
    });
    advance(10);
    ASSERT_TRUE(kernel_wait_for([&] { return g_done.size() == 2; }));
    on_kernel([&] {
        EXPECT_NE(second, first);
        EXPECT_EQ(g_done[1].id, second);
        EXPECT_EQ(g_done[1].error, -1);
    });
}

// An allocation failure while the message starts is reported through the callback, with error
// VX_ERR_NO_MEMORY and repeat_left 0, although start_timer itself returned 0.
TEST_F(MessageTest, StartFailureCallsBackWithItsError) {
    on_kernel([&] {
        ASSERT_EQ(asyn_frame_start_timer(record_cb, 1, 7770, nullptr, nullptr), 0);
        // Armed in the same kernel call but after the post, so the failure lands on the message's
        // start rather than on the post.
        vx_malloc_fail_next(1);  // the wheel's new bucket when it starts
    });
    ASSERT_TRUE(kernel_wait_for([&] { return g_done.size() == 1; }));
    on_kernel([&] {
        EXPECT_EQ(g_done[0].error, VX_ERR_NO_MEMORY);
        EXPECT_EQ(g_done[0].repeat_left, 0);
    });
}

struct PostCase {
    const char *name;
    bool callback;
    device_op op;
    int rc;
};

// Each malformed post is refused with its own code and leaves *id untouched. Nothing is queued, so
// advancing afterwards produces no callback.
TEST_F(MessageTest, BadPostsQueueNothing) {
    static asyn_resolve_params empty_name = {(char *)"x", 0, nullptr, 0};
    static asyn_resolve_params long_name = {(char *)"x", 256, nullptr, 0};
    const std::vector<PostCase> cases = {
        {"no callback", false, {0, 2, 0, 0, 0, nullptr, nullptr}, ASYN_ERR_NO_CALLBACK},
        {"type and op share no bit", true, {3, 2, 512, 1027, 0, nullptr, nullptr}, ASYN_ERR_BAD_OP},
        {"op index above 13", true, {3, 2, 1024, 1024 | 14, 0, nullptr, nullptr}, ASYN_ERR_BAD_OP},
        {"op index 0", true, {3, 2, 1024, 1024, 0, nullptr, nullptr}, ASYN_ERR_BAD_OP},
        {"op 525 without handler", true, {0, 2, 512, 525, 0, nullptr, nullptr}, ASYN_ERR_BAD_OP},
        {"socket op on the file device",
         true,
         {3, 2, 512 | 1024, 1027, 0, nullptr, nullptr},
         ASYN_ERR_BAD_OP},
        {"host name of length 0", true, {0, 2, 0, 1, 0, &empty_name, nullptr}, VX_ERR_BAD_ARGUMENT},
        {"host name of 256", true, {0, 2, 0, 1, 0, &long_name, nullptr}, VX_ERR_BAD_ARGUMENT},
    };
    on_kernel([&] {
        for (const PostCase &c : cases) {
            SCOPED_TRACE(c.name);
            // 77 is a marker: a refused post must not write an id.
            uint32_t id = 77;
            EXPECT_EQ(asyn_frame_post_msg(c.callback ? record_cb : nullptr, &c.op, 1, 10, &id),
                      c.rc);
            EXPECT_EQ(id, 77u);
        }
        uint32_t count = 0;
        // The pending query is refused at once with ASYN_ERR_WRONG_TYPE. The socket cancel returns
        // 0 when posted and is refused only when it runs.
        EXPECT_EQ(asyn_frame_get_socket_pending(3, 512, &count), ASYN_ERR_WRONG_TYPE);
        EXPECT_EQ(asyn_frame_cancel_socket_ops(3, 512), 0);  // refused when it runs
    });
    advance(100);
    // Neither the refused posts nor the refused cancel called back.
    EXPECT_EQ(done_count(), 0u);
}

// Without the fixture no frame runs, so posts report ASYN_ERR_NOT_RUNNING. A null call is still
// rejected with ASYN_ERR_NO_CALLBACK, so the callback check comes before the running check.
TEST(FrameOffKernel, PostsNeedTheKernelThread) {
    device_op op = {};
    EXPECT_EQ(asyn_frame_post_msg(record_cb, &op, 1, 10, nullptr), ASYN_ERR_NOT_RUNNING);
    EXPECT_EQ(asyn_frame_post_call([](void *) {}, nullptr), ASYN_ERR_NOT_RUNNING);
    EXPECT_EQ(asyn_frame_post_call(nullptr, nullptr), ASYN_ERR_NO_CALLBACK);
}

// ---- posted calls ----

class CallTest : public FrameTest {};

// 200 calls posted from the test thread run in posting order, with each index carried in the void
// pointer. A call posted from kernel code afterwards runs 201st, with -1.
TEST_F(CallTest, CallsRunInOrderAndACallFromACallbackRuns) {
    // Static because the posted functions are captureless.
    static std::vector<int> order;
    on_kernel([] { order.clear(); });
    for (intptr_t i = 0; i < 200; i++) {
        ASSERT_EQ(
            asyn_frame_post_call([](void *p) { order.push_back((int)(intptr_t)p); }, (void *)i), 0);
    }
    on_kernel([] { asyn_frame_post_call([](void *) { order.push_back(-1); }, nullptr); });
    ASSERT_TRUE(kernel_wait_for([] { return order.size() == 201; }));
    on_kernel([] {
        for (int i = 0; i < 200; i++) {
            EXPECT_EQ(order[i], i);
        }
        EXPECT_EQ(order[200], -1);
    });
}

// While a posted call holds the kernel thread, 16 posts from the test thread succeed and fill the
// queue, and a 17th poster blocks until the kernel is released. A post made from the kernel thread
// itself returns VX_ERR_CALL_QUEUE_FULL instead of waiting.
TEST_F(CallTest, SeventeenthPosterBlocksWhileTheKernelIsHeld) {
    Latch kernel_held, sixteen_posted, release_kernel;
    int kernel_rc = 0;
    std::atomic<int> ran{0};
    auto count = [](void *p) { ((std::atomic<int> *)p)->fetch_add(1); };
    KernelCall hold{[&] {
                        kernel_held.open();
                        sixteen_posted.wait();
                        // The kernel thread would wait for itself.
                        kernel_rc = asyn_frame_post_call(count, &ran);
                        release_kernel.wait();
                    },
                    {}};
    // Holds the kernel thread inside a posted call so that nothing drains the queue.
    ASSERT_EQ(asyn_frame_post_call(kernel_trampoline, &hold), 0);
    ASSERT_TRUE(kernel_held.wait());
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(asyn_frame_post_call(count, &ran), 0);
    }
    std::atomic<bool> posted{false};
    std::thread seventeenth([&] {
        EXPECT_EQ(asyn_frame_post_call(count, &ran), 0);
        posted.store(true);
    });
    sixteen_posted.open();
    // 50 ms without the 17th post returning shows that it is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(posted.load());
    release_kernel.open();
    seventeenth.join();
    EXPECT_TRUE(posted.load());
    ASSERT_TRUE(hold.latch.wait());
    // 16 calls plus the 17th poster's; the kernel's refused post adds none.
    EXPECT_TRUE(kernel_wait_for([&] { return ran.load() == 17; }));
    EXPECT_EQ(kernel_rc, VX_ERR_CALL_QUEUE_FULL);
}

// ---- lifecycle ----

std::atomic<int> g_inits{0}, g_uninits{0}, g_init_rc{0};
std::atomic<bool> g_init_on_kernel{false};

// Counts starts and checks that the hook runs on the kernel thread: both posts succeed only there,
// as FrameOffKernel shows for the case off it.
int fake_init(int32_t arg) {
    g_inits.fetch_add(1);
    // A module start posts calls and timers from the kernel thread.
    g_init_on_kernel.store(asyn_frame_post_call([](void *) {}, nullptr) == 0 &&
                           asyn_frame_start_timer(record_cb, 1, 50, nullptr, nullptr) == 0);
    // Returns the forced code when one is set, else the argument it was given.
    return g_init_rc.load() != 0 ? g_init_rc.load() : arg;
}

int fake_uninit(int32_t) {
    g_uninits.fetch_add(1);
    return 0;
}

// Starts the frame itself instead of using FrameTest, so each test controls start and stop.
// TearDown's stop is harmless when the frame is already stopped, since stopping a frame that never
// started returns 0.
class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_inits = 0;
        g_uninits = 0;
        g_init_rc = 0;
        g_init_on_kernel = false;
        asyn_frame_set_user_hooks(fake_init, fake_uninit);
    }
    void TearDown() override {
        asyn_frame_stop();
        asyn_frame_set_user_hooks(nullptr, nullptr);
    }
};

// Three start/stop rounds. A second start is refused with ASYN_ERR_ALREADY_STARTED without running
// init again, giving 3 inits in 3 rounds, and each stop runs uninit once.
TEST_F(LifecycleTest, StartStopAndRestart) {
    EXPECT_EQ(asyn_frame_stop(), 0);  // never started
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(asyn_frame_start(0, 0), 0);
        EXPECT_EQ(asyn_frame_start(0, 0), ASYN_ERR_ALREADY_STARTED);
        EXPECT_TRUE(g_init_on_kernel.load());
        EXPECT_EQ(asyn_frame_stop(), 0);
        EXPECT_EQ(g_uninits.load(), round + 1);
    }
    EXPECT_EQ(g_inits.load(), 3);
}

// A user init returning 4242 becomes start's result, skips uninit and logs the code. The frame is
// left stopped, so the next start succeeds and its stop runs uninit once.
TEST_F(LifecycleTest, FailingUserInitSkipsUninitAndALaterStartWorks) {
    std::vector<std::string> lines;
    // Static because the log hook must be captureless.
    static std::vector<std::string> *sink;
    sink = &lines;
    vx_log_hook_set([](int, int, const char *func, int id, const char *fmt, va_list args) {
        char text[128];
        vsnprintf(text, sizeof text, fmt, args);
        sink->push_back(std::string(func) + "/" + std::to_string(id) + "/" + text);
    });
    g_init_rc = 4242;
    EXPECT_EQ(asyn_frame_start(0, 0), 4242);
    // Unhooked before lines goes out of scope, since sink points at it.
    vx_log_hook_set(nullptr);
    EXPECT_EQ(g_uninits.load(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "asyn_frame_handler/10/aysn_frame init failed, user-init return 4242");
    g_init_rc = 0;
    ASSERT_EQ(asyn_frame_start(0, 0), 0);
    EXPECT_EQ(asyn_frame_stop(), 0);
    EXPECT_EQ(g_uninits.load(), 1);
}

// ---- many posters ----

class CallStressTest : public FrameTest {};

// 4 × 25000 posts from concurrent threads; each call runs once, so the sum reaches 100000.
TEST_F(CallStressTest, CallsFromFourThreadsAllRun) {
    static std::atomic<uint64_t> sum{0};
    sum = 0;
    const int per_thread = 25000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < per_thread; i++) {
                ASSERT_EQ(asyn_frame_post_call([](void *) { sum.fetch_add(1); }, nullptr), 0);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_TRUE(kernel_wait_for([&] { return sum.load() == 4u * per_thread; }));
}

}  // namespace
