// Malformed bodies: each is refused, nothing leaks (ASan), and well-formed
// neighbours still decode.
#include "zeph_mgr/mgr_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/mempool.h"
#include "localnet/lib/mgr_wire.h"
#include "zeph_mgr/mgr_messages.h"

namespace {

namespace wire = localnet::mgr;
using Bytes = wire::Bytes;

// Returns -2 when no descriptor has the id, and otherwise the decoder's result. The record is
// freed whatever the result, so whatever a failed decode had allocated is released before ASan
// checks for leaks.
int decode(uint32_t id, const Bytes &body) {
    const mgr_msg_desc *desc = nullptr;
    if (mgr_msg_find(id, &desc) != 0) {
        return -2;
    }
    std::vector<uint8_t> rec(desc->record->size);
    int rc = mgr_msg_decode_body(body.data(), (uint32_t)body.size(), desc, rec.data());
    mgr_msg_free(desc, rec.data());
    return rc;
}

// A body is the message id as a varint, followed by the raw field bytes.
Bytes body(uint32_t id, const Bytes &fields) {
    Bytes b;
    wire::put_varint(b, id);
    b.insert(b.end(), fields.begin(), fields.end());
    return b;
}

TEST(MgrCodec, RefusesMalformedBodies) {
    struct Case {
        const char *what;
        uint32_t id;
        Bytes body;
    };
    // Tag 1, a size word of 4, then "abc" and its terminating 0, which the size counts.
    const Bytes ok_string = {1, 0, 0, 0, 4, 'a', 'b', 'c', 0};
    // A 32-bit varint takes at most 5 bytes, so the 6-byte ones are refused. 0xC0 0x84 0x3D is the
    // varint 1000000, an array count that 8 bytes cannot hold. In the record case the inner field
    // claims 4 bytes with only 1 left in the record's 6-byte window, although the body itself goes
    // on, so the bound is the record and not the body.
    const Case cases[] = {
        {"another message's id", 28, body(27, {})},
        {"empty body", 28, {}},
        {"6-byte varint tag", 28, body(28, {0x81, 0x80, 0x80, 0x80, 0x80, 0x00})},
        {"6-byte varint id", 28, {0x9C, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {"string without its 0", 28, body(28, {1, 0, 0, 0, 3, 'a', 'b', 'c'})},
        {"u16 with size 4", 28, body(28, {2, 0, 0, 0, 4, 0, 0, 0x0F, 0xA0})},
        {"u64 with size 4", 2, body(2, {2, 0, 0, 0, 4, 0, 0, 0, 1})},
        {"truncated value", 28, body(28, {3, 0, 0, 0, 9, 1, 2, 3})},
        {"truncated size word", 28, body(28, {3, 0, 0})},
        {"tag without a value", 28, body(28, {2})},
        {"unknown tag truncated", 28, body(28, {9, 0, 0, 0, 3, 1, 2})},
        {"count 10^6 with 8 bytes left", 13,
         body(13, {2, 0, 0, 0, 11, 0xC0, 0x84, 0x3D, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"array element past its window", 13,
         body(13, {2, 0, 0, 0, 5, 1, 0, 0, 0, 20})},
        {"record field past the record's size", 36,
         body(36, {2, 0, 0, 0, 6, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0})},
        {"string after a good one cut short", 28,
         [&] {
             Bytes b = body(28, ok_string);
             b.insert(b.end(), {1, 0, 0, 0, 2, 'x'});
             return b;
         }()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decode(c.id, c.body), -1) << c.what;
    }
    // Neighbours that are fine.
    EXPECT_EQ(decode(28, body(28, ok_string)), 0);
    // A complete value under an unknown tag is stepped over by its size word.
    EXPECT_EQ(decode(28, body(28, {9, 0, 0, 0, 3, 1, 2, 3})), 0);  // unknown tag 9, size 3
    // Tag 2 holds only a varint count of 0.
    EXPECT_EQ(decode(13, body(13, {2, 0, 0, 0, 1, 0})), 0);        // empty array
    EXPECT_EQ(decode(14, body(14, {2, 0, 0, 0, 0})), 0);           // empty gcid
}

// Tags 2 and 1 each arrive twice. The record keeps only the later values, and the earlier arrays
// and bytes have to be released for ASan to stay quiet.
TEST(MgrCodec, RepeatedArraysAndRecordsReplaceTheEarlierOnes) {
    const mgr_msg_desc *desc = nullptr;
    ASSERT_EQ(mgr_msg_find(MGR_MSG_DISPATCH_CONFIG, &desc), 0);
    auto item = [](const char *s, const char *k, const char *v) {
        return wire::record_value({wire::str(1, s), wire::str(2, k), wire::str(3, v)});
    };
    Bytes b = wire::encode_body(
        7, {wire::array(2, {item("a", "b", "c"), item("d", "e", "f")}), wire::bytes(1, {1}),
            wire::array(2, {item("dmgr", "ping_inerval_sec", "120")}), wire::bytes(1, {2, 3})});
    mgr_dispatch_config m;
    ASSERT_EQ(mgr_msg_decode_body(b.data(), (uint32_t)b.size(), desc, &m), 0);
    ASSERT_EQ(m.items.count, 1u);
    const mgr_config_item *items = (const mgr_config_item *)m.items.items;
    EXPECT_STREQ(items[0].section, "dmgr");
    EXPECT_STREQ(items[0].key, "ping_inerval_sec");
    EXPECT_STREQ(items[0].value, "120");
    ASSERT_EQ(m.zeph_id.len, 2u);
    EXPECT_EQ(m.zeph_id.data[1], 3);
    mgr_msg_free(desc, &m);
}

TEST(MgrCodec, AllocationFailureFailsTheDecodeWithoutLeaks) {
    const mgr_msg_desc *desc = nullptr;
    ASSERT_EQ(mgr_msg_find(MGR_MSG_ASSIGN_URL_TASK, &desc), 0);
    // Tag 1 carries 12 bytes, tag 5 an array of two strings and tag 6 an array of one, so the
    // decode has several allocations to make.
    Bytes b = wire::encode_body(44, {wire::bytes(1, Bytes(12, 1)),
                                     wire::array(5, {wire::str_value("http://127.0.0.1/a"),
                                                     wire::str_value("http://127.0.0.1/b")}),
                                     wire::array(6, {wire::str_value("x")})});
    std::vector<uint8_t> rec(desc->record->size);
    // With the allocation failure armed the decode returns -1. The same storage is then decoded
    // again with no mgr_msg_free in between, so the failed decode must not keep any allocation of
    // its own.
    vx_malloc_fail_next(1);
    EXPECT_EQ(mgr_msg_decode_body(b.data(), (uint32_t)b.size(), desc, rec.data()), -1);
    ASSERT_EQ(mgr_msg_decode_body(b.data(), (uint32_t)b.size(), desc, rec.data()), 0);
    const mgr_assign_url_task *m = (const mgr_assign_url_task *)rec.data();
    ASSERT_EQ(m->urls.count, 2u);
    // urls is an array of string pointers, read here as char *.
    EXPECT_STREQ(((char *const *)m->urls.items)[1], "http://127.0.0.1/b");
    mgr_msg_free(desc, rec.data());
}

}  // namespace
