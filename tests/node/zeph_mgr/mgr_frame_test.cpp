// Frames against localnet's OpenSSL codec: golden bytes, encryption both
// ways, and each receive check on a crafted frame.
#include "zeph_mgr/mgr_frame.h"

#include <gtest/gtest.h>

#include <cstring>

#include "localnet/lib/mgr_wire.h"
#include "zeph_mgr/mgr_cipher.h"
#include "zeph_mgr/mgr_errors.h"

namespace {

namespace wire = localnet::mgr;
using Bytes = wire::Bytes;

// A non-zero login key. With 0 instead, messages that are not plain get no frame, and encrypted
// frames fail with MGR_ERR_CIPHER.
constexpr uint64_t kKey = 0x1122334455667788ull;

// b is passed in uninitialized, so mgr_frame_encode sets it up itself. An empty result marks a
// failed encode.
Bytes encode(uint32_t id, const void *rec, uint64_t key) {
    const mgr_msg_desc *desc = nullptr;
    EXPECT_EQ(mgr_msg_find(id, &desc), 0);
    mgr_buffer b;
    if (mgr_frame_encode(desc, rec, key, &b) != 0) {
        return {};
    }
    Bytes out(b.buf, b.buf + b.len);
    mgr_buffer_release(&b);
    return out;
}

TEST(MgrFrame, GoldenFrames) {
    mgr_ping q = {};
    q.id = MGR_MSG_GET_GATEWAY;
    q.user_id = "5";
    // The first word, 0x19 = 25, is the body length (37 - 12), and the magic byte sits at offset
    // 4. The body is varint 27, then tag 1 with twelve zero bytes, then tag 2 with "5" and its 0.
    const Bytes plain = {0x00, 0x00, 0x00, 0x19, 0xca, 0, 0, 0, 0,    0,    0,   0, 0x1b,
                         0x01, 0,    0,    0,    0x0c, 0, 0, 0, 0,    0,    0,   0, 0,
                         0,    0,    0,    0,    0x02, 0, 0, 0, 0x02, 0x35, 0x00};
    EXPECT_EQ(encode(27, &q, 0), plain);
    EXPECT_EQ(wire::frame_plain(27, {wire::bytes(1, Bytes(12, 0)), wire::str(2, "5")}), plain);

    q.id = MGR_MSG_PING;
    // Message 3 is not plain, so its body is encrypted. The same 25 plain bytes pad to two 16-byte
    // blocks, which gives a length word of 0x20 = 32 and 44 bytes in all.
    const Bytes enc = {0x00, 0x00, 0x00, 0x20, 0xca, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5b,
                       0xfa, 0x9f, 0x7b, 0x9b, 0x3f, 0xbe, 0xa8, 0x12, 0x8f, 0xbf, 0x48,
                       0x25, 0xe7, 0x73, 0x7e, 0x7c, 0x9f, 0x66, 0xcf, 0xb9, 0x49, 0xe6,
                       0x41, 0x3d, 0x2e, 0x96, 0xb3, 0x22, 0x26, 0x93, 0x63, 0x77, 0x62};
    EXPECT_EQ(encode(3, &q, kKey), enc);
    EXPECT_EQ(wire::frame_encrypted(3, {wire::bytes(1, Bytes(12, 0)), wire::str(2, "5")}, kKey),
              enc);
    EXPECT_EQ(encode(3, &q, 0), Bytes{});  // no key, no frame
}

TEST(MgrFrame, CipherAgreesWithOpenSslForBodiesUpTo100Bytes) {
    uint8_t key[MGR_AES_BLOCK];
    mgr_login_key_bytes(kKey, key);
    EXPECT_EQ(Bytes(key, key + 16), wire::key_of(kKey));
    for (uint32_t n = 0; n <= 100; ++n) {
        SCOPED_TRACE(n);
        Bytes plain(n);
        for (uint32_t i = 0; i < n; ++i) {
            plain[i] = (uint8_t)(i * 7 + n);
        }
        // Padding always adds 1 to 16 bytes, so n bytes encrypt to (n / 16 + 1) * 16. For example,
        // 15 gives 16 and 16 gives 32.
        Bytes out((n / 16 + 1) * 16);
        uint32_t len = 0;
        ASSERT_EQ(mgr_aes128_encrypt(key, plain.data(), n, out.data(), (uint32_t)out.size(), &len),
                  0);
        ASSERT_EQ(len, out.size());
        EXPECT_EQ(out, wire::encrypt(kKey, plain));
        if (n == 16) {
            EXPECT_EQ(out.size(), 32u);  // a whole block of padding
        }
        Bytes back(out.size());
        // Decrypt strips the padding and writes the plain length back into len, which the resize
        // below uses.
        ASSERT_EQ(
            mgr_aes128_decrypt(key, out.data(), len, back.data(), (uint32_t)back.size(), &len), 0);
        back.resize(len);
        EXPECT_EQ(back, plain);
        uint16_t sum = 0;
        // The checksum is taken over the cipher text and must equal localnet's.
        mgr_checksum(out.data(), (uint32_t)out.size(), &sum);
        EXPECT_EQ(sum, wire::checksum(out.data(), out.size()));
    }
}

// A frame whose encrypted body ends in the given last plain byte.
Bytes with_last_pad(uint8_t last) {
    // The body of message 4 is only its 1-byte id, so the 15 bytes after it all equal last. With 3
    // they form a pad of three equal bytes, so "lenient pad" gets past the cipher stage and fails
    // only at decode.
    Bytes plain = wire::encode_body(4, {});
    plain.resize(16, last);
    Bytes cipher = wire::encrypt(kKey, plain);
    cipher.resize(16);  // drop OpenSSL's padding block: the pad is ours
    return wire::frame_of_body(cipher, wire::checksum(cipher.data(), cipher.size()));
}

TEST(MgrFrame, ReceiveChecksInOrder) {
    const Bytes good =
        wire::frame_encrypted(32, {wire::bytes(1, Bytes(12, 1)), wire::u8(2, 1)}, kKey);
    auto edit = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes cut = good;
    cut.resize(good.size() - 1);
    Bytes bad_magic_and_cut = edit(4, 0xCB);
    bad_magic_and_cut.resize(20);
    Bytes odd_length = wire::frame_of_body(Bytes(15, 1), wire::checksum(Bytes(15, 1).data(), 15));
    Bytes bad_body = wire::frame_encrypted(32, {wire::u16(2, 1)}, kKey);
    struct Case {
        const char *what;
        Bytes frame;
        uint64_t key;
        int rc;
    };
    // The cases follow the receive order. First the length is checked against the 12-byte header,
    // then the length word against the bytes present; this comes before the magic, as the cut
    // frame with a bad magic shows. Next come the magic and the checksum, which covers the cipher
    // text (byte 20) and sits in the header (byte 11). Then decryption, with its key, whole blocks
    // and a last pad byte from 1 to 16, and finally the decode. A plain frame sent for this
    // non-plain message fails at the checksum.
    const Case cases[] = {
        {"11 bytes", Bytes(good.begin(), good.begin() + 11), kKey, MGR_ERR_SHORT_FRAME},
        {"body cut short", cut, kKey, MGR_ERR_TRUNCATED},
        {"cut short before the magic is looked at", bad_magic_and_cut, kKey, MGR_ERR_TRUNCATED},
        {"bad magic", edit(4, 0xCB), kKey, MGR_ERR_BAD_MAGIC},
        {"flipped cipher bit", edit(20, good[20] ^ 1), kKey, MGR_ERR_CHECKSUM},
        {"flipped checksum", edit(11, good[11] ^ 1), kKey, MGR_ERR_CHECKSUM},
        {"no key", good, 0, MGR_ERR_CIPHER},
        {"15-byte body", odd_length, kKey, MGR_ERR_CIPHER},
        {"last pad 0", with_last_pad(0), kKey, MGR_ERR_CIPHER},
        {"last pad 17", with_last_pad(17), kKey, MGR_ERR_CIPHER},
        {"plain frame", wire::frame_plain(32, {wire::u8(2, 1)}), kKey, MGR_ERR_CHECKSUM},
        {"u16 where a u8 belongs", bad_body, kKey, MGR_ERR_DECODE},
        {"good", good, kKey, 0},
        {"lenient pad", with_last_pad(3), kKey, MGR_ERR_DECODE},
    };
    const mgr_msg_desc *desc = nullptr;
    ASSERT_EQ(mgr_msg_find(MGR_MSG_CONTROL_CLIENT, &desc), 0);
    for (const Case &c : cases) {
        // m is left uninitialized before the call but is freed after every case, so each failure
        // path must leave it in a state mgr_msg_free accepts.
        mgr_control_client m;
        EXPECT_EQ(mgr_frame_decode(c.frame.data(), (uint32_t)c.frame.size(), c.key, desc, &m), c.rc)
            << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(m.command, 1);
            EXPECT_EQ(m.zeph_id.len, 12u);
        }
        mgr_msg_free(desc, &m);
    }
    // Plain messages: checksum not verified, no key needed.
    ASSERT_EQ(mgr_msg_find(MGR_MSG_GET_GATEWAY_RESP, &desc), 0);
    Bytes resp = wire::frame_plain(28, {wire::str(1, "127.0.0.1"), wire::u16(2, 30000)});
    // Byte 11 lies in the checksum, and it is corrupted here to show that a plain message decodes
    // regardless.
    resp[11] = 0x55;
    mgr_get_gateway_resp g;
    EXPECT_EQ(mgr_frame_decode(resp.data(), (uint32_t)resp.size(), 0, desc, &g), 0);
    EXPECT_EQ(g.gateway_port, 30000);
    mgr_msg_free(desc, &g);
}

TEST(MgrFrame, ReadsTheIdPlainOrDecrypted) {
    const Bytes enc = wire::frame_encrypted(300, {}, kKey);
    const Bytes plain = wire::frame_plain(2, {});
    struct Case {
        const Bytes *frame;
        uint64_t key;
        int logged_in;
        int rc;
        uint32_t id;
    };
    // A plain frame yields its id unless a key is set and logged_in is non-zero; in that case the
    // frame is taken as encrypted and refused, and id reads 0. Id 300 is a two-byte varint, read
    // after decryption without any descriptor.
    const Case cases[] = {
        {&plain, 0, 0, 0, 2},     {&plain, kKey, 0, 0, 2}, {&plain, 0, 1, 0, 2},
        {&plain, kKey, 1, -1, 0}, {&enc, kKey, 1, 0, 300},
    };
    for (const Case &c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(
            mgr_frame_read_id(c.frame->data(), (uint32_t)c.frame->size(), c.key, c.logged_in, &id),
            c.rc);
        EXPECT_EQ(id, c.id);
    }
    uint32_t id = 0;
    // With only the 12-byte header there is no body to decrypt, so the read fails.
    EXPECT_EQ(mgr_frame_read_id(enc.data(), 12, kKey, 1, &id), -1);
}

}  // namespace
