// The free-space query against an absent and a recording cache store, with
// the node's clock moved past the 10 s re-query.
#include <atomic>
#include <chrono>

#include "asyn_frame/asyn_frame.h"
#include "platform/vx_time.h"
#include "zc_fixture.h"

namespace {

// Milliseconds added to the steady clock, so the node's clock jumps ahead without the test
// sleeping.
std::atomic<uint64_t> g_skew{0};
int skewed_ms(uint64_t *ms) {
    *ms = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
              .count() +
          g_skew.load();
    return 0;
}

// The recording store answers each query from a zero-time timer with the
// next result of its script.
std::atomic<int> g_queries{0};
std::atomic<int> g_answers{0};
std::atomic<int32_t> g_next_result{0};
zc_space_cb g_cb;

// A timer callback. For the n-th query it answers the scripted result with quota 1000 × n and used
// 10 × n; the third query, for example, gives 3000 and 30.
void answer(device_op *, int32_t, int32_t, uint32_t, uint32_t) {
    int32_t rc = g_next_result.load();
    uint64_t n = (uint64_t)g_queries.load();
    g_cb(rc, 1000 * n, 10 * n, 0, nullptr);
    g_answers++;
}

// Keeps the callback and counts the query. The answer comes from a timer on the kernel thread, not
// inside this call.
int query(void *, uint32_t *msg_id, zc_space_cb cb) {
    g_cb = cb;
    g_queries++;
    return asyn_frame_start_timer(answer, 1, 1, nullptr, msg_id);
}

class SpaceTest : public NodeTest {
  protected:
    // Resets the script and installs the skewed clock for the node.
    void SetUp() override {
        NodeTest::SetUp();
        g_skew = 0;
        g_queries = 0;
        g_answers = 0;
        g_next_result = 0;
        vx_time_set_ms_source(skewed_ms);
    }
    void TearDown() override {
        // The node is uninitialised first, so it stops reading the clock source before the source
        // is cleared.
        NodeTest::TearDown();
        vx_time_set_ms_source(nullptr);
    }
    static int space(uint64_t *q, uint64_t *u) { return zeph_client_get_current_space(q, u); }
};

// With both store entries removed, no query runs even 25 s later. space answers 15361 and leaves q
// at 1.
TEST_F(SpaceTest, WithoutStoreSpaceStaysUnknownAndTheNodeRuns) {
    zc_module_entries absent = *zc_modules();
    absent.fs_uninit = nullptr;
    absent.fs_query_space = nullptr;
    ASSERT_EQ(zc_set_module_entries(&absent), 0);
    ASSERT_EQ(init(), 0);
    g_skew = 25000;  // two re-query periods
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t q = 1, u = 1;
    EXPECT_EQ(space(&q, &u), 15361);
    EXPECT_EQ(q, 1u);
    EXPECT_EQ(zeph_client_stop(), 0);
    ASSERT_TRUE(wait_for([] { return zeph_client_get_status() == 0; }));
}

TEST_F(SpaceTest, FiguresAfterTheFirstAnswerKeptAcrossAFailure) {
    zc_module_entries e = {};
    e.fs_query_space = query;
    ASSERT_EQ(zc_set_module_entries(&e), 0);
    ASSERT_EQ(init(), 0);
    // The first query is made on init without any skew.
    ASSERT_TRUE(wait_for([] { return g_answers.load() == 1; }));
    uint64_t q = 0, u = 0;
    ASSERT_EQ(space(&q, &u), 0);
    EXPECT_EQ(q, 1000u);
    EXPECT_EQ(u, 10u);

    // No re-query before the period.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_queries.load(), 1);

    // The second answer fails with 12289. A skew of 10100 ms passes the 10 s period.
    g_next_result = 12289;
    g_skew = 10100;
    ASSERT_TRUE(wait_for([] { return g_answers.load() == 2; }));
    ASSERT_EQ(space(&q, &u), 0);
    EXPECT_EQ(q, 1000u);  // the failing answer kept the figures
    EXPECT_EQ(u, 10u);

    g_next_result = 0;
    // A skew of 20200 ms passes another period after the second query. With n = 3 the figures are
    // 3000 and 30.
    g_skew = 20200;
    ASSERT_TRUE(wait_for([] { return g_answers.load() == 3; }));
    ASSERT_EQ(space(&q, &u), 0);
    EXPECT_EQ(q, 3000u);
    EXPECT_EQ(u, 30u);
}

}  // namespace
