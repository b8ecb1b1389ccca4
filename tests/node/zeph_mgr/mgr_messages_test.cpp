// Every message of the catalogue against localnet's independent codec: the
// field lists below are written from the protocol's message table, localnet
// encodes a message with every field, the node decodes it and encodes it
// again, and the bytes must match.
#include "zeph_mgr/mgr_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "localnet/lib/mgr_wire.h"
#include "zeph_mgr/mgr_login.h"

namespace {

namespace wire = localnet::mgr;
using Bytes = wire::Bytes;

// Field list of the client-info record, spliced into messages 6 and 29 wrapped as r(...).
const char *const kClientInfo =
    "1:s 2:u32 3:u16 4:u16 5:u32 6:s 7:s 8:u32 9:u32 10:u32 11:u32 12:u32 13:s 14:s 15:u64 "
    "16:u64 17:u32 18:u16 19:u32 20:u32 21:u64 22:u64 23:u8 24:u32 25:u32";
const char *const kTaskFile = "1:b20 2:u64 3:b20 4:u8 5:s";
const char *const kTaskBlock = "1:u64 2:u32 3:b20";
// t16 is a 16-character string. Tags 7 and 8 are the two u8 flags the identifier test checks, and
// tag 9 is the one a peer of 8 fields leaves out.
const char *const kTaskPeer = "1:t16 2:u8 3:u32 4:u32 5:u16 6:u16 7:u8 8:u8 9:u32";
const char *const kRange = "1:u64 2:u64";

// Field lists: tag:type, with u8..u64, s string, b bytes, bN N bytes, tN a
// string of N characters, r(...) a record, a(type) an array.
std::map<uint32_t, std::string> catalogue() {
    // Records are wrapped as r(...) and arrays of them as a(r(...)), so the generator reads each
    // as a single type.
    std::string ci = std::string("r(") + kClientInfo + ")";
    std::string tf = std::string("r(") + kTaskFile + ")";
    std::string blocks = std::string("a(r(") + kTaskBlock + "))";
    std::string ranges = std::string("a(r(") + kRange + "))";
    // Ids absent here, such as 20 to 23, 35 and 39 to 43, have no descriptor. An empty list is a
    // message that carries only its id. Message 26 has no tag 7.
    return {
        {1, "1:b12 2:s 3:b10 4:u32 5:u32 6:s"},
        {2, "1:b 2:u64 3:u8 4:u16 5:b 6:u32"},
        {3, "1:b12 2:s"},
        {4, ""},
        {5, ""},
        {6, "1:b12 2:" + ci + " 3:s"},
        {7, "1:b 2:a(r(1:s 2:s 3:s))"},
        {8, ""},
        {9, "1:b12 2:u32 3:u32 4:s"},
        {10, ""},
        {11, "1:b12 2:u64 3:u64 4:u64 5:s"},
        {12, ""},
        {13, "1:b12 2:a(b20) 3:s"},
        {14, "1:b 2:b20"},
        {15, "1:b12 2:b20 3:" + ranges + " 4:s"},
        {16, "1:b 2:b20 3:s"},
        {17, "1:b12 2:u64 3:u8 4:s 5:" + ranges},
        {18, "1:b 2:u64 3:" + tf + " 4:" + blocks + " 5:a(r(" + kTaskPeer + ")) 6:a(s)"},
        {19, "1:b12 2:u64 3:u8 4:s"},
        {24, ""},
        {25, "1:b12 2:u32 3:u32 4:u64 5:u32 6:a(u64) 7:s"},
        {26,
         "1:b12 2:a(r(1:u64 2:s 3:u64 4:u8 5:u32 6:u16 7:u16 8:b20 9:u64 10:b)) 3:u64 4:u32 "
         "5:u32 6:s 8:u32 9:u32 10:u32 11:u32 12:u32"},
        {27, "1:b12 2:s"},
        {28, "1:s 2:u16 3:b"},
        {29, "1:b12 2:" + ci + " 3:s"},
        {30, ""},
        {31, "1:b12 2:u32 3:s"},
        {32, "1:b 2:u8 3:s"},
        {33, "1:b 2:u32"},
        {34, ""},
        {36, "1:b12 2:r(1:u32 2:u32 3:u32 4:u8)"},
        {37, ""},
        {38, "1:s 2:b12 3:s"},
        {44, "1:b 2:u64 3:" + tf + " 4:" + blocks + " 5:a(s) 6:a(s)"},
        {45, "1:b 2:u64 3:b 4:s 5:u32 6:u32 7:u8"},
        {46, "1:b12 2:s 3:u64 4:u8"},
        {47, "1:b12 2:s 3:u64 4:u8 5:s"},
    };
}

// Builds localnet fields from a field list, with values that differ from
// field to field.
class Generator {
  public:
    // Reads space-separated tag:type entries. For "2:a(r(1:u64 2:u64))" the tag is 2, and the type
    // runs to the final parenthesis, because the inner space lies inside parentheses.
    std::vector<wire::Field> fields(const std::string &layout) {
        std::vector<wire::Field> out;
        size_t i = 0;
        while (i < layout.size()) {
            if (layout[i] == ' ') {
                ++i;
                continue;
            }
            size_t colon = layout.find(':', i);
            uint32_t tag = (uint32_t)std::stoul(layout.substr(i, colon - i));
            size_t end = type_end(layout, colon + 1);
            out.push_back({tag, value(layout.substr(colon + 1, end - colon - 1))});
            i = end;
        }
        return out;
    }

  private:
    // Returns the index of the first space outside all parentheses, or the string's length if
    // there is none.
    static size_t type_end(const std::string &s, size_t i) {
        int depth = 0;
        for (; i < s.size(); ++i) {
            if (s[i] == '(') {
                ++depth;
            } else if (s[i] == ')') {
                --depth;
            } else if (s[i] == ' ' && depth == 0) {
                break;
            }
        }
        return i;
    }

    // Every call, nested ones included, takes the next k, so no two values of one message are
    // alike. The u16, u32 and u64 patterns give each byte a different value, so a swapped byte
    // order shows up in the round trip.
    Bytes value(const std::string &type) {
        uint64_t k = ++n_;
        if (type == "u8") {
            return Bytes{(uint8_t)k};
        }
        if (type == "u16") {
            // A field built with tag 0 and reduced to .raw keeps only its value bytes.
            return wire::u16(0, (uint16_t)(0x100 + k)).raw;
        }
        if (type == "u32") {
            return wire::u32(0, (uint32_t)(0x01020300 + k)).raw;
        }
        if (type == "u64") {
            return wire::u64_value(0x0102030405060000ull + k);
        }
        if (type == "s") {
            return wire::str_value("text" + std::to_string(k));
        }
        if (type == "b") {
            return Bytes(7, (uint8_t)k);
        }
        if (type[0] == 'b') {
            return Bytes(std::stoul(type.substr(1)), (uint8_t)k);
        }
        if (type[0] == 't') {
            // tN repeats one letter N times, the letter stepping from 'A' with k.
            return wire::str_value(std::string(std::stoul(type.substr(1)), (char)('A' + k % 26)));
        }
        // Drops the two leading characters, "r(" or "a(", and the closing ')'.
        std::string inner = type.substr(2, type.size() - 3);
        if (type[0] == 'r') {
            return wire::record_value(fields(inner));
        }
        std::vector<Bytes> elements;
        // Arrays always get two elements. A record element is stripped again to its field list, so
        // "a(r(1:u64 2:u64))" makes two records of two u64 each.
        for (int e = 0; e < 2; ++e) {
            elements.push_back(inner[0] == 'r'
                                   ? wire::record_value(fields(inner.substr(2, inner.size() - 3)))
                                   : value(inner));
        }
        return wire::array(0, elements).raw;
    }

    uint64_t n_ = 0;
};

// Node decode of a body, then node encode of the record.
Bytes node_round_trip(const mgr_msg_desc *desc, const Bytes &body, int *rc) {
    // The record is sized by the descriptor. On a failed decode the code goes to rc and an empty
    // result comes back, with nothing encoded or freed.
    std::vector<uint8_t> rec(desc->record->size);
    *rc = mgr_msg_decode_body(body.data(), (uint32_t)body.size(), desc, rec.data());
    if (*rc != 0) {
        return {};
    }
    mgr_buffer b;
    // desc->capacity only sets the starting capacity; appends grow the buffer past it.
    mgr_buffer_init(&b, desc->capacity);
    EXPECT_EQ(mgr_msg_encode_body(&b, desc, rec.data()), 0);
    Bytes out(b.buf, b.buf + b.len);
    mgr_buffer_release(&b);
    mgr_msg_free(desc, rec.data());
    return out;
}

// Each listed id must be found, and the lookup must return the very descriptor mgr_msg_all lists.
// plain must be set for exactly ids 1, 2, 27 and 28.
TEST(MgrMessages, CatalogueHoldsExactlyTheProtocolsMessages) {
    const mgr_msg_desc *const *all = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(mgr_msg_all(&all, &count), 0);
    std::set<uint32_t> ids;
    for (uint32_t i = 0; i < count; ++i) {
        ids.insert(all[i]->id);
        const mgr_msg_desc *found = nullptr;
        ASSERT_EQ(mgr_msg_find(all[i]->id, &found), 0);
        EXPECT_EQ(found, all[i]);
        EXPECT_EQ(found->plain,
                  found->id == 1 || found->id == 2 || found->id == 27 || found->id == 28);
    }
    std::set<uint32_t> want;
    for (const auto &[id, layout] : catalogue()) {
        want.insert(id);
    }
    EXPECT_EQ(ids, want);
    // Ids between and beyond the catalogue's, 0 and 300 included, have no descriptor.
    for (uint32_t id : {0u, 20u, 23u, 35u, 39u, 43u, 48u, 300u}) {
        const mgr_msg_desc *found = nullptr;
        EXPECT_EQ(mgr_msg_find(id, &found), -1) << id;
    }
}

// localnet writes every field of the list in order. The node's re-encode has to give back the same
// bytes, so its tag order, value widths and string sizes match the table field for field.
TEST(MgrMessages, EveryMessageRoundTripsThroughBothCodecs) {
    for (const auto &[id, layout] : catalogue()) {
        SCOPED_TRACE(id);
        const mgr_msg_desc *desc = nullptr;
        ASSERT_EQ(mgr_msg_find(id, &desc), 0);
        Generator gen;
        Bytes body = wire::encode_body(id, gen.fields(layout));
        int rc = -1;
        EXPECT_EQ(node_round_trip(desc, body, &rc), body);
        EXPECT_EQ(rc, 0);
    }
}

TEST(MgrMessages, MissingFieldsStayZeroAndUnknownTagsAreSkipped) {
    for (const auto &[id, layout] : catalogue()) {
        SCOPED_TRACE(id);
        const mgr_msg_desc *desc = nullptr;
        ASSERT_EQ(mgr_msg_find(id, &desc), 0);
        Generator gen;
        std::vector<wire::Field> fields = gen.fields(layout);
        std::vector<wire::Field> with_unknown = fields;
        // Tag 99 before the fields and tag 49 after them belong to no message. They are skipped on
        // decode and so are missing from the re-encode.
        with_unknown.insert(with_unknown.begin(), wire::bytes(99, {1, 2, 3}));
        with_unknown.push_back(wire::bytes(9 + 40, {4, 5, 6}));
        int rc = -1;
        EXPECT_EQ(node_round_trip(desc, wire::encode_body(id, with_unknown), &rc),
                  wire::encode_body(id, fields));

        // Only the id: the record is all zero but for it.
        std::vector<uint8_t> rec(desc->record->size, 0xEE);
        Bytes bare = wire::encode_body(id, {});
        ASSERT_EQ(mgr_msg_decode_body(bare.data(), (uint32_t)bare.size(), desc, rec.data()), 0);
        // rec was filled with 0xEE so any byte the decode leaves untouched is caught. The record
        // starts with the id as a 16-bit value in host byte order.
        uint16_t got_id = 0;
        memcpy(&got_id, rec.data(), 2);
        EXPECT_EQ(got_id, id);
        for (size_t i = 2; i < rec.size(); ++i) {
            ASSERT_EQ(rec[i], 0) << "byte " << i;
        }
    }
}

TEST(MgrMessages, FieldsInAnyOrderAndALaterTagReplacesTheEarlier) {
    const mgr_msg_desc *desc = nullptr;
    ASSERT_EQ(mgr_msg_find(MGR_MSG_GET_GATEWAY_RESP, &desc), 0);
    // Tag 3 comes first and tag 1 twice. The second host replaces the first, and the bytes field
    // keeps the length it was sent with.
    Bytes body = wire::encode_body(28, {wire::bytes(3, {1, 2, 3, 4, 5}), wire::u16(2, 4000),
                                        wire::str(1, "first.example"), wire::str(1, "10.0.0.1")});
    mgr_get_gateway_resp m;
    ASSERT_EQ(mgr_msg_decode_body(body.data(), (uint32_t)body.size(), desc, &m), 0);
    EXPECT_STREQ(m.gateway_host, "10.0.0.1");
    EXPECT_EQ(m.gateway_port, 4000);
    ASSERT_EQ(m.zeph_id.len, 5u);  // as sent, not 12
    EXPECT_EQ(m.zeph_id.data[4], 5);
    mgr_msg_free(desc, &m);
    // mgr_msg_free sets the freed string pointer to null, and calling it a second time is
    // accepted.
    EXPECT_EQ(m.gateway_host, nullptr);
    mgr_msg_free(desc, &m);
}

TEST(MgrMessages, IdentifiersAreCopiedIntoBoundedArrays) {
    const mgr_msg_desc *desc = nullptr;
    ASSERT_EQ(mgr_msg_find(MGR_MSG_ASSIGN_TASK, &desc), 0);
    // gcid and cid are 20-byte arrays: the 25 bytes are cut to 20, and the 15 bytes are padded
    // with zeros.
    Bytes long_gcid(25, 0x11), short_cid(15, 0x22);
    auto peer = [](std::vector<wire::Field> f) { return wire::record_value(f); };
    Bytes body = wire::encode_body(
        18, {wire::record(3, {wire::bytes(1, long_gcid), wire::bytes(3, short_cid)}),
             wire::array(
                 5, {peer({wire::str(1, "0123456789ABCDEFXYZ"), wire::u8(7, 1), wire::u8(8, 2)}),
                     peer({wire::null_str(1), wire::u8(2, 3)}),  // null id: dropped
                     peer({wire::u8(2, 4)}),                     // no id: dropped
                     peer({wire::str(1, "short"), wire::u32(4, 0x0100007F)})})});
    mgr_assign_task m;
    ASSERT_EQ(mgr_msg_decode_body(body.data(), (uint32_t)body.size(), desc, &m), 0);
    EXPECT_EQ(Bytes(m.task_file.gcid, m.task_file.gcid + 20), Bytes(20, 0x11));
    Bytes cid_want(15, 0x22);
    cid_want.resize(20, 0);
    EXPECT_EQ(Bytes(m.task_file.cid, m.task_file.cid + 20), cid_want);
    // The peers with a null id and with no id at all are dropped, leaving 2 of the 4.
    ASSERT_EQ(m.peers.count, 2u);
    const mgr_task_peer *peers = (const mgr_task_peer *)m.peers.items;
    // The 19-character id is cut to the 16 bytes peer_id holds, which leaves no room for a
    // terminating 0.
    EXPECT_EQ(std::string((const char *)peers[0].peer_id, 16), "0123456789ABCDEF");
    EXPECT_EQ(peers[0].peer_flag1, 1);
    EXPECT_EQ(peers[0].peer_flag2, 2);
    EXPECT_EQ(peers[0].unused9, 0u);  // a peer of 8 fields
    EXPECT_EQ(std::string((const char *)peers[1].peer_id, 16),
              std::string("short") + std::string(11, '\0'));
    const uint8_t loopback[4] = {127, 0, 0, 1};
    // The u32 0x0100007F read from the wire lands in memory as the bytes 127, 0, 0, 1.
    EXPECT_EQ(memcmp(&peers[1].external_ip, loopback, 4), 0);
    mgr_msg_free(desc, &m);
}

TEST(MgrMessages, AddressesGoOutAsTheHeldWord) {
    uint32_t held = 0;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(&held, loopback, 4);
    uint32_t wire_value = 0;
    // Whatever the host's byte order, the address held as memory bytes 127, 0, 0, 1 maps to
    // 0x0100007F and back. A big-endian u32 field then sends it as 01 00 00 7F.
    ASSERT_EQ(mgr_ipv4_to_wire(held, &wire_value), 0);
    EXPECT_EQ(wire_value, 0x0100007Fu);
    uint32_t back = 0;
    ASSERT_EQ(mgr_ipv4_from_wire(wire_value, &back), 0);
    EXPECT_EQ(back, held);

    const mgr_msg_desc *desc = nullptr;
    ASSERT_EQ(mgr_msg_find(MGR_MSG_REPORT_CLIENT_INFO, &desc), 0);
    mgr_client_info m = {};
    m.id = MGR_MSG_REPORT_CLIENT_INFO;
    m.info.local_ip = held;
    mgr_buffer b;
    mgr_buffer_init(&b, desc->capacity);
    ASSERT_EQ(mgr_msg_encode_body(&b, desc, &m), 0);
    auto decoded = wire::decode_body(b.buf, b.len);
    mgr_buffer_release(&b);
    ASSERT_TRUE(decoded);
    // Tag 2 is the client-info record. Its fifth field is tag 5, which carries local_ip, and its
    // first is the tag 1 string, left null in m.
    auto info = wire::as_record(*decoded->find(2));
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[4].tag, 5u);
    EXPECT_EQ((*info)[4].raw, (Bytes{0x01, 0x00, 0x00, 0x7F}));
    EXPECT_EQ((*info)[0].raw, Bytes{});  // a null peerid: size 0
}

// Counts reader calls across all cases. The null reader must not be called, so the three cases end
// at 2.
int g_metakey_calls = 0;
int metakey_ok(uint8_t out[MGR_METAKEY_SIZE]) {
    ++g_metakey_calls;
    for (int i = 0; i < MGR_METAKEY_SIZE; ++i) {
        out[i] = (uint8_t)(0xA0 + i);
    }
    return 0;
}
// The test expects the key field to come back all zero, even though this byte was written before
// the failure.
int metakey_fails(uint8_t out[MGR_METAKEY_SIZE]) {
    ++g_metakey_calls;
    out[0] = 0xFF;  // half-written, then failed
    return 12307;
}

TEST(MgrMessages, LoginCarriesMetakeyVersionAndAZeroField) {
    struct Case {
        mgr_metakey_reader_fn reader;
        uint8_t first_key_byte;
    };
    // first_key_byte is the byte tag 3 must start with: 0 when there is no reader or it fails,
    // 0xA0 when it fills the key.
    const Case cases[] = {{nullptr, 0}, {metakey_ok, 0xA0}, {metakey_fails, 0}};
    const uint8_t zeph_id[MGR_ZEPH_ID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const Case &c : cases) {
        mgr_set_metakey_reader(c.reader);
        mgr_login login;
        char version[MGR_VERSION_SIZE];
        // The user is the empty string, and 7 is expected back as tag 4.
        ASSERT_EQ(mgr_login_fill(&login, zeph_id, "", 7, version), 0);
        const mgr_msg_desc *desc = nullptr;
        ASSERT_EQ(mgr_msg_find(MGR_MSG_LOGIN, &desc), 0);
        mgr_buffer b;
        mgr_buffer_init(&b, desc->capacity);
        ASSERT_EQ(mgr_msg_encode_body(&b, desc, &login), 0);
        auto m = wire::decode_body(b.buf, b.len);
        mgr_buffer_release(&b);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->tags(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(m->find(1)->raw, Bytes(zeph_id, zeph_id + 12));
        EXPECT_EQ(m->find(2)->raw, Bytes{0});  // empty user: size 1
        ASSERT_EQ(m->find(3)->raw.size(), 10u);
        EXPECT_EQ(m->find(3)->raw[0], c.first_key_byte);
        // Checking the last of the 10 key bytes shows that the whole key was copied, not only its
        // first byte.
        EXPECT_EQ(m->find(3)->raw[9], c.reader == metakey_ok ? 0xA9 : 0);
        EXPECT_EQ(wire::as_uint(*m->find(4)), 7u);
        EXPECT_EQ(m->find(5)->raw, (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(wire::as_str(*m->find(6)), "0.7.2.43041");
    }
    EXPECT_EQ(g_metakey_calls, 2);
    // Clears the reader so later tests run without one.
    mgr_set_metakey_reader(nullptr);
}

TEST(MgrMessages, CounterLabelsInDumpOrder) {
    const mgr_counter_label_entry *labels = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(mgr_counter_labels(&labels, &count), 0);
    ASSERT_EQ(count, 31u);
    // Dump order is not id order: 29 comes after 6, and 17 after 19. Ids with no label, such as 27
    // and 44, return -1.
    const uint16_t order[] = {1,  2,  3,  4,  5,  6,  29, 7,  8,  9,  10, 11, 12, 13, 14, 15,
                              16, 18, 19, 17, 24, 25, 26, 30, 31, 32, 33, 34, 36, 37, 38};
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(labels[i].id, order[i]);
    }
    const char *label = nullptr;
    ASSERT_EQ(mgr_counter_label(38, &label), 0);
    EXPECT_STREQ(label, "[s->c] get_client_monitor_info_resp");
    ASSERT_EQ(mgr_counter_label(29, &label), 0);
    EXPECT_STREQ(label, "[c->s] report_client_info");
    EXPECT_EQ(mgr_counter_label(27, &label), -1);
    EXPECT_EQ(mgr_counter_label(44, &label), -1);
}

}  // namespace
