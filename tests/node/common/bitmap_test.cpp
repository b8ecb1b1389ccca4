/*
 * Tests a bit array stored most significant bit first: bit i lives in byte i/8 under mask 0x80 >>
 * (i % 8), and bits at or past bit_count read as 0. Each test uses either the fixture's zeroed bm
 * or the process-wide bitmap, which bitmap_set_global fills and bitmap_get_global reads. TearDown
 * frees both and clears the allocation-failure switch and the log hook, so no test leaks state
 * into the next. Log output is captured in g_lines through the hook so tests can check what a
 * failed allocation reports.
 */
#include "common/bitmap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/mempool.h"
#include "common/vx_log_hook.h"

namespace {

std::vector<std::string> g_lines;

// Formats each hooked log line into a 256-byte buffer and keeps it; longer lines are cut, and the
// leading arguments are ignored.
void record_line(int, int, const char *, int, const char *fmt, va_list args) {
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, args);
    g_lines.push_back(buf);
}

class BitmapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        vx_log_hook_set(record_line);
    }
    void TearDown() override {
        vx_malloc_fail_next(0);
        vx_log_hook_set(nullptr);
        bitmap_free(&bm);
        bitmap_global_free();
    }
    bitmap bm = {};
};

TEST_F(BitmapTest, MostSignificantBitFirst) {
    const uint8_t bytes[] = {0x80, 0x01, 0x08};
    // Three bytes for 20 bits: byte 1's 0x01 is bit 15, and byte 2's 0x08 is bit 20.
    ASSERT_EQ(bitmap_set_global(3, 20, bytes), 0);
    const bitmap *g = nullptr;
    ASSERT_EQ(bitmap_get_global(&g), 0);
    std::string bits;
    for (uint32_t i = 0; i < 24; i++) {
        bits += bitmap_test(i, g) ? '1' : '0';
    }
    // Bit 20 is set in the bytes but lies past bit_count.
    EXPECT_EQ(bits, "100000000000000100000000");
    EXPECT_EQ(g->bit_count, 20u);
}

TEST_F(BitmapTest, ResizeGrowsOnlyAndClears) {
    EXPECT_EQ(bitmap_test(0, &bm), 0);
    ASSERT_EQ(bitmap_resize(20, &bm), 0);
    // 20 bits round up to 3 bytes; the 100 bits below need 13.
    EXPECT_EQ(bm.byte_capacity, 3u);
    bm.data[0] = 0xFF;
    bm.data[2] = 0xFF;
    EXPECT_EQ(bitmap_test(7, &bm), 1);
    EXPECT_EQ(bitmap_test(20, &bm), 0);

    uint8_t *buffer = bm.data;
    // Shrinking keeps the buffer and capacity but zeroes every byte, as the loop checks.
    ASSERT_EQ(bitmap_resize(4, &bm), 0);
    EXPECT_EQ(bm.data, buffer);
    EXPECT_EQ(bm.byte_capacity, 3u);
    EXPECT_EQ(bm.bit_count, 4u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(bm.data[i], 0) << i;
    }
    ASSERT_EQ(bitmap_resize(100, &bm), 0);
    EXPECT_EQ(bm.byte_capacity, 13u);
    EXPECT_EQ(bitmap_test(99, &bm), 0);
}

TEST_F(BitmapTest, FailedGrowthLogsTheBitmapPlace) {
    ASSERT_EQ(bitmap_resize(8, &bm), 0);
    vx_malloc_fail_next(1);
    // With the next allocation failing, growth returns 1025 and leaves the 8-bit, 1-byte bitmap as
    // it was.
    EXPECT_EQ(bitmap_resize(64, &bm), 1025);
    EXPECT_EQ(bm.bit_count, 8u);
    EXPECT_EQ(bm.byte_capacity, 1u);
    vx_malloc_fail_next(1);
    const uint8_t bytes[2] = {1, 2};
    EXPECT_EQ(bitmap_set_global(2, 16, bytes), 1025);
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "malloc fail:8, file:..\\common\\bitmap, line:36",
                           "malloc fail:2, file:..\\common\\bitmap, line:130",
                       }));
}

TEST_F(BitmapTest, SetGlobalNeedsTheExactByteCount) {
    const uint8_t bytes[2] = {0xFF, 0xFF};
    struct Case {
        uint32_t byte_count, bits;
        int expect;
    } cases[] = {
        {2, 16, 0},
        {2, 9, 0},
        {1, 9, -1},
        {3, 16, -1},
        {0, 0, 0},
        // Near 2^32 the byte count must not wrap to 0 or 1.
        {0, 0xFFFFFFFFu, -1},
        {1, 0xFFFFFFFAu, -1},
    };
    // A byte count is accepted only when it equals the bits rounded up to whole bytes: 9 bits need
    // exactly 2.
    for (const Case &c : cases) {
        EXPECT_EQ(bitmap_set_global(c.byte_count, c.bits, bytes), c.expect)
            << c.byte_count << " bytes, " << c.bits << " bits";
    }
    const bitmap *g = nullptr;
    bitmap_get_global(&g);
    // The last accepted case set 0 bits, and the refused cases after it left that unchanged.
    EXPECT_EQ(g->bit_count, 0u);
}

}  // namespace

TEST_F(BitmapTest, SetMarksOneBitMostSignificantFirst) {
    EXPECT_EQ(bitmap_set(0, &bm), VX_ERR_BAD_ARGUMENT);
    ASSERT_EQ(bitmap_resize(12, &bm), 0);
    // After resizing to 12 bits, bit 0 gives 0x80 in byte 0 and bit 9 gives 0x40 in byte 1. Bit
    // 12, equal to bit_count, is refused.
    EXPECT_EQ(bitmap_set(0, &bm), 0);
    EXPECT_EQ(bitmap_set(9, &bm), 0);
    EXPECT_EQ(bitmap_set(12, &bm), VX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(bm.data[0], 0x80);
    EXPECT_EQ(bm.data[1], 0x40);
}
