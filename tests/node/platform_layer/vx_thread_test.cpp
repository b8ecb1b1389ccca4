/*
 * Checks the thread wrapper: the stack size a new thread actually gets, that a thread keeps
 * running after its handle is closed without a join, and that the lock can be re-entered by its
 * owner.
 */
#include "platform/vx_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform_test_os.h"

namespace {

uint32_t record_stack_size(void *arg) {
    *static_cast<size_t *>(arg) = vx_test::current_stack_size();
    return 0;
}

TEST(ThreadTest, StacksAreAtLeastOneMebibyte) {
    const uint32_t asked[] = {0, 0x8000, 0x40000, 4 * 1024 * 1024};
    for (uint32_t stack : asked) {
        SCOPED_TRACE(stack);
        size_t seen = 0;
        vx_handle t = nullptr;
        ASSERT_EQ(vx_thread_create(&t, record_stack_size, stack, &seen), 0);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(vx_thread_join(&t), 0);
        // Requests below VX_THREAD_MIN_STACK, including 0, must be raised to that minimum; larger
        // requests must be met at least in full.
        EXPECT_GE(seen, stack > VX_THREAD_MIN_STACK ? stack : (size_t)VX_THREAD_MIN_STACK);
    }
}

uint32_t set_flag(void *arg) {
    static_cast<std::atomic<int> *>(arg)->store(1);
    return 0;
}

TEST(ThreadTest, ClosedHandleLetsTheThreadRun) {
    std::atomic<int> ran{0};
    vx_handle t = nullptr;
    ASSERT_EQ(vx_thread_create(&t, set_flag, 0, &ran), 0);
    ASSERT_EQ(vx_handle_close(&t), 0);
    EXPECT_EQ(t, nullptr);
    // Polls for at most 500 × 10 ms, which is 5 s.
    for (int i = 0; i < 500 && ran.load() == 0; i++) {
        vx_sleep(10);
    }
    EXPECT_EQ(ran.load(), 1);
    // The close left the handle null, so a join on it must fail with 1624.
    EXPECT_EQ(vx_thread_join(&t), 1624);
}

TEST(ThreadTest, LockCanBeTakenAgainByItsOwner) {
    vx_lock lock;
    ASSERT_EQ(vx_lock_init(&lock), 0);
    ASSERT_EQ(vx_lock_enter(&lock), 0);
    ASSERT_EQ(vx_lock_enter(&lock), 0);
    EXPECT_EQ(vx_lock_leave(&lock), 0);
    EXPECT_EQ(vx_lock_leave(&lock), 0);
    EXPECT_EQ(vx_lock_destroy(&lock), 0);
}

}  // namespace
