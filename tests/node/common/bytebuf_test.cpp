/*
 * Tests cursor helpers that write and read little-endian integers and raw or length-prefixed
 * bytes. Every call takes a pointer to a cursor and a pointer to a signed remaining count. On
 * success it advances both by what it moved and returns 0. When the room or the data does not
 * suffice, it returns 1424 and leaves cursor, count and outputs as they were. A length-prefixed
 * field is a four-byte little-endian length followed by that many bytes, and reading one without a
 * buffer only reports the length.
 */
#include "common/bytebuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A reader's view of a byte vector; remembers where it started so tests can
// check that a refused call moved nothing.
struct Reader {
    const uint8_t *cur;
    int32_t remain;
    explicit Reader(const std::vector<uint8_t> &v)
        : cur(v.data()), remain(static_cast<int32_t>(v.size())) {}
};

// Least significant byte first, the layout of a prefixed field's length.
std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Builds a length field claiming len, followed by body bytes 0xA0, 0xA1 and so on. len and body
// may disagree, so tests can build lying lengths.
std::vector<uint8_t> with_length(uint32_t len, size_t body) {
    std::vector<uint8_t> v = le32(len);
    for (size_t i = 0; i < body; i++) {
        v.push_back(uint8_t(0xA0 + i));
    }
    return v;
}

TEST(BytebufTest, EveryWidthRoundTripsLittleEndian) {
    uint8_t buf[32];
    memset(buf, 0xEE, sizeof buf);
    uint8_t *w = buf;
    // Exactly 18 bytes of room, so the last write leaves 0 and buf[18] shows nothing went past.
    int32_t wleft = 1 + 2 + 4 + 8 + 3;
    const uint8_t raw[3] = {7, 8, 9};
    // The values are chosen so that, stored least significant byte first, bytes 0 to 14 read 0x81,
    // 0x82 and on up to 0x8F in order.
    ASSERT_EQ(bytebuf_write_u8(&w, &wleft, 0x81), 0);
    ASSERT_EQ(bytebuf_write_u16(&w, &wleft, 0x8382), 0);
    ASSERT_EQ(bytebuf_write_u32(&w, &wleft, 0x87868584u), 0);
    ASSERT_EQ(bytebuf_write_u64(&w, &wleft, 0x8F8E8D8C8B8A8988ull), 0);
    ASSERT_EQ(bytebuf_write_bytes(&w, &wleft, raw, 3), 0);
    EXPECT_EQ(w, buf + 18);
    EXPECT_EQ(wleft, 0);
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(buf[i], 0x81 + i) << "byte " << i;
    }
    EXPECT_EQ(buf[18], 0xEE);  // nothing written past the end

    const uint8_t *r = buf;
    int32_t rleft = 18;
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    uint8_t e[3] = {};
    ASSERT_EQ(bytebuf_read_u8(&r, &rleft, &a), 0);
    ASSERT_EQ(bytebuf_read_u16(&r, &rleft, &b), 0);
    ASSERT_EQ(bytebuf_read_u32(&r, &rleft, &c), 0);
    ASSERT_EQ(bytebuf_read_u64(&r, &rleft, &d), 0);
    ASSERT_EQ(bytebuf_read_bytes(&r, &rleft, e, 3), 0);
    EXPECT_EQ(a, 0x81);
    EXPECT_EQ(b, 0x8382);
    EXPECT_EQ(c, 0x87868584u);
    EXPECT_EQ(d, 0x8F8E8D8C8B8A8988ull);
    EXPECT_EQ(memcmp(e, raw, 3), 0);
    EXPECT_EQ(r, buf + 18);
    EXPECT_EQ(rleft, 0);
}

// Each width one byte short: 1424, cursor and remainder as they were, out
// value untouched.
TEST(BytebufTest, ShortBufferLeavesCursorUnchanged) {
    const std::vector<uint8_t> data(8, 0x55);
    for (int width : {1, 2, 4, 8}) {
        Reader rd(data);
        // Places the cursor width - 1 bytes before the vector's end, so exactly one byte is
        // missing for that width; for width 1 the remainder is 0.
        const uint8_t *start = rd.cur + (8 - (width - 1));
        rd.cur = start;
        rd.remain = width - 1;
        // Preset so that any partial write, even into the low bytes through the narrowing casts,
        // would change it.
        uint64_t out = 0xDEAD;
        int rc = 0;
        switch (width) {
            case 1:
                rc = bytebuf_read_u8(&rd.cur, &rd.remain, reinterpret_cast<uint8_t *>(&out));
                break;
            case 2:
                rc = bytebuf_read_u16(&rd.cur, &rd.remain, reinterpret_cast<uint16_t *>(&out));
                break;
            case 4:
                rc = bytebuf_read_u32(&rd.cur, &rd.remain, reinterpret_cast<uint32_t *>(&out));
                break;
            default:
                rc = bytebuf_read_u64(&rd.cur, &rd.remain, &out);
        }
        EXPECT_EQ(rc, 1424) << width;
        EXPECT_EQ(rd.cur, start) << width;
        EXPECT_EQ(rd.remain, width - 1) << width;
        EXPECT_EQ(out, 0xDEADu) << width;
    }
}

TEST(BytebufTest, ShortOrNegativeRemainderRefusesWrites) {
    uint8_t buf[8] = {};
    struct Case {
        int32_t remain;
        uint32_t n;
    } cases[] = {{3, 4}, {0, 1}, {-1, 0}, {-5, 1}, {7, 8}};
    // Each case has less room than bytes to copy. A negative remainder is refused even for a
    // zero-byte copy.
    for (const Case &c : cases) {
        uint8_t *w = buf;
        int32_t left = c.remain;
        const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(bytebuf_write_bytes(&w, &left, src, c.n), 1424) << c.remain << "/" << c.n;
        EXPECT_EQ(w, buf);
        EXPECT_EQ(left, c.remain);
    }
    EXPECT_EQ(buf[0], 0);
    uint8_t *w = buf;
    int32_t left = 3;
    // A u32 needs 4 bytes, and an empty prefixed field still needs its 4-byte length, so 3 bytes
    // of room refuse both.
    EXPECT_EQ(bytebuf_write_u32(&w, &left, 1), 1424);
    EXPECT_EQ(bytebuf_write_lenbytes(&w, &left, buf, 0), 1424);
    EXPECT_EQ(w, buf);
    EXPECT_EQ(left, 3);
}

TEST(BytebufTest, ReadLenbytesCopiesLengthThenBody) {
    // 11 bytes: a length of 5, then 7 body bytes. The read takes 4 + 5 = 9 and leaves 2.
    const std::vector<uint8_t> data = with_length(5, 7);
    Reader rd(data);
    uint8_t out[8];
    memset(out, 0xEE, sizeof out);
    uint32_t len = 0;
    ASSERT_EQ(bytebuf_read_lenbytes(&rd.cur, &rd.remain, &len, out, sizeof out), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(rd.cur, data.data() + 9);
    EXPECT_EQ(rd.remain, 2);
    EXPECT_EQ(memcmp(out, data.data() + 4, 5), 0);
    // Only len bytes are copied, not the whole capacity.
    EXPECT_EQ(out[5], 0xEE);
}

TEST(BytebufTest, ReadLenbytesZeroLengthTakesOnlyTheField) {
    const std::vector<uint8_t> data = with_length(0, 3);
    Reader rd(data);
    uint8_t out[1] = {0xEE};
    uint32_t len = 99;
    // Only the length field is consumed: 7 bytes minus 4 leaves 3, and out is never written.
    ASSERT_EQ(bytebuf_read_lenbytes(&rd.cur, &rd.remain, &len, out, 0), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(rd.remain, 3);
    EXPECT_EQ(out[0], 0xEE);
}

// Lengths that must be refused, with the cursor left before the length and
// nothing copied.
TEST(BytebufTest, ReadLenbytesRefusesLyingLengths) {
    // Above capacity is 10 > 8. Beyond what remains is 6 > 5 body bytes. Top bit set is negative
    // as a signed 32-bit count. All ones exceeds the 16 bytes left even with an all-ones capacity.
    // Length field cut has only 3 of the 4 length bytes.
    struct Case {
        const char *what;
        uint32_t len;
        size_t body;
        uint32_t capacity;
    } cases[] = {
        {"above capacity", 10, 10, 8},        {"beyond what remains", 6, 5, 64},
        {"top bit set", 0x80000000u, 16, 64}, {"all ones", 0xFFFFFFFFu, 16, 0xFFFFFFFFu},
        {"length field cut", 0, 0, 64},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data = with_length(c.len, c.body);
        if (c.body == 0) {
            // Only the last case has no body; cutting to 3 bytes leaves the length field itself
            // short.
            data.resize(3);
        }
        Reader rd(data);
        std::vector<uint8_t> out(64, 0xEE);
        uint32_t len = 77;
        EXPECT_EQ(bytebuf_read_lenbytes(&rd.cur, &rd.remain, &len, out.data(), c.capacity), 1424)
            << c.what;
        EXPECT_EQ(rd.cur, data.data()) << c.what;
        EXPECT_EQ(rd.remain, static_cast<int32_t>(data.size())) << c.what;
        EXPECT_EQ(len, 77u) << c.what;
        EXPECT_EQ(out[0], 0xEE) << c.what;
    }
}

TEST(BytebufTest, ReadLenbytesWithoutBufferPeeks) {
    // The peeked length need not fit: the caller sizes its buffer from it.
    const std::vector<uint8_t> data = with_length(300, 2);
    Reader rd(data);
    uint32_t len = 0;
    // A null buffer with zero capacity reports the length and moves neither cursor nor remainder,
    // which stays 4 + 2 = 6.
    ASSERT_EQ(bytebuf_read_lenbytes(&rd.cur, &rd.remain, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 300u);
    EXPECT_EQ(rd.cur, data.data());
    EXPECT_EQ(rd.remain, 6);
}

TEST(BytebufTest, WriteLenbytesRoundTrips) {
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof buf);
    const uint8_t body[5] = {1, 2, 3, 4, 5};
    uint8_t *w = buf;
    int32_t left = 9;
    // 4 length bytes plus 5 body bytes fill the 9 bytes of room exactly.
    ASSERT_EQ(bytebuf_write_lenbytes(&w, &left, body, 5), 0);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(buf[9], 0xEE);
    left = 4;
    EXPECT_EQ(bytebuf_write_lenbytes(&w, &left, body, 1), 1424);  // 5 needed

    const uint8_t *r = buf;
    int32_t rleft = 9;
    uint8_t out[5] = {};
    uint32_t len = 0;
    // A capacity equal to the stored length is accepted.
    ASSERT_EQ(bytebuf_read_lenbytes(&r, &rleft, &len, out, 5), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(memcmp(out, body, 5), 0);
}

}  // namespace
