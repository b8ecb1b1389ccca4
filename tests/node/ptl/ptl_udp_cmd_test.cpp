// The transport's UDP and TCP broker commands: exact bytes out, and readers
// that take what the layouts allow and refuse the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../support/test_sys.h"
#include "ptl/ptl_udp_cmd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds bytes from a hex string. Spaces are dropped first, so grouping in the expected values is
// only for reading. The rest is parsed two digits at a time. A trailing odd digit is ignored
// because the loop needs i + 1 < size. A non-hex pair makes std::stoul throw, which fails the
// test.
Bytes unhex(const std::string &h) {
    Bytes out;
    std::string s;
    for (char c : h) {
        if (c != ' ') {
            s += c;
        }
    }
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Views a C string as the byte pointer the encoders take for peer ids. Nothing is copied, so the
// string has to outlive the call; the literals used here always do.
const uint8_t *id(const char *s) {
    return reinterpret_cast<const uint8_t *>(s);
}

// A little builder for crafted datagrams.
struct B {
    // Grows in the order the methods are chained. The constructor always writes the four-byte
    // version first and the type byte next, so the type sits at offset 4, where the tests read it
    // back with g[4].
    Bytes b;
    B(uint32_t version, uint8_t type) {
        u32(version);
        u8(type);
    }
    B &u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Writes little-endian: the low byte goes first. u32 is built from two u16s, low half first,
    // so u32(0x11223344) appends 44 33 22 11.
    B &u16(uint16_t v) { return u8((uint8_t)v).u8((uint8_t)(v >> 8)); }
    B &u32(uint32_t v) { return u16((uint16_t)v).u16((uint16_t)(v >> 16)); }
    // Writes a u32 length followed by exactly len bytes. s is cut at len, or padded with 'x' up to
    // len. Passing a len other than 16 lets tests craft ids of wrong length.
    B &peer(const std::string &s, uint32_t len = 16) {
        u32(len);
        for (size_t i = 0; i < len; i++) {
            u8(i < s.size() ? (uint8_t)s[i] : 'x');
        }
        return *this;
    }
    B &addr(const char *ip, uint16_t port) {
        uint32_t a = inet_addr(ip);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&a);
        b.insert(b.end(), p, p + 4);
        return u16(port);
    }
};

// Sixteen characters each: the length B::peer writes by default and the only length
// ptl_cmd_decode_peer_id_only accepts below.
const char *const PEER = "0123456789ABCDEW";
const char *const OTHER = "FEDCBA987654321W";

TEST(UdpCmd, GoldenBytes) {
    uint8_t out[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;

    uint8_t hello[PTL_TCP_HELLO_SIZE];
    ASSERT_EQ(0, ptl_cmd_encode_tcp_hello(hello, 1));
    EXPECT_EQ(unhex("3b000000 0d000000 84 01000000 6f012727f6280000"),
              Bytes(hello, hello + sizeof hello));
    uint8_t ack[PTL_TCP_ACK_SIZE];
    ASSERT_EQ(0, ptl_cmd_encode_tcp_ack(ack, 1));
    EXPECT_EQ(unhex("3b000000 05000000 85 01000000"), Bytes(ack, ack + sizeof ack));

    // The check id 0x11223344 comes out little-endian as 44332211. The peer id carries a u32
    // length prefix of 16, written 10000000.
    ASSERT_EQ(0, ptl_cmd_encode_netcheck(out, &len, 0x11223344, id(PEER), 4));
    EXPECT_EQ(unhex("3b000000 13 44332211 10000000 30313233343536373839414243444557 00000000 "
                    "0000 04000000"),
              Bytes(out, out + len));

    uint8_t *cur = out;
    // Six bytes is exactly one address: four IP bytes and two port bytes. The call has to fit with
    // no room to spare.
    int32_t remain = 6;
    ptl_cmd_addr a = {inet_addr("127.0.0.1"), 4693};
    ASSERT_EQ(0, ptl_cmd_write_addr(&cur, &remain, &a));
    EXPECT_EQ(unhex("7f000001 5512"), Bytes(out, out + 6));
}

TEST(UdpCmd, SizesAndFixedFields) {
    uint8_t out[PTL_CMD_MAX_SIZE];
    uint32_t len = 0;
    ptl_cmd_report r = {id(PEER), inet_addr("10.0.0.2"), 4593, 0x10100};
    struct Sized {
        uint32_t want;
        uint8_t type;
        std::function<int()> enc;
    };
    // Each entry holds the expected total length, the expected type byte and the encoder call. The
    // lambdas capture out and len by reference, so every encoder writes into the same buffer.
    std::vector<Sized> all = {
        {25, 0, [&] { return ptl_cmd_encode_get_peersn(out, &len, id(OTHER)); }},
        {29, 1, [&] { return ptl_cmd_encode_get_mysn(out, &len, id(PEER)); }},
        {39, 2, [&] { return ptl_cmd_encode_ping_sn(out, &len, id(PEER), 7); }},
        {61, 3, [&] { return ptl_cmd_encode_punch_req(out, &len, id(PEER), id(OTHER), 9, 7); }},
        {29, 5, [&] { return ptl_cmd_encode_punch_answer(out, &len, id(PEER), 9); }},
        {25, 10, [&] { return ptl_cmd_encode_logout_sn(out, &len, id(PEER)); }},
        {90, 12, [&] { return ptl_cmd_encode_report(out, &len, &r); }},
        {29, 13, [&] { return ptl_cmd_encode_report_stop(out, &len, 1, id(PEER)); }},
        {39, 19, [&] { return ptl_cmd_encode_netcheck(out, &len, 1, id(PEER), 3); }},
        {35, 130, [&] { return ptl_cmd_encode_tcp_broker_req(out, &len, 5, 1, 2, id(OTHER)); }},
        {55, 134,
         [&] { return ptl_cmd_encode_udp_broker_req(out, &len, 5, 1, 2, id(OTHER), id(PEER)); }},
    };
    for (const Sized &s : all) {
        // len is reset before each call, so a length left over from the previous encoder cannot
        // pass for this one.
        len = 0;
        ASSERT_EQ(0, s.enc());
        EXPECT_EQ(s.want, len) << "type " << (int)s.type;
        uint32_t version = 0;
        std::memcpy(&version, out, 4);
        EXPECT_EQ(59u, version);
        EXPECT_EQ(s.type, out[4]);
    }

    // The report's fillers: netmask, the two 4s, the NAT type, and the
    // eight u16s with 10240 third.
    ASSERT_EQ(0, ptl_cmd_encode_report(out, &len, &r));
    // Offset 25 is 5 header bytes, plus the 4-byte id length, plus the 16-byte id. Port 4593 is
    // 0x11f1, written f111, and the NAT type 0x10100 is written 00010100.
    Bytes rep(out, out + len);
    EXPECT_EQ(unhex("0a000002 ffffff00 f111 04000000 04000000 00000000 00010100"),
              Bytes(rep.begin() + 25, rep.begin() + 51));
    // The eight u16s fill offsets 74 to 89, which gives the table's length of 90. 10240 is 0x2800,
    // so the third u16 reads 00 28.
    Bytes tail(rep.begin() + 74, rep.end());
    EXPECT_EQ(unhex("0000 0000 0028 0000 0000 0000 0000 0000"), tail);
    // The 23 bytes between the NAT type at offset 51 and the u16s at offset 74 are all zero.
    EXPECT_EQ(Bytes(23, 0), Bytes(rep.begin() + 51, rep.begin() + 74));

    // Punch request: the UDT id after both peer ids, then the NAT type.
    ASSERT_EQ(0, ptl_cmd_encode_punch_req(out, &len, id(PEER), id(OTHER), 0x1234, 0x20200));
    // Offset 45 is the 5-byte header plus two ids of 4 + 16 bytes each. 0x1234 is written 34 12
    // and 0x20200 is written 00020200.
    EXPECT_EQ(unhex("3412 00020200"), Bytes(out + 45, out + 51));
    // UDP broker request: sequence, IPv4, port, target, own.
    ASSERT_EQ(0, ptl_cmd_encode_udp_broker_req(out, &len, 7, inet_addr("1.2.3.4"), 0x4455,
                                               id(OTHER), id(PEER)));
    // The sequence, IP, port and target id length sit at offsets 5 to 18. The target id takes
    // offsets 19 to 34, the own id's length prefix takes 35 to 38, and the own id starts at 39 and
    // ends at 55, the table's length.
    EXPECT_EQ(unhex("07000000 01020304 5544 10000000"), Bytes(out + 5, out + 19));
    EXPECT_EQ(0, std::memcmp(out + 39, PEER, 16));
}

TEST(UdpCmd, CheckValueIsVerified) {
    uint8_t hello[PTL_TCP_HELLO_SIZE];
    // The values include some above 16 bits, so a sequence kept at only 16 bits would fail to
    // round-trip.
    for (uint32_t seq : {1u, 0xFFFFu, 0xDEADBEEFu}) {
        ASSERT_EQ(0, ptl_cmd_encode_tcp_hello(hello, seq));
        uint32_t got = 0;
        ASSERT_EQ(0, ptl_cmd_decode_tcp_hello(hello, sizeof hello, &got));
        EXPECT_EQ(seq, got);
    }
    // The hello is 21 bytes, so byte 20 is its last byte and falls inside the check value.
    // Flipping one bit must make the decode fail.
    hello[20] ^= 1;
    uint32_t got = 0;
    EXPECT_EQ(-1, ptl_cmd_decode_tcp_hello(hello, sizeof hello, &got)) << "bad check value";
    EXPECT_EQ(-1, ptl_cmd_decode_tcp_hello(hello, 20, &got)) << "short";
    uint8_t ack[PTL_TCP_ACK_SIZE];
    ptl_cmd_encode_tcp_ack(ack, 1);
    // The ack has the right length for its own type, but the hello decoder must still refuse it
    // because the type byte differs.
    EXPECT_EQ(-1, ptl_cmd_decode_tcp_hello(ack, sizeof ack, &got)) << "a 133 is no 132";
    uint32_t result = 0;
    EXPECT_EQ(0, ptl_cmd_decode_tcp_ack(ack, sizeof ack, &result));
    EXPECT_EQ(1u, result);
    // Offset 4 is the low byte of the ack's length field, which holds 5. Changing it to 6 has to
    // fail the decode even though the buffer size is unchanged.
    ack[4] = 6;
    EXPECT_EQ(-1, ptl_cmd_decode_tcp_ack(ack, sizeof ack, &result)) << "length field";
}

TEST(UdpCmd, PeerSnAnswerVersions) {
    ptl_cmd_sn_answer a;
    // Version 50 without any tail decodes.
    Bytes v50 = B(50, 255).u8(1).u32(1).peer("SUPERNODE0000001").addr("10.1.2.3", 8000).b;
    ASSERT_EQ(0, ptl_cmd_decode_peersn_answer(v50.data(), (uint32_t)v50.size(), &a));
    EXPECT_EQ(1, a.result);
    EXPECT_EQ(0u, a.has_queried);
    EXPECT_EQ(inet_addr("10.1.2.3"), a.sn_addr.ip);
    EXPECT_EQ(8000, a.sn_addr.port);
    // Version 51 with the queried id but without its last u32: 10251.
    Bytes v51 =
        B(51, 255).u8(1).u32(1).peer("SUPERNODE0000001").addr("10.1.2.3", 8000).peer(OTHER).b;
    // The decode is expected to return this exact nonzero code here, not -1, when the version-51
    // tail is cut.
    EXPECT_EQ(10251, ptl_cmd_decode_peersn_answer(v51.data(), (uint32_t)v51.size(), &a));
    Bytes whole = v51;
    whole.insert(whole.end(), {0, 0, 0, 0});
    ASSERT_EQ(0, ptl_cmd_decode_peersn_answer(whole.data(), (uint32_t)whole.size(), &a));
    EXPECT_EQ(1u, a.has_queried);
    EXPECT_EQ(0, std::memcmp(a.queried, OTHER, 16));
    // A count of 2 skips the second entry; a huge count reads no further.
    Bytes two = B(59, 255)
                    .u8(1)
                    .u32(2)
                    .peer("SUPERNODE0000001")
                    .addr("10.1.2.3", 8000)
                    .peer("SECOND")
                    .u32(0x01020304)
                    .u16(9)
                    .peer(OTHER)
                    .u32(0)
                    .b;
    ASSERT_EQ(0, ptl_cmd_decode_peersn_answer(two.data(), (uint32_t)two.size(), &a));
    EXPECT_EQ(0, std::memcmp(a.queried, OTHER, 16));
    Bytes huge = B(59, 255).u8(1).u32(0xFFFFFFFF).peer("SUPERNODE0000001").addr("1.1.1.1", 1).b;
    // With a count of 0xFFFFFFFF and only one entry present, the decoder must fail rather than
    // read past the buffer.
    EXPECT_NE(0, ptl_cmd_decode_peersn_answer(huge.data(), (uint32_t)huge.size(), &a));
    // Not found: count 0, then the tail.
    Bytes none = B(59, 255).u8(0).u32(0).peer(OTHER).u32(0).b;
    ASSERT_EQ(0, ptl_cmd_decode_peersn_answer(none.data(), (uint32_t)none.size(), &a));
    EXPECT_EQ(0, a.result);
}

TEST(UdpCmd, PeerIdLengthsAndShortDatagrams) {
    uint8_t idbuf[16];
    for (uint32_t n : {15u, 17u, 0u, 0xFFFFFFFFu}) {
        // A length of 0xFFFFFFFF cannot be built by B::peer, so the builder writes a length of 0
        // and the loop below patches the length field at offset 5 in place.
        Bytes b = B(59, 253).peer("SUPERNODE0000001", n == 0xFFFFFFFF ? 0 : n).b;
        if (n == 0xFFFFFFFF) {
            std::memcpy(b.data() + 5, &n, 4);
        }
        EXPECT_EQ(-1, ptl_cmd_decode_peer_id_only(b.data(), (uint32_t)b.size(), idbuf)) << n;
    }
    Bytes ok = B(59, 253).peer("SUPERNODE0000001").b;
    EXPECT_EQ(0, ptl_cmd_decode_peer_id_only(ok.data(), (uint32_t)ok.size(), idbuf));
    // Every prefix of every well-formed command fails cleanly.
    std::vector<Bytes> goods = {
        ok,
        B(59, 4).peer(OTHER).addr("1.2.3.4", 5).u16(7).u32(0).u16(0).u16(0).b,
        B(59, 5).peer(OTHER).u16(0).u16(7).b,
        B(59, 20)
            .u8(0)
            .peer(PEER)
            .u32(9)
            .u8(7)
            .addr("1.1.1.1", 1)
            .addr("2.2.2.2", 2)
            .addr("3.3.3.3", 3)
            .b,
        B(59, 131).u32(3).addr("1.2.3.4", 5).b,
        B(59, 135).u32(3).addr("1.2.3.4", 5).peer(OTHER).b,
        B(59, 252).peer(OTHER).peer(PEER).u8(1).addr("1.2.3.4", 5).u16(6).u32(0).u16(0).u16(7).b,
        B(59, 254).u8(1).u16(0).u32(1).peer("SUPERNODE0000001").addr("1.2.3.4", 5).b,
    };
    for (const Bytes &g : goods) {
        // Only strict prefixes are tried, from 0 bytes up to size - 1. Every one must give -1,
        // which shows that each field is needed.
        for (size_t cut = 0; cut < g.size(); cut++) {
            Bytes p(g.begin(), g.begin() + (long)cut);
            ptl_cmd_punch_relay r4;
            ptl_cmd_punch_answer r5;
            ptl_cmd_netcheck_answer r20;
            ptl_cmd_broker_relay rb;
            ptl_cmd_punch_info r252;
            ptl_cmd_sn_answer r254;
            // rc starts at 0, so a type with no matching case would fail the expectation instead
            // of passing silently.
            int rc = 0;
            // The switch reads the type from g and not from p, because a prefix shorter than 5
            // bytes has no type byte.
            switch (g[4]) {
                case 253:
                    rc = ptl_cmd_decode_peer_id_only(p.data(), (uint32_t)p.size(), idbuf);
                    break;
                case 4:
                    rc = ptl_cmd_decode_punch_relay(p.data(), (uint32_t)p.size(), &r4);
                    break;
                case 5:
                    rc = ptl_cmd_decode_punch_answer(p.data(), (uint32_t)p.size(), &r5);
                    break;
                case 20:
                    rc = ptl_cmd_decode_netcheck_answer(p.data(), (uint32_t)p.size(), &r20);
                    break;
                case 131:
                    rc = ptl_cmd_decode_tcp_broker_relay(p.data(), (uint32_t)p.size(), &rb);
                    break;
                case 135:
                    rc = ptl_cmd_decode_udp_broker_relay(p.data(), (uint32_t)p.size(), &rb);
                    break;
                case 252:
                    rc = ptl_cmd_decode_punch_info(p.data(), (uint32_t)p.size(), &r252);
                    break;
                case 254:
                    rc = ptl_cmd_decode_mysn_answer(p.data(), (uint32_t)p.size(), &r254);
                    break;
            }
            EXPECT_EQ(-1, rc) << "type " << (int)g[4] << " cut at " << cut;
        }
    }
}

TEST(UdpCmd, OptionalFields) {
    // 4: the trailing u16 and u8 may be there or not.
    Bytes base = B(59, 4).peer(OTHER).addr("1.2.3.4", 5).u16(0x77).u32(0).u16(0).u16(0).b;
    ptl_cmd_punch_relay r4;
    ASSERT_EQ(0, ptl_cmd_decode_punch_relay(base.data(), (uint32_t)base.size(), &r4));
    EXPECT_EQ(0x77, r4.requester_udt_id);
    EXPECT_EQ(inet_addr("1.2.3.4"), r4.addr.ip);
    EXPECT_EQ(5, r4.addr.port);
    Bytes more = base;
    // These bytes are the optional u16, value 1, followed by the optional u8, value 2.
    more.insert(more.end(), {1, 0, 2});
    EXPECT_EQ(0, ptl_cmd_decode_punch_relay(more.data(), (uint32_t)more.size(), &r4));

    // 20 with each combination of its three addresses.
    for (uint8_t flags = 0; flags < 8; flags++) {
        B b(59, 20);
        b.u8(0).peer(PEER).u32(0xABCD).u8(flags);
        if (flags & 1) {
            b.addr("1.1.1.1", 11);
        }
        if (flags & 2) {
            b.addr("2.2.2.2", 22);
        }
        if (flags & 4) {
            b.addr("3.3.3.3", 33);
        }
        ptl_cmd_netcheck_answer a;
        ASSERT_EQ(0, ptl_cmd_decode_netcheck_answer(b.b.data(), (uint32_t)b.b.size(), &a))
            << (int)flags;
        EXPECT_EQ(0xABCDu, a.check_id);
        EXPECT_EQ((flags & 1) ? inet_addr("1.1.1.1") : 0u, a.external.ip);
        EXPECT_EQ((flags & 2) ? 22 : 0, a.second.port);
        EXPECT_EQ((flags & 4) ? 33 : 0, a.third.port);
    }

    // 252: flag clear stops after it; flag set takes the ports, the third
    // only from version 59.
    ptl_cmd_punch_info p;
    // With the flag clear, the datagram ends right after the flag byte, yet the decode still
    // succeeds.
    Bytes clear = B(59, 252).peer(OTHER).peer(PEER).u8(0).b;
    ASSERT_EQ(0, ptl_cmd_decode_punch_info(clear.data(), (uint32_t)clear.size(), &p));
    EXPECT_EQ(0, p.flag);
    Bytes v58 =
        B(58, 252).peer(OTHER).peer(PEER).u8(1).addr("1.2.3.4", 100).u16(200).u32(9).u16(9).b;
    ASSERT_EQ(0, ptl_cmd_decode_punch_info(v58.data(), (uint32_t)v58.size(), &p));
    EXPECT_EQ(100, p.ports[0]);
    EXPECT_EQ(200, p.ports[1]);
    EXPECT_EQ(0, p.ports[2]);
    Bytes v59 = v58;
    // Only the low byte of the little-endian version changes, so the version becomes 59.
    v59[0] = 59;
    EXPECT_EQ(-1, ptl_cmd_decode_punch_info(v59.data(), (uint32_t)v59.size(), &p))
        << "version 59 needs its third port";
    // 0x2c 0x01 is 300 little-endian, the third port.
    v59.insert(v59.end(), {0x2c, 0x01});
    ASSERT_EQ(0, ptl_cmd_decode_punch_info(v59.data(), (uint32_t)v59.size(), &p));
    EXPECT_EQ(300, p.ports[2]);
    EXPECT_EQ(inet_addr("1.2.3.4"), p.ip);

    // 135: sequence, address, requester.
    Bytes r135 = B(59, 135).u32(0x1234).addr("9.8.7.6", 54).peer(OTHER).b;
    ptl_cmd_broker_relay rb;
    ASSERT_EQ(0, ptl_cmd_decode_udp_broker_relay(r135.data(), (uint32_t)r135.size(), &rb));
    EXPECT_EQ(0x1234u, rb.seq);
    EXPECT_EQ(54, rb.addr.port);
    EXPECT_EQ(0, std::memcmp(rb.requester, OTHER, 16));

    // 254 with count 0 carries nothing more; its count never drives reads.
    Bytes z = B(59, 254).u8(0).u16(0).u32(0).b;
    ptl_cmd_sn_answer s;
    ASSERT_EQ(0, ptl_cmd_decode_mysn_answer(z.data(), (uint32_t)z.size(), &s));
    // The count says 1000 but only one entry follows. The decode still succeeds because the count
    // does not drive how much is read.
    Bytes many = B(59, 254).u8(1).u16(0).u32(1000).peer("SUPERNODE0000001").addr("1.2.3.4", 5).b;
    ASSERT_EQ(0, ptl_cmd_decode_mysn_answer(many.data(), (uint32_t)many.size(), &s));
    EXPECT_EQ(5, s.sn_addr.port);
}

}  // namespace
