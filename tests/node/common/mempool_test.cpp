/*
 * Tests the allocator wrapper and fixed-size memory pools. A log hook captures every formatted log
 * line, and vx_malloc_fail_next injects allocation failures. Each failure must return 1025, null
 * the output pointer and log once at VX_LOG_REPORT with the requested size and a source place,
 * leaving pool counts unchanged. SetUp clears the captured lines; TearDown cancels any pending
 * failure and removes the hook.
 */
#include "common/mempool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/vx_log_hook.h"

namespace {

struct LogLine {
    int level;
    int log_id;
    std::string func;
    std::string text;
};

// Global because the hook is a plain function with no argument for context.
std::vector<LogLine> g_lines;

// Formats through the caller's va_list into a 512-byte buffer; vsnprintf truncates longer text.
void record_line(int level, int, const char *func, int log_id, const char *fmt, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, args);
    g_lines.push_back({level, log_id, func, buf});
}

class MempoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        vx_log_hook_set(record_line);
    }
    void TearDown() override {
        vx_malloc_fail_next(0);
        vx_log_hook_set(nullptr);
    }
};

TEST_F(MempoolTest, FailedAllocationLogsOnceAndReturnsAtOnce) {
    vx_malloc_fail_next(1);
    // A non-null start value proves the failure path writes null rather than leaving p alone.
    void *p = reinterpret_cast<void *>(0x1);
    auto start = std::chrono::steady_clock::now();
    int rc = vx_malloc_impl(1234, &p, "..\\net\\thing", 77);
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(rc, 1025);
    EXPECT_EQ(p, nullptr);
    // Checks that a failed allocation reports and returns promptly.
    EXPECT_LT(took, std::chrono::seconds(1));
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].level, VX_LOG_REPORT);
    EXPECT_EQ(g_lines[0].log_id, 1);
    EXPECT_EQ(g_lines[0].func, "vx_malloc_impl");
    EXPECT_EQ(g_lines[0].text, "malloc fail:1234, file:..\\net\\thing, line:77");

    // Only the injected one fails.
    ASSERT_EQ(vx_malloc_impl(16, &p, __FILE__, __LINE__), 0);
    EXPECT_NE(p, nullptr);
    vx_free(p);
}

TEST_F(MempoolTest, PoolCountsLiveItems) {
    mempool *pool = nullptr;
    ASSERT_EQ(mempool_create(&pool, 48, 100), 0);
    EXPECT_EQ(pool->item_size, 48u);
    EXPECT_EQ(pool->item_count_hint, 100u);

    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(mempool_alloc(pool, &a), 0);
    ASSERT_EQ(mempool_alloc(pool, &b), 0);
    EXPECT_EQ(mempool_live_count(pool), 2u);

    // A failed allocation leaves the pool as it was and names the pool's place.
    vx_malloc_fail_next(1);
    void *c = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(mempool_alloc(pool, &c), 1025);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(mempool_live_count(pool), 2u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "malloc fail:48, file:..\\common\\mempool, line:116");

    // Freeing null returns 0 and does not lower the live count.
    EXPECT_EQ(mempool_free(pool, nullptr), 0);
    EXPECT_EQ(mempool_live_count(pool), 2u);
    mempool_free(pool, a);
    EXPECT_EQ(mempool_live_count(pool), 1u);

    // Destroying the pool leaves live items alone; they can still be freed.
    mempool_destroy(pool);
    EXPECT_EQ(mempool_free(nullptr, b), 0);
}

TEST_F(MempoolTest, CreateFailureReportsPoolPlace) {
    vx_malloc_fail_next(1);
    mempool *pool = reinterpret_cast<mempool *>(0x1);
    EXPECT_EQ(mempool_create(&pool, 8, 1), 1025);
    EXPECT_EQ(pool, nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].text.find("file:..\\common\\mempool, line:89"), std::string::npos);
}

TEST_F(MempoolTest, ZeroSizeFollowsSystemAllocator) {
    void *p = nullptr;
    // A zero-byte request returns 0 and logs nothing; whatever pointer comes back still goes
    // through vx_free.
    EXPECT_EQ(vx_malloc_impl(0, &p, __FILE__, __LINE__), 0);
    vx_free(p);
    EXPECT_TRUE(g_lines.empty());
}

}  // namespace
