/*
 * Tests the growable byte buffer: how its capacity grows, the big-endian bytes the typed appends
 * write (every value but a varint preceded by a 4-byte size word), and the refusal, with contents
 * kept, when the size would pass 32 bits or an allocation fails. It also covers the 12-byte header
 * and the size word, which are reserved first and patched in place later. The tests read buf, len
 * and capacity directly, and most pair mgr_buffer_init with mgr_buffer_release. A patch call is
 * refused unless the matching reserve call made room for it.
 */
#include "zeph_mgr/mgr_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/mempool.h"

namespace {

// Copies only buf[0] to buf[len - 1], so any spare capacity past len never enters a comparison.
std::vector<uint8_t> contents(const mgr_buffer &b) {
    return {b.buf, b.buf + b.len};
}

// Each growth adds the larger of the current capacity and the width being appended. Traced for the
// u64 case from 2: the 4-byte size word needs 4 > 2 and grows by 4 to 6, then the 8-byte value
// needs 12 > 6 and grows by 8 to 14.
TEST(MgrBuffer, GrowsByDoublingOrByTheWidthWhenSmaller) {
    struct Case {
        uint32_t initial;
        int op;  // 0 varint 300, 1 u64 1, 2 bytes of 40
        uint32_t capacity;
        uint32_t len;
    };
    const Case cases[] = {
        {0, 0, 5, 2},     // below the 5 reserved bytes: grows by 5
        {64, 0, 64, 2},   // fits
        {2, 1, 14, 12},   // size word: 2 + 4; value: 6 + 8
        {8, 1, 16, 12},   // size word fits, value doubles
        {16, 2, 56, 44},  // word fits; 40 bytes with capacity 16 < 40: grows by 40
        {40, 2, 80, 44},  // word fits; 40 bytes in 36 left with capacity 40: doubles
        {44, 2, 44, 44},  // fits exactly
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        mgr_buffer b;
        ASSERT_EQ(mgr_buffer_init(&b, c.initial), 0);
        std::vector<uint8_t> forty(40, 7);
        int rc = c.op == 0   ? mgr_buffer_append_varint(&b, 300)
                 : c.op == 1 ? mgr_buffer_append_u64(&b, 1)
                             : mgr_buffer_append_bytes(&b, forty.data(), 40);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(b.capacity, c.capacity);
        EXPECT_EQ(b.len, c.len);
        mgr_buffer_release(&b);
        // Released twice on purpose: a second release of an already released buffer must be
        // accepted.
        mgr_buffer_release(&b);
    }
}

// Varints carry no size word and go out seven bits per byte, low bits first, so 300 becomes 0xAC
// 0x02. Every other value gets a big-endian size word. Strings count their terminating 0, so "abc"
// has size 4, "" has size 1, and nullptr has size 0 with no bytes.
TEST(MgrBuffer, ValuesAreBigEndianWithTheirSizeWord) {
    mgr_buffer b;
    ASSERT_EQ(mgr_buffer_init(&b, 64), 0);
    ASSERT_EQ(mgr_buffer_append_varint(&b, 300), 0);
    ASSERT_EQ(mgr_buffer_append_varint(&b, 127), 0);
    ASSERT_EQ(mgr_buffer_append_u64(&b, 1), 0);
    ASSERT_EQ(mgr_buffer_append_u16(&b, 0x1234), 0);
    ASSERT_EQ(mgr_buffer_append_string(&b, "abc"), 0);
    ASSERT_EQ(mgr_buffer_append_string(&b, nullptr), 0);
    ASSERT_EQ(mgr_buffer_append_string(&b, ""), 0);
    std::vector<uint8_t> want = {0xAC, 0x02, 0x7F, 0, 0, 0, 8,    0,    0, 0, 0, 0, 0,
                                 0,    1,    0,    0, 0, 2, 0x12, 0x34, 0, 0, 0, 4, 0x61,
                                 0x62, 0x63, 0,    0, 0, 0, 0,    0,    0, 0, 1, 0};
    EXPECT_EQ(contents(b), want);
    mgr_buffer_release(&b);
}

TEST(MgrBuffer, RefusesToGrowPastFourGigabytesAndKeepsItsContents) {
    struct Case {
        uint32_t len;
        uint32_t capacity;
    };
    // The buffer is never touched: the size check comes before any copy.
    const Case cases[] = {{0xFFFFFFFEu, 0xFFFFFFFEu}, {0x80000000u, 0x80000000u}};
    for (const Case &c : cases) {
        // For 0xFFFFFFFE the size word alone would pass 2^32. For 0x80000000 the bytes fit, but
        // growing by the capacity would reach 2^32.
        mgr_buffer b = {nullptr, c.len, c.capacity};
        EXPECT_EQ(mgr_buffer_append_u32(&b, 1), -1);
        EXPECT_EQ(mgr_buffer_append_varint(&b, 1), -1);
        EXPECT_EQ(b.len, c.len);
        EXPECT_EQ(b.capacity, c.capacity);
    }
}

TEST(MgrBuffer, AllocationFailureLeavesTheBufferAsItWas) {
    mgr_buffer b;
    ASSERT_EQ(mgr_buffer_init(&b, 6), 0);
    ASSERT_EQ(mgr_buffer_append_u8(&b, 9), 0);  // 5 bytes
    vx_malloc_fail_next(1);
    // The size word needs 9 bytes against a capacity of 6, so this append must allocate, and the
    // failed allocation leaves buf, len and capacity as they were.
    EXPECT_EQ(mgr_buffer_append_u32(&b, 1), -1);
    EXPECT_EQ(b.len, 5u);
    EXPECT_EQ(b.capacity, 6u);
    EXPECT_EQ(contents(b), (std::vector<uint8_t>{0, 0, 0, 1, 9}));
    mgr_buffer_release(&b);
}

TEST(MgrBuffer, PatchesAMessageThatExactlyFillsItsBuffer) {
    mgr_buffer b;
    ASSERT_EQ(mgr_buffer_init(&b, 16), 0);
    uint32_t pos = 0;
    ASSERT_EQ(mgr_buffer_reserve_header(&b), 0);
    ASSERT_EQ(mgr_buffer_reserve_size(&b, &pos), 0);
    // The 12 header bytes and the 4-byte size word fill the 16-byte capacity exactly, so both
    // patches must work with no room past len.
    ASSERT_EQ(b.len, b.capacity);
    EXPECT_EQ(mgr_buffer_patch_size(&b, pos), 0);
    EXPECT_EQ(mgr_buffer_patch_header(&b, 0xBEEF), 0);
    // The first word counts the bytes after the 12-byte header, here 4. The size word reads 0
    // because nothing follows it. The value given to patch_header lands big-endian in bytes 10 and
    // 11.
    EXPECT_EQ(contents(b),
              (std::vector<uint8_t>{0, 0, 0, 4, 0xCA, 0, 0, 0, 0, 0, 0xBE, 0xEF, 0, 0, 0, 0}));
    mgr_buffer_release(&b);
}

TEST(MgrBuffer, PatchNeedsItsReservation) {
    mgr_buffer b;
    ASSERT_EQ(mgr_buffer_init(&b, 64), 0);
    EXPECT_EQ(mgr_buffer_patch_header(&b, 0), -1);  // nothing reserved
    ASSERT_EQ(mgr_buffer_append_varint(&b, 1), 0);
    EXPECT_EQ(mgr_buffer_reserve_header(&b), -1);  // only at the start
    EXPECT_EQ(mgr_buffer_patch_size(&b, 0), -1);   // 1 byte is no size word
    EXPECT_EQ(mgr_buffer_patch_size(&b, 9), -1);
    mgr_buffer_release(&b);
}

}  // namespace
