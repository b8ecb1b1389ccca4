// Peer command codec: golden bytes, packed ranges, the interested-response
// builder, and refusals of malformed input written by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/range_list.h"
#include "p2p_common/p2p_builders.h"
#include "p2p_common/p2p_cmd.h"
#include "p2p_common/p2p_monitor_text.h"
#include "p2p_common/p2p_node_facts.h"
#include "p2p_common/p2p_range_pack.h"
#include "wire_writer.h"

using p2p_test::Wire;

namespace {

// Allocates *len bytes on the heap and returns 1025 if that fails; heap_free releases such
// buffers, and kAlloc pairs the two.
int heap_alloc(ptl_connection *, uint8_t **out, uint32_t *len) {
    *out = (uint8_t *)std::malloc(*len);
    return *out != nullptr ? 0 : 1025;
}
int heap_free(ptl_connection *, uint8_t *buf) {
    std::free(buf);
    return 0;
}
const p2p_allocator kAlloc = {heap_alloc, heap_free, nullptr, 0};

int fact_peer(uint8_t out[16]) {
    std::memcpy(out, "0123456789ABCDEW", 16);
    return 0;
}
int fact_ip(char out[24]) {
    std::strcpy(out, "10.0.0.2");
    return 0;
}
int fact_private(uint32_t *out) {
    *out = 1;
    return 0;
}
int fact_port(uint16_t *out) {
    *out = 4594;
    return 0;
}
int fact_user(char out[33]) {
    std::strcpy(out, "12345");
    return 0;
}
int fact_node(uint8_t out[12]) {
    for (int i = 0; i < 12; i++)
        out[i] = (uint8_t)(0xA0 + i);
    return 0;
}

class Codec : public ::testing::Test {
  protected:
    // Every test installs these facts, and TearDown clears them by passing nullptr.
    void SetUp() override {
        p2p_node_facts f = {fact_peer, fact_ip, fact_private, fact_port, fact_user, fact_node};
        p2p_node_facts_set(&f);
    }
    void TearDown() override { p2p_node_facts_set(nullptr); }

    // The first call, with a null buffer of size 0, asks for the needed size, and the second
    // writes exactly that many bytes. Serializing also fills in hdr.length, which the tests read
    // afterwards.
    std::vector<uint8_t> serialize(p2p_cmd_header *rec) {
        uint32_t size = 0;
        EXPECT_EQ(0, p2p_cmd_serialize(rec, nullptr, 0, &size));
        std::vector<uint8_t> out(size);
        EXPECT_EQ(0, p2p_cmd_serialize(rec, out.data(), size, &size));
        return out;
    }
    // Copies a built unit's bytes, then frees its buffer with heap_free, since kAlloc allocated
    // it.
    std::vector<uint8_t> take(p2p_send_unit *u) {
        std::vector<uint8_t> out(u->buffer, u->buffer + u->length);
        heap_free(nullptr, u->buffer);
        return out;
    }
};

const uint8_t kGcid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

TEST_F(Codec, HeaderOnlyCommandsAreNineBytesWithLengthOne) {
    const uint8_t types[] = {105, 108, 109, 113, 114, 116};
    for (uint8_t t : types) {
        p2p_cmd_header h = {0, 0, t};
        std::vector<uint8_t> got = serialize(&h);
        // Nine bytes: a 4-byte field 0x3E, a little-endian length of 1 that counts only the type
        // byte, and the type.
        std::vector<uint8_t> want = {0x3E, 0, 0, 0, 1, 0, 0, 0, t};
        EXPECT_EQ(want, got) << "type " << (int)t;
    }
    p2p_send_unit u;
    // The keepalive builder yields the same nine bytes with type 105, which is 0x69.
    ASSERT_EQ(0, p2p_cmd_build_keepalive(&u, &kAlloc));
    EXPECT_EQ(105, u.type);
    std::vector<uint8_t> want = {0x3E, 0, 0, 0, 1, 0, 0, 0, 0x69};
    EXPECT_EQ(want, take(&u));
}

TEST_F(Codec, DataOfThousandBytesIs1022WithVersion54) {
    std::vector<uint8_t> payload(1000);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (uint8_t)(i * 7);
    p2p_cmd_data d = {};
    d.hdr.type = P2P_CMD_DATA;
    d.offset = 0x123456789ull;
    d.length = 1000;
    d.payload = payload.data();
    std::vector<uint8_t> got = serialize(&d.hdr);
    Wire body;
    // The body is a zero byte, the 8-byte offset, the 4-byte length and the payload: 1 + 8 + 4 +
    // 1000 = 1013. Adding the type byte gives the length 1014, and the two 4-byte fields in front
    // make 1022.
    body.u8(0).u64(0x123456789ull).u32(1000);
    body.b.insert(body.b.end(), payload.begin(), payload.end());
    EXPECT_EQ(body.frame(54, 107), got);
    EXPECT_EQ(1022u, got.size());
    EXPECT_EQ(1014u, d.hdr.length);

    p2p_cmd_data back;
    // Decoding gives back the offset, the length and the payload bytes unchanged.
    ASSERT_EQ(0, p2p_cmd_decode_data(got.data(), (uint32_t)got.size(), &back));
    EXPECT_EQ(0x123456789ull, back.offset);
    ASSERT_EQ(1000u, back.length);
    EXPECT_EQ(0, std::memcmp(back.payload, payload.data(), 1000));
}

TEST_F(Codec, HandshakeIsWrittenByteForByte) {
    p2p_send_unit u;
    ASSERT_EQ(0, p2p_cmd_build_handshake(&u, &kAlloc, kGcid, 0x1122334455ull, 0x80000007u, 2));
    std::vector<uint8_t> got = take(&u);
    Wire b;
    // The expected bytes follow the arguments in order and include the installed facts; the IP
    // travels as text, so its 8 characters add to the fixed 121.
    b.u32(0x80000007u).u8(1).bytes(std::string((const char *)kGcid, 20)).u64(0x1122334455ull);
    b.u8(1).bytes("0123456789ABCDEW").bytes("10.0.0.2").u32(4594).u32(4).u64(0).u64(0);
    b.u8(0).zeros(16).u32(105).u32(4).u8(0).bytes("").u32(0);
    EXPECT_EQ(b.frame(62, 100), got);
    EXPECT_EQ(121u + 8u, got.size() - 8);  // length field: 121 + IP text

    // Source 3 hides the local address.
    ASSERT_EQ(0, p2p_cmd_build_handshake(&u, &kAlloc, kGcid, 1, 1, 3));
    std::vector<uint8_t> hidden = take(&u);
    p2p_cmd_handshake hs;
    ASSERT_EQ(0, p2p_cmd_decode_handshake(hidden.data(), (uint32_t)hidden.size(), &hs));
    EXPECT_STREQ("0.0.0.0", hs.ip_text);
    EXPECT_EQ(121u + 7u, hs.hdr.length);
}

TEST_F(Codec, HandshakeResponseIsWrittenByteForByte) {
    p2p_send_unit u;
    ASSERT_EQ(0, p2p_cmd_build_handshake_resp(&u, &kAlloc, 0, 1));
    std::vector<uint8_t> got = take(&u);
    Wire b;
    b.u8(0).bytes("0123456789ABCDEW").u32(4).u64(0).u64(0).u8(0);
    b.u32(0).u32(0).u32(0).u32(0).u32(105).u32(4).u8(0).bytes("");
    // The user text is the variable part: 101 fixed bytes plus the 5 characters of 12345 give 106.
    b.u32(16384).u32(16384).bytes("12345");
    b.bytes(std::string("\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB", 12)).u8(1);
    EXPECT_EQ(b.frame(69, 101), got);
    EXPECT_EQ(101u + 5u, got.size() - 8);

    p2p_cmd_handshake_resp r;
    // Decoding gives back the installed peer id and the capability 105 written above.
    ASSERT_EQ(0, p2p_cmd_decode_handshake_resp(got.data(), (uint32_t)got.size(), &r));
    EXPECT_EQ(0, std::memcmp("0123456789ABCDEW", r.peer_id, 16));
    EXPECT_EQ(105u, r.p2p_capability);
}

TEST_F(Codec, FixedSizeCommandLengths) {
    p2p_cmd_interested in = {};
    in.hdr.type = P2P_CMD_INTERESTED;
    in.flag = 1;
    in.max_ranges = 0xFFFFFFFF;
    std::vector<uint8_t> got = serialize(&in.hdr);
    // Length 10 is the type byte plus 1 + 4 + 4 body bytes.
    EXPECT_EQ(10u, in.hdr.length);
    EXPECT_EQ(Wire().u8(1).u32(0).u32(0xFFFFFFFF).frame(62, 102), got);

    p2p_cmd_request rq = {};
    rq.hdr.type = P2P_CMD_REQUEST;
    rq.flag = 1;
    rq.offset = 16384;
    rq.length = 32768;
    rq.unit = 16384;
    got = serialize(&rq.hdr);
    // 48 = type 1 + flag 1 + offset 8 + length 8 + unit 4 + 1 + 24 zero bytes + 1.
    EXPECT_EQ(48u, rq.hdr.length);
    EXPECT_EQ(Wire().u8(1).u64(16384).u64(32768).u32(16384).u8(0).zeros(24).u8(0).frame(62, 106),
              got);
    p2p_cmd_request back;
    ASSERT_EQ(0, p2p_cmd_decode_request(got.data(), (uint32_t)got.size(), &back));
    EXPECT_EQ(32768u, back.length);

    p2p_cmd_119_rec c119 = {};
    c119.hdr.type = P2P_CMD_119;
    serialize(&c119.hdr);
    // An empty 119 record has length 13, and the 117 record carrying 3 bytes reaches 16.
    EXPECT_EQ(13u, c119.hdr.length);
    const uint8_t three[3] = {1, 2, 3};
    p2p_cmd_117_rec c117 = {};
    c117.hdr.type = P2P_CMD_117;
    c117.bytes = three;
    c117.bytes_len = 3;
    serialize(&c117.hdr);
    EXPECT_EQ(16u, c117.hdr.length);
}

TEST_F(Codec, SerializeRefusals) {
    p2p_cmd_header h = {0, 0, P2P_CMD_KEEPALIVE};
    uint8_t small[8];
    uint32_t size = 0;
    // An 8-byte buffer cannot take the 9-byte keepalive, which gives 1424.
    EXPECT_EQ(1424, p2p_cmd_serialize(&h, small, sizeof small, &size));
    p2p_cmd_header received_only = {0, 0, P2P_CMD_END_PIPE};
    // A type that is only ever received, and the unknown type 77, are refused with 2058 even for a
    // size query.
    EXPECT_EQ(2058, p2p_cmd_serialize(&received_only, nullptr, 0, &size));
    p2p_cmd_header unknown = {0, 0, 77};
    EXPECT_EQ(2058, p2p_cmd_serialize(&unknown, nullptr, 0, &size));
    p2p_send_unit u;
    p2p_allocator no_free = {heap_alloc, nullptr, nullptr, 0};
    // An allocator without a free function, or no allocator at all, is refused with 11277.
    EXPECT_EQ(11277, p2p_cmd_build(&u, &no_free, &h));
    EXPECT_EQ(11277, p2p_cmd_build(&u, nullptr, &h));
}

TEST_F(Codec, MonitorTextIsScrambledOnTheWireAndRestored) {
    std::string text = "{\"client_info\":1}";
    std::vector<char> buf(text.begin(), text.end());
    p2p_cmd_monitor m = {};
    m.hdr.type = P2P_CMD_MONITOR_QUERY;
    m.text = buf.data();
    m.text_len = (uint32_t)buf.size();
    // On the wire the text starts at byte 13, after the 9-byte frame and the 4 bytes that make the
    // length 5 plus the text.
    std::vector<uint8_t> wire = serialize(&m.hdr);
    EXPECT_EQ(5u + text.size(), m.hdr.length);
    EXPECT_EQ(text, std::string(buf.begin(), buf.end())) << "the record's text is restored";
    EXPECT_NE(0, std::memcmp(wire.data() + 13, text.data(), text.size()));

    p2p_cmd_monitor back = {};
    back.hdr.type = P2P_CMD_MONITOR_QUERY;
    // Decoding restores the plain text into the record, where it stays until p2p_cmd_release.
    ASSERT_EQ(0, p2p_cmd_decode_monitor(wire.data(), (uint32_t)wire.size(), &back));
    EXPECT_EQ(text, std::string(back.text));
    p2p_cmd_release(&back.hdr);
    p2p_cmd_release(&back.hdr);

    // Both directions are one XOR: encode twice restores; each text restarts
    // the keystream.
    std::vector<uint8_t> a(300, 'x'), once;
    p2p_monitor_text_encode(a.data(), (uint32_t)a.size());
    once = a;
    p2p_monitor_text_decode(a.data(), (uint32_t)a.size());
    EXPECT_EQ(std::vector<uint8_t>(300, 'x'), a);
    p2p_monitor_text_encode(a.data(), (uint32_t)a.size());
    EXPECT_EQ(once, a);
}

TEST(PackedRange, RoundTripsAtEveryWidth) {
    const uint64_t values[] = {0,          1,          0xFF,          0x100,
                               0xFFFF,     0x10000,    0xFFFFFFFFull, 0x100000000ull,
                               1ull << 40, 1ull << 48, 1ull << 56,    0xFFFFFFFFFFFFFFFFull};
    // Every pairing of these offsets and lengths, which cross each byte-width boundary up to 64
    // bits, must write the number of bytes p2p_range_packed_size predicts and read back exactly
    // with nothing left; 17 bytes holds all of them.
    for (uint64_t off : values) {
        for (uint64_t len : values) {
            p2p_range r = {off, len}, back = {};
            uint8_t buf[17];
            uint8_t *w = buf;
            int32_t room = sizeof buf;
            ASSERT_EQ(0, p2p_range_write(&w, &room, &r));
            uint32_t n = (uint32_t)(w - buf);
            EXPECT_EQ(p2p_range_packed_size(&r), n);
            const uint8_t *rd = buf;
            int32_t left = (int32_t)n;
            ASSERT_EQ(0, p2p_range_read(&rd, &left, &back));
            EXPECT_EQ(0, left);
            EXPECT_EQ(off, back.offset);
            EXPECT_EQ(len, back.length);
        }
    }
    p2p_range r = {0, 0x10000};
    uint8_t buf[17];
    uint8_t *w = buf;
    int32_t room = sizeof buf;
    ASSERT_EQ(0, p2p_range_write(&w, &room, &r));
    // Golden form of offset 0 and length 0x10000, five bytes in all.
    EXPECT_EQ((std::vector<uint8_t>{0x31, 0, 0, 0, 1}), std::vector<uint8_t>(buf, w));
}

// One fill case: the held ranges, the content size, the range limit, and the expected ranges and
// percent.
struct FillCase {
    const char *name;
    std::vector<p2p_range> held;
    uint64_t size;
    uint32_t max;
    std::vector<p2p_range> want;
    uint8_t percent;
};

TEST(InterestedBuilder, Table) {
    // Ranges are clipped to size, and those at or past it are skipped. The percent counts only
    // returned ranges: M of 1 reports 10 though 200 of 1000 are held, and M of 0 reports 0. A
    // clipped 200 of 1000 gives 20, and 1 byte of 1000000 still gives 1.
    const FillCase cases[] = {
        {"all held", {{0, 1000}}, 1000, 0xFFFFFFFF, {{0, 1000}}, 100},
        {"clipped at size", {{0, 100}, {900, 500}}, 1000, 10, {{0, 100}, {900, 100}}, 20},
        {"skips at or past size", {{0, 10}, {1000, 5}, {2000, 5}}, 1000, 10, {{0, 10}}, 1},
        {"M of 0", {{0, 500}}, 1000, 0, {}, 0},
        {"M of 1", {{0, 100}, {200, 100}}, 1000, 1, {{0, 100}}, 10},
        {"tiny holding is 1 %", {{5, 1}}, 1000000, 5, {{5, 1}}, 1},
        {"size 0", {{0, 100}}, 0, 5, {}, 0},
    };
    for (const FillCase &c : cases) {
        range_list list;
        range_list_init(&list);
        for (const p2p_range &r : c.held) {
            range rr = {r.offset, r.length};
            range_node *n = nullptr;
            ASSERT_EQ(0, range_list_add(&rr, &list, nullptr, &n));
        }
        // out has one slot more than there are held ranges, and the limit passed is the smaller of
        // max and that, so fill can never write past out.
        std::vector<p2p_range> out(c.held.size() + 1);
        // 99 is a marker so an output left unwritten is noticed.
        uint32_t count = 99;
        uint8_t pct = 99;
        ASSERT_EQ(
            0, p2p_interested_fill(&list, c.size, c.max < out.size() ? c.max : (uint32_t)out.size(),
                                   out.data(), &count, &pct))
            << c.name;
        out.resize(count);
        ASSERT_EQ(c.want.size(), out.size()) << c.name;
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(c.want[i].offset, out[i].offset) << c.name;
            EXPECT_EQ(c.want[i].length, out[i].length) << c.name;
        }
        EXPECT_EQ(c.percent, pct) << c.name;

        // The built command carries the same ranges.
        p2p_send_unit u;
        // The builder gets the unclamped max; the decoded command must carry the same count,
        // percent and lengths.
        ASSERT_EQ(0, p2p_cmd_build_interested_resp(&u, &kAlloc, &list, c.size, c.max)) << c.name;
        p2p_cmd_interested_resp back;
        ASSERT_EQ(0, p2p_cmd_decode_interested_resp(u.buffer, u.length, &back)) << c.name;
        EXPECT_EQ(c.percent, back.percent) << c.name;
        ASSERT_EQ(c.want.size(), back.count) << c.name;
        for (uint32_t i = 0; i < back.count; i++) {
            EXPECT_EQ(c.want[i].length, back.ranges[i].length) << c.name;
        }
        // The decoded ranges, the built buffer and the list are released on every pass.
        p2p_cmd_release(&back.hdr);
        heap_free(nullptr, u.buffer);
        range_list_clear(&list);
    }
}

}  // namespace
