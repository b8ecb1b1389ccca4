// Decoders against hand-written malformed bytes: cuts at every byte of a
// handshake of each version, and a table of bad fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p_common/p2p_cmd.h"
#include "wire_writer.h"

using p2p_test::Wire;

namespace {

// Builds handshake, interested-answer, data, header, handshake-answer and monitor frames byte by
// byte with Wire and checks the exact return code of each p2p_cmd decoder. handshake_body records,
// for each sender version, which body lengths a decoder may accept. EveryCutOfEveryVersion frames
// every prefix of every version and compares the result with that plan. Each row of the Bad table
// pairs one hand-made frame with a small wrapper that runs the matching decoder on a local record,
// so a row is one call and one expected code.
const std::string kGcid(20, 'g');
const std::string kPeer = "ABCDEF012345XYZW";

// A complete handshake body as a sender of version v writes it, with the
// offsets where decoding may stop successfully and where the last group
// starts (0 when there is none).
struct Handshake {
    // Body bytes only; frame() adds the version, length and type in front of them.
    Wire w;
    // Body offsets where a shortened body still decodes to 0. Entries are added only for versions
    // above 61 and above 64.
    std::vector<size_t> may_end;
    // Offset of the final key group for version 69 and later. Cuts at or after it expect 1424
    // instead of 11276.
    size_t last_group = 0;
};

// Each version threshold appends that sender's fields in order, so the body for v holds the groups
// of every lower threshold first. For v = 50 only the base fields are written:
// 4+1+(4+20)+8+1+(4+16)+(4+7)+4+4 = 77 bytes.
Handshake handshake_body(uint32_t v) {
    Handshake h;
    Wire &w = h.w;
    w.u32(7).u8(1).bytes(kGcid).u64(1 << 20).u8(1).bytes(kPeer).bytes("1.2.3.4").u32(4593).u32(4);
    if (v > 51)
        w.u64(0).u64(0).u8(1);
    if (v > 54)
        w.zeros(16);
    if (v > 57)
        w.u32(105);
    if (v > 58)
        w.u32(4);
    if (v > 60)
        w.u8(0).bytes("tail text");
    if (v > 61) {
        // The offset is taken before the u32 is written, so a body that ends right after the tail
        // text is an allowed end.
        h.may_end.push_back(w.b.size());
        w.u32(0);
    }
    if (v > 62)
        w.u32(0);
    if (v > 63)
        w.u64(0).bytes("skipped");
    if (v > 64) {
        w.u64(0);
        // Recorded after the u64 and before the two u32 values, so the allowed cut falls between
        // them.
        h.may_end.push_back(w.b.size());
        w.u32(0).u32(0);
    }
    if (v > 65)
        w.bytes("also skipped");
    if (v > 66)
        w.u64(0x55).u32(0x4);
    if (v > 67)
        w.u8(0);
    if (v >= 69) {
        h.last_group = w.b.size();
        w.u64(9).u8(1).bytes("key");
    }
    return h;
}

TEST(HandshakeDecode, EveryCutOfEveryVersion) {
    // These versions sit on both sides of each threshold in handshake_body, so every group is
    // tested both present and absent.
    const uint32_t versions[] = {50, 52, 55, 58, 59, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70};
    for (uint32_t v : versions) {
        Handshake h = handshake_body(v);
        std::vector<uint8_t> whole = h.w.frame(v, 100);
        // One record is reused for every decode; its fields are checked only after the full body.
        p2p_cmd_handshake rec;
        ASSERT_EQ(0, p2p_cmd_decode_handshake(whole.data(), (uint32_t)whole.size(), &rec))
            << "v" << v;
        EXPECT_EQ(0, std::memcmp(kPeer.data(), rec.peer_id, 16));
        EXPECT_STREQ("1.2.3.4", rec.ip_text);
        if (v > 60) {
            EXPECT_STREQ("tail text", rec.tail);
        }
        if (v > 66) {
            EXPECT_EQ(0x55u, rec.p2p_id);
            EXPECT_EQ(1u, rec.is_namenat);
        }
        if (v >= 69) {
            EXPECT_EQ(9u, rec.key_param);
            EXPECT_EQ(3u, rec.key_len);
        }
        // Cuts run from 0 to size - 1, since the full length was decoded above. Each prefix is
        // framed with its own shorter length, so the decoder gets a consistent frame that simply
        // ends early.
        for (size_t cut = 0; cut < h.w.b.size(); cut++) {
            Wire part;
            part.b.assign(h.w.b.begin(), h.w.b.begin() + (long)cut);
            std::vector<uint8_t> f = part.frame(v, 100);
            // 11276 is the default for a shortened body. A cut at an allowed end gives 0. Any cut
            // inside the last group, including its first byte, gives 1424; this check runs second.
            int want = 11276;
            for (size_t ok : h.may_end) {
                if (cut == ok)
                    want = 0;
            }
            if (h.last_group != 0 && cut >= h.last_group)
                want = 1424;
            EXPECT_EQ(want, p2p_cmd_decode_handshake(f.data(), (uint32_t)f.size(), &rec))
                << "v" << v << " cut at " << cut;
        }
    }
}

TEST(HandshakeDecode, Version52WithoutLaterFieldsDecodes) {
    Wire w;
    // Same base fields as handshake_body but with different values in two numeric fields. The body
    // ends right after the three fields added above version 51.
    w.u32(7).u8(1).bytes(kGcid).u64(5).u8(1).bytes(kPeer).bytes("1.2.3.4").u32(1).u32(4);
    w.u64(0).u64(0).u8(1);
    std::vector<uint8_t> f = w.frame(52, 100);
    p2p_cmd_handshake rec;
    EXPECT_EQ(0, p2p_cmd_decode_handshake(f.data(), (uint32_t)f.size(), &rec));
    EXPECT_EQ(1u, rec.public_address);
}

// One body field replaced by a bad one.
struct Bad {
    const char *name;
    std::vector<uint8_t> frame;
    // Decodes into a local record and returns only the code.
    int (*decode)(const std::vector<uint8_t> &);
    int want;
};

int dec_handshake(const std::vector<uint8_t> &f) {
    p2p_cmd_handshake r;
    return p2p_cmd_decode_handshake(f.data(), (uint32_t)f.size(), &r);
}
int dec_interested_resp(const std::vector<uint8_t> &f) {
    p2p_cmd_interested_resp r;
    int rc = p2p_cmd_decode_interested_resp(f.data(), (uint32_t)f.size(), &r);
    // Released after every decode, whether it succeeded or not.
    p2p_cmd_release(&r.hdr);
    return rc;
}
int dec_data(const std::vector<uint8_t> &f) {
    p2p_cmd_data r;
    return p2p_cmd_decode_data(f.data(), (uint32_t)f.size(), &r);
}
int dec_header(const std::vector<uint8_t> &f) {
    p2p_cmd_header h = {0, 0, 0};
    return p2p_cmd_decode_header(f.data(), (uint32_t)f.size(), &h);
}
int dec_interested(const std::vector<uint8_t> &f) {
    p2p_cmd_interested r;
    return p2p_cmd_decode_interested(f.data(), (uint32_t)f.size(), &r);
}
int dec_response(const std::vector<uint8_t> &f) {
    p2p_cmd_handshake_resp r;
    return p2p_cmd_decode_handshake_resp(f.data(), (uint32_t)f.size(), &r);
}
int dec_monitor(const std::vector<uint8_t> &f) {
    // The record is zeroed and given the monitor query type before decoding, and released
    // afterwards whatever rc is.
    p2p_cmd_monitor r = {};
    r.hdr.type = P2P_CMD_MONITOR_QUERY;
    int rc = p2p_cmd_decode_monitor(f.data(), (uint32_t)f.size(), &r);
    p2p_cmd_release(&r.hdr);
    return rc;
}

// Handshake with a chosen gcid, peer id and IP text. For v above 51 the three extra fields make it
// a complete version 52 body, so only the chosen field can be at fault.
std::vector<uint8_t> hs(uint32_t v, const std::string &gcid, const std::string &peer,
                        const std::string &ip) {
    Wire w;
    w.u32(7).u8(1).bytes(gcid).u64(5).u8(1).bytes(peer).bytes(ip).u32(1).u32(4);
    if (v > 51)
        w.u64(0).u64(0).u8(1);
    return w.frame(v, 100);
}

std::vector<uint8_t> with_length(std::vector<uint8_t> f, uint32_t length) {
    // Overwrites the frame's length field, bytes 4..7, with the host bytes of length and leaves
    // the body as it is.
    std::memcpy(f.data() + 4, &length, 4);
    return f;
}

TEST(DecodeRefusals, Table) {
    // Rows near a limit come in pairs: 19 and 21 byte gcids around 20, 15 and 17 byte peer ids
    // around 16, and IP text of 23 accepted next to 24 refused. In "body longer than the bytes",
    // the 9-byte body would be framed with length 10, and it claims 11.
    const Bad cases[] = {
        {"gcid of 19", hs(50, std::string(19, 'g'), kPeer, "1.2.3.4"), dec_handshake, 11276},
        {"gcid of 21", hs(52, std::string(21, 'g'), kPeer, "1.2.3.4"), dec_handshake, 11276},
        {"peer id of 15", hs(52, kGcid, kPeer.substr(0, 15), "1.2.3.4"), dec_handshake, 11276},
        {"peer id of 17", hs(52, kGcid, kPeer + "Q", "1.2.3.4"), dec_handshake, 11276},
        {"IP text of 23", hs(52, kGcid, kPeer, std::string(23, '1')), dec_handshake, 0},
        {"IP text of 24", hs(52, kGcid, kPeer, std::string(24, '1')), dec_handshake, 11276},
        {"text length past the end", Wire().u32(7).u8(1).u32(0xFFFFFFFF).frame(62, 100),
         dec_handshake, 11276},
        {"range count 0xFFFFFFFF", Wire().u8(5).u32(0xFFFFFFFF).u8(0x11).u8(0).u8(1).frame(62, 103),
         dec_interested_resp, 11276},
        {"range count above the bytes", Wire().u8(5).u32(2).u8(0x11).u8(0).u8(1).frame(62, 103),
         dec_interested_resp, 11276},
        {"offset nibble 0", Wire().u8(5).u32(1).u8(0x10).u8(0).u8(1).frame(62, 103),
         dec_interested_resp, 11276},
        {"length nibble 9", Wire().u8(5).u32(1).u8(0x91).u8(0).zeros(9).frame(62, 103),
         dec_interested_resp, 11276},
        {"range cut", Wire().u8(5).u32(1).u8(0x81).u8(0).u8(1).u8(2).frame(62, 103),
         dec_interested_resp, 11276},
        {"one good range", Wire().u8(5).u32(1).u8(0x11).u8(0).u8(1).frame(62, 103),
         dec_interested_resp, 0},
        {"data length above rest", Wire().u8(0).u64(0).u32(4).raw("abc").frame(54, 107), dec_data,
         11276},
        {"data length below rest", Wire().u8(0).u64(0).u32(2).raw("abc").frame(54, 107), dec_data,
         11276},
        {"data length equal", Wire().u8(0).u64(0).u32(3).raw("abc").frame(54, 107), dec_data, 0},
        {"old data takes the rest", Wire().u8(0).raw("abc").frame(53, 107), dec_data, 0},
        {"header length 0", with_length(Wire().u8(0).frame(62, 105), 0), dec_header, 11276},
        {"header of 8 bytes", std::vector<uint8_t>(8, 0), dec_header, 11276},
        {"body longer than the bytes", with_length(Wire().u8(1).u32(0).u32(0).frame(62, 102), 11),
         dec_interested, 11276},
        {"type other than expected", Wire().u8(1).u32(0).u32(0).frame(62, 103), dec_interested,
         11276},
        {"response peer id 15", Wire().u8(0).bytes(kPeer.substr(1)).u32(4).frame(69, 101),
         dec_response, 11276},
        {"refusal ends decoding", Wire().u8(109).frame(69, 101), dec_response, 0},
        {"response tail cut at 69",
         Wire().u8(0).bytes(kPeer).u32(4).zeros(17).zeros(24).u8(0).u32(5).raw("ab").frame(69, 101),
         dec_response, 1424},
        {"monitor text past the end", Wire().u32(10).raw("abc").frame(62, 130), dec_monitor, 11276},
    };
    // EXPECT rather than ASSERT, so every row runs and a failure names its row.
    for (const Bad &c : cases) {
        EXPECT_EQ(c.want, c.decode(c.frame)) << c.name;
    }
}

}  // namespace
