// Bad frames over a live connection: each is dropped and the connection
// stays; oversize and cut frames fail the connection and the node returns.
#include <openssl/evp.h>

#include "tests/node/zeph_mgr/dmgr_fixture.h"

namespace dmgr_test {
namespace {

// One AES block enciphered without padding: its last byte is the pad count
// the node will read.
ln::Bytes raw_block(uint8_t last) {
    // Sixteen bytes of 0x05 with the chosen pad count in the last byte; out is sized for a padded
    // block, but only 16 bytes come back with padding off.
    ln::Bytes plain(16, 0x05), out(32);
    plain[0] = 5;
    plain[15] = last;
    ln::Bytes key = ln::key_of(kLoginKey);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // Padding is turned off so the cipher writes exactly one block and the chosen last byte
    // reaches the node as it is; pad counts of 0 and 17 both fall outside 1 to 16.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

// Encrypts a body built by hand, so its fields can be malformed, and frames it with the checksum
// of the cipher text.
ln::Bytes encrypted_body_frame(const ln::Bytes &plain_body) {
    ln::Bytes cipher = ln::encrypt(kLoginKey, plain_body);
    return ln::frame_of_body(cipher, ln::checksum(cipher.data(), cipher.size()));
}

struct BadFrame {
    const char *name;
    std::function<ln::Bytes()> make;
    bool reaches_dispatch;
};

// Counts only message 5. It is atomic because the node dispatches on its own thread while the test
// reads the count.
std::atomic<int> g_dispatched{0};
int count_dispatch(uint32_t id, const uint8_t *, uint32_t) {
    g_dispatched += id == 5;
    return 0;
}

// reaches_dispatch marks frames that still reach the handler as message 5, so that case counts two
// dispatches; the others are dropped before dispatch and count only the good frame behind them.
const BadFrame kBadFrames[] = {
    {"bad_magic",
     [] {
         ln::Bytes f = ln::frame_encrypted(5, {}, kLoginKey);
         // Only the header byte changes here, and the frame is still dispatched.
         f[4] = 0xCB;
         return f;
     },
     true},
    {"flipped_cipher_bit",
     [] {
         ln::Bytes f = ln::frame_encrypted(5, {}, kLoginKey);
         // Flipping a bit in the last cipher block spoils the padding, so decryption drops the
         // frame.
         f.back() ^= 0x01;
         return f;
     },
     false},
    {"pad_0",
     [] {
         ln::Bytes b = raw_block(0);
         return ln::frame_of_body(b, ln::checksum(b.data(), b.size()));
     },
     false},
    {"pad_17",
     [] {
         ln::Bytes b = raw_block(17);
         return ln::frame_of_body(b, ln::checksum(b.data(), b.size()));
     },
     false},
    {"id_50", [] { return ln::frame_encrypted(50, {}, kLoginKey); }, false},
    {"unknown_tag_9_size_3",
     [] {
         ln::Field f{9, {1, 2, 3}};
         return ln::frame_encrypted(5, {f}, kLoginKey);
     },
     true},
    {"truncated_field",
     [] {
         // Id 5, then a field claiming more bytes than the three that follow; it is dispatched all
         // the same, and only the handler refuses it.
         ln::Bytes body = {5, 1, 0, 0, 0, 100, 1, 2, 3};
         return encrypted_body_frame(body);
     },
     true},
    {"plain_after_login", [] { return ln::frame_plain(5, {}); }, false},
};

class Robust : public NodeTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(Robust, DroppedAndConnectionStays) {
    g_dispatched = 0;
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    // The dispatcher is swapped only after login, so the login exchange is never counted.
    dmgr_set_server_cmd_dispatch(count_dispatch);
    ASSERT_TRUE(c->send_raw(GetParam().make()));
    // A good frame behind the bad one shows when the bad one was handled.
    ASSERT_TRUE(c->send(5, {}, true));
    const int want = GetParam().reaches_dispatch ? 2 : 1;
    EXPECT_TRUE(wait_for([&] { return g_dispatched.load() >= want; }));
    // The id is read from the body whatever the header says; the handler
    // decodes (and refuses) the rest.
    EXPECT_EQ(g_dispatched.load(), want);
    // The node answers the switch with message 36 on the same connection, and no reconnect is
    // counted, which shows the connection survived.
    on_kernel([] { dmgr_set_switch(0); });
    EXPECT_TRUE(c->expect(36, 5000ms).has_value());
    EXPECT_EQ(reconnects(), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, Robust, ::testing::ValuesIn(kBadFrames),
                         [](const auto &info) { return std::string(info.param.name); });

struct Fatal {
    const char *name;
    ln::Bytes bytes;
    bool close_after;
    int32_t code;
};

class FatalFrame : public NodeTest, public ::testing::WithParamInterface<Fatal> {};

TEST_P(FatalFrame, FailsConnectionAndReconnects) {
    auto c = started_node();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->send_raw(GetParam().bytes));
    if (GetParam().close_after) {
        c->close();
    }
    ASSERT_TRUE(wait_for([] { return reconnects() == 1; }));
    int32_t n = 0, code = 0;
    // Only the code of the reconnect is checked here.
    dmgr_get_reconnect_times(&n, &code, nullptr);
    if (GetParam().code != 0) {
        EXPECT_EQ(code, GetParam().code);
    }
    // Moves the clock so the node can reconnect; after logging in again the reconnect count must
    // fall back to 0.
    advance(2000);
    auto again = login(g, login_resp(0, 1));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(wait_for([] { return reconnects() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FatalFrame,
    ::testing::Values(
        Fatal{"body_0x7FFFFFF0", {0x7F, 0xFF, 0xFF, 0xF0, 0xCA, 0, 0, 0, 0, 0, 0, 0}, false, 14342},
        Fatal{"close_mid_body", {0, 0, 0, 100, 0xCA, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmgr_test
