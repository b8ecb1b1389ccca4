/*
 * Tests the mgr_reader decoder: varints, size-prefixed fields, the frame header and the id peeked
 * after it. Each test wraps a byte vector with mgr_reader_init, calls the read functions, then
 * checks the return code (0 or -1), the decoded values and r.pos. Fields start with a 4-byte
 * big-endian size word.
 */
#include "zeph_mgr/mgr_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(MgrReader, Varints) {
    struct Case {
        Bytes in;
        int rc;
        uint32_t value;
        uint32_t pos;
    };
    // Low 7 bits first: 0xAC gives 44, and 0x02 adds 2<<7=256, so the value is 300 and the
    // position is 2. A failure leaves the value at 0 and the position at 0.
    const Case cases[] = {
        {{0xAC, 0x02}, 0, 300, 2},
        {{0x7F}, 0, 127, 1},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0, 0xFFFFFFFFu, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, -1, 0, 0},  // a sixth byte
        {{0x80}, -1, 0, 0},                                // cut short
        {{}, -1, 0, 0},
    };
    for (const Case &c : cases) {
        mgr_reader r;
        mgr_reader_init(&r, c.in.data(), (uint32_t)c.in.size());
        uint32_t v = 0;
        EXPECT_EQ(mgr_read_varint(&r, &v), c.rc);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(r.pos, c.pos);
    }
}

// Every failing read leaves the position where it was.
TEST(MgrReader, FailedReadsDoNotMove) {
    struct Case {
        const char *what;
        Bytes in;
    };
    const Case cases[] = {
        {"u16 with size 4", {0, 0, 0, 4, 0, 0, 0, 1}},
        {"u32 cut short", {0, 0, 0, 4, 0, 0, 1}},
        {"u64 size word only", {0, 0, 0, 8}},
        {"string without its 0", {0, 0, 0, 3, 'a', 'b', 'c'}},
        {"bytes longer than left", {0, 0, 0, 9, 1, 2}},
        {"size word cut short", {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The leading byte plus pos=1 means a failed read must restore 1. Resetting the position
        // to 0 would fail the check.
        Bytes in = {0x01};  // one byte already consumed
        in.insert(in.end(), c.in.begin(), c.in.end());
        mgr_reader r;
        mgr_reader_init(&r, in.data(), (uint32_t)in.size());
        r.pos = 1;
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        const char *s = nullptr;
        const uint8_t *p = nullptr;
        uint32_t n = 0;
        mgr_reader w;
        EXPECT_EQ(mgr_read_u16(&r, &u16), -1);
        EXPECT_EQ(mgr_read_u64(&r, &u64), -1);
        EXPECT_EQ(mgr_read_string(&r, &s, &n), -1);
        // Only when the size word is cut short, or its low byte exceeds the bytes after it, must
        // these reads fail. "u16 with size 4" still has four bytes, so u32 would succeed there.
        if (c.in.size() < 4 || c.in[3] > c.in.size() - 4) {
            EXPECT_EQ(mgr_read_u32(&r, &u32), -1);
            EXPECT_EQ(mgr_read_bytes(&r, &p, &n), -1);
            EXPECT_EQ(mgr_read_window(&r, &w), -1);
            EXPECT_EQ(mgr_read_skip(&r), -1);
        }
        EXPECT_EQ(r.pos, 1u);
    }
}

TEST(MgrReader, FieldValues) {
    const Bytes in = {0, 0, 0, 1, 0x7E,                           // u8
                      0, 0, 0, 8, 0,    0,   0,   0, 0, 0, 0, 1,  // u64 1
                      0, 0, 0, 4, 'a',  'b', 'c', 0,              // "abc"
                      0, 0, 0, 0,                                 // null string
                      0, 0, 0, 3, 9,    9,   9};                  // skipped
    mgr_reader r;
    mgr_reader_init(&r, in.data(), (uint32_t)in.size());
    uint8_t u8 = 0;
    uint64_t u64 = 0;
    const char *s = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(mgr_read_u8(&r, &u8), 0);
    EXPECT_EQ(u8, 0x7E);
    ASSERT_EQ(mgr_read_u64(&r, &u64), 0);
    EXPECT_EQ(u64, 1u);
    ASSERT_EQ(mgr_read_string(&r, &s, &n), 0);
    EXPECT_STREQ(s, "abc");
    // The string length counts the terminating 0, so "abc" gives 4.
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(mgr_read_string(&r, &s, &n), 0);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(mgr_read_skip(&r), 0);
    EXPECT_EQ(r.pos, r.size);
}

TEST(MgrReader, HeaderAndPeekedId) {
    // Twelve header bytes: u32 body_length, magic, reserved0, u16 reserved1, u16 reserved2 and u16
    // checksum. Then the varint 0xAC 0x02, which is id 300.
    const Bytes frame = {0, 0, 0, 2, 0xCA, 1, 0, 2, 0, 3, 0xAB, 0xCD, 0xAC, 0x02};
    mgr_reader r;
    mgr_reader_init(&r, frame.data(), (uint32_t)frame.size());
    mgr_header h;
    ASSERT_EQ(mgr_read_header(&r, &h), 0);
    EXPECT_EQ(h.body_length, 2u);
    EXPECT_EQ(h.magic, 0xCA);
    EXPECT_EQ(h.reserved0, 1);
    EXPECT_EQ(h.reserved1, 2);
    EXPECT_EQ(h.reserved2, 3);
    EXPECT_EQ(h.checksum, 0xABCD);
    uint32_t id = 0;
    EXPECT_EQ(mgr_peek_id(frame.data(), (uint32_t)frame.size(), &id), 0);
    EXPECT_EQ(id, 300u);
    // Twelve bytes hold the whole header but no id byte.
    EXPECT_EQ(mgr_peek_id(frame.data(), 12, &id), -1);
    mgr_reader_init(&r, frame.data(), 11);
    EXPECT_EQ(mgr_read_header(&r, &h), -1);
    EXPECT_EQ(r.pos, 0u);
}

}  // namespace
