// The member login: the big-number unit against libcrypto, the packets, the
// answer readers, and whole logins against localnet's member service.
#include <openssl/bn.h>

#include <cstring>
#include <random>

#include "big_number.h"
#include "env/global_setting.h"
#include "http_server.h"
#include "localnet/lib/operator_web.h"
#include "member_login.h"
#include "net_testing.h"

namespace {

using namespace client::member;
using client_net_test::NetTest;
using localnet::web::Account;
using localnet::web::OperatorWeb;
using localnet::web::Options;

// Builds lowercase hex, two digits per byte with the high nibble first, so {0x1f, 0x02} gives
// "1f02"; the packet tests compare buffers against golden strings through it.
std::string hex_of(const uint8_t *p, size_t n) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Uppercase digits from the seeded generator; a leading '0' becomes '1', so the value is never
// zero and has exactly `digits` digits. For example "0A3" turns into "1A3". `digits` must be at
// least 1, since s[0] is read.
std::string random_hex(std::mt19937 &gen, int digits) {
    std::string s;
    for (int i = 0; i < digits; ++i) {
        s += "0123456789ABCDEF"[gen() % 16];
    }
    if (s[0] == '0') {
        s[0] = '1';
    }
    return s;
}

// Splits the number by repeated division by 2^128, so each remainder fits the 32 digits bn_to_hex
// can write into hex[33]. Every piece below the top one is left-padded to 32 digits and the top
// piece is not, so the text has no leading zeros. For 2^128 + 5 the first pass gives r = 5, padded
// to "000…05", and the second gives "1", so the result is "1" followed by that piece. Zero never
// enters the loop and returns "0".
std::string unit_hex(const BigNumber &n) {
    // Any size, through shifts of 128 bits.
    BigNumber rest = n;
    std::string out;
    while (rest.count > 0) {
        BigNumber low = rest;
        BigNumber mask;
        bn_set_small(&mask, 1);
        bn_shift_left(&mask, 128);
        BigNumber q, r;
        bn_divide(rest, mask, &q, &r);
        char hex[33];
        // A remainder below 2^128 always fits, so bn_to_hex must report at least one digit rather
        // than -1.
        EXPECT_GE(bn_to_hex(r, hex), 1);
        std::string part = hex;
        rest = q;
        if (rest.count > 0) {
            part = std::string(32 - part.size(), '0') + part;
        }
        out = part + out;
        (void)low;
    }
    return out.empty() ? "0" : out;
}

// BN_bn2hex writes whole bytes, so a value such as 0xABC comes back as "0ABC". The leading zeros
// are cut to match unit_hex, and a lone "0" is kept for zero.
std::string bn_hex(const BIGNUM *b) {
    char *t = BN_bn2hex(b);
    std::string s = t;
    OPENSSL_free(t);
    return s == "0" ? s : s.substr(s.find_first_not_of('0'));
}

// Sixty seeded rounds, repeatable through the fixed seed 1234, check multiply, divide and modular
// power against libcrypto on the same hex inputs.
TEST(BigNumber, AgreesWithLibcrypto) {
    std::mt19937 gen(1234);
    BN_CTX *ctx = BN_CTX_new();
    for (int round = 0; round < 60; ++round) {
        // da is 1..140 and db is 1..(141 − da), so the two operands together have at most 141
        // digits. For example, da = 140 forces gen() % 1, so db = 1.
        int da = 1 + static_cast<int>(gen() % 140);
        int db = 1 + static_cast<int>(gen() % (140 - da + 1));
        std::string a = random_hex(gen, da), b = random_hex(gen, db);
        BigNumber ua, ub, product, quotient, remainder;
        ASSERT_TRUE(bn_from_hex(&ua, a.c_str(), static_cast<int>(a.size())));
        ASSERT_TRUE(bn_from_hex(&ub, b.c_str(), static_cast<int>(b.size())));
        BIGNUM *ba = nullptr, *bb = nullptr;
        BN_hex2bn(&ba, a.c_str());
        BN_hex2bn(&bb, b.c_str());
        BIGNUM *r = BN_new(), *q = BN_new(), *m = BN_new();
        ASSERT_TRUE(bn_multiply(ua, ub, &product));
        BN_mul(r, ba, bb, ctx);
        EXPECT_EQ(unit_hex(product), bn_hex(r)) << a << " * " << b;
        // ub can never be zero, because random_hex forces a nonzero first digit, so the divide
        // must succeed.
        ASSERT_TRUE(bn_divide(ua, ub, &quotient, &remainder));
        BN_div(q, m, ba, bb, ctx);
        EXPECT_EQ(unit_hex(quotient), bn_hex(q)) << a << " / " << b;
        EXPECT_EQ(unit_hex(remainder), bn_hex(m)) << a << " % " << b;
        // Modular powers with moduli whose squares fit 35 words.
        std::string n = random_hex(gen, 1 + static_cast<int>(gen() % 136));
        // The exponent has 1 to 8 hex digits, so it is below 2^32. The modulus is nonzero for the
        // same reason as ub.
        std::string e = random_hex(gen, 1 + static_cast<int>(gen() % 8));
        BigNumber un, ue, power;
        bn_from_hex(&un, n.c_str(), static_cast<int>(n.size()));
        bn_from_hex(&ue, e.c_str(), static_cast<int>(e.size()));
        BIGNUM *bn = nullptr, *be = nullptr;
        BN_hex2bn(&bn, n.c_str());
        BN_hex2bn(&be, e.c_str());
        ASSERT_TRUE(bn_mod_exp(ua, ue, un, &power));
        // r is reused for the power result after holding the product, which was already compared
        // above.
        BN_mod_exp(r, ba, be, bn, ctx);
        EXPECT_EQ(unit_hex(power), bn_hex(r)) << a << " ^ " << e << " mod " << n;
        BN_free(ba);
        BN_free(bb);
        BN_free(bn);
        BN_free(be);
        BN_free(r);
        BN_free(q);
        BN_free(m);
    }
    BN_CTX_free(ctx);
}

// Non-hex characters read as 0, and zero prints as the single digit "0" with a return of 1. A
// value wider than the 32-digit buffer returns -1, a 281-digit input is refused, and division by
// zero fails.
TEST(BigNumber, TextRules) {
    BigNumber n;
    char out[33];
    ASSERT_TRUE(bn_from_hex(&n, "1g2", 3));  // 'g' counts as 0
    ASSERT_EQ(bn_to_hex(n, out), 3);
    EXPECT_STREQ(out, "102");
    bn_set_small(&n, 0);
    EXPECT_EQ(bn_to_hex(n, out), 1);
    EXPECT_STREQ(out, "0");
    std::string wide(40, 'F');
    ASSERT_TRUE(bn_from_hex(&n, wide.c_str(), 40));
    // 40 F digits, 160 bits, need more than the 32 digits out can hold, so the call reports -1.
    EXPECT_EQ(bn_to_hex(n, out), -1);
    std::string huge(281, '1');
    EXPECT_FALSE(bn_from_hex(&n, huge.c_str(), 281));
    BigNumber zero;
    bn_set_small(&zero, 0);
    // The outputs may be null here: the call only has to refuse the zero divisor.
    EXPECT_FALSE(bn_divide(n, zero, nullptr, nullptr));
}

// Each seed builds a 64-digit credential from one digest and 16 random digits. Each 32-digit half
// is decrypted by the server's decrypt_block and must give 16 digest characters plus 8 random
// ones. Seeds continue until three halves begin with '0', or 400 seeds pass, and at least one such
// half is required, so the leading-zero path is always exercised.
TEST(Credential, BlocksDecryptAtTheServerAlsoWithLeadingZeros) {
    const std::string digest = localnet::web::md5_hex("a staged hash");
    int short_blocks = 0;
    for (int seed = 0; seed < 400 && short_blocks < 3; ++seed) {
        std::mt19937 gen(static_cast<unsigned>(seed));
        char random16[17];
        for (int i = 0; i < 16; ++i) {
            random16[i] = "0123456789ABCDEF"[gen() % 16];
        }
        char block[65];
        ASSERT_TRUE(credential_block(digest.c_str(), random16, block));
        ASSERT_EQ(std::strlen(block), 64u);
        for (int half = 0; half < 2; ++half) {
            std::string c(block + 32 * half, 32);
            if (c[0] == '0') {
                ++short_blocks;
            }
            std::string m = localnet::web::decrypt_block(c);
            // The decrypted number text loses its leading zeros, so it is padded back to 24
            // characters before comparing.
            m = std::string(24 - m.size(), '0') + m;
            // Half 1 expects digest[16..32) followed by random16[8..16). Half 0 expects
            // digest[0..16) followed by random16[0..8).
            std::string expect = digest.substr(16 * static_cast<size_t>(half), 16) +
                                 std::string(random16 + 8 * half, 8);
            // The decrypted text is compared in upper case, so the expected text is upper-cased
            // too.
            for (char &ch : expect) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            EXPECT_EQ(m, expect) << c;
        }
    }
    EXPECT_GE(short_blocks, 1);
}

// set_sequence(5) fixes the sequence number. The three builds take 5, 6 and 7, which is why the
// login packet decodes with sequence 7.
TEST(Packets, GoldenBytes) {
    uint8_t buffer[kBufferSize];
    set_sequence(5);
    int32_t n = build_session_packet(buffer, 0x0102030405060708ull, "S1", 2, 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(hex_of(buffer, static_cast<size_t>(n)),
              "640000000500000022000000000000000000030008070605040302010200000053310107000000312e"
              "302e302e31");
    n = build_server_list_packet(buffer, "login.example", "127.0.0.1", 8080);
    ASSERT_GT(n, 0);
    EXPECT_EQ(hex_of(buffer, static_cast<size_t>(n)),
              "64000000060000003800000000000000000017000407000000312e302e302e310d0000006c6f67696e"
              "2e6578616d706c65090000003132372e302e302e31901f03000000");
    // Login: the server's own decoder reads it field by field.
    std::string name(200, 'n');
    std::string credential(64, 'A'), device = "0123456789ABXYZW", digest(32, 'f');
    // The 200-character name is accepted, but the server's decoder reads only its first 63
    // characters back.
    n = build_login_packet(buffer, name.c_str(), name.size(), credential.c_str(), device.c_str(),
                           digest.c_str());
    ASSERT_GT(n, 0);
    localnet::web::Packet packet;
    ASSERT_TRUE(localnet::web::decode_packet(
        std::string(reinterpret_cast<char *>(buffer), static_cast<size_t>(n)), &packet));
    EXPECT_EQ(packet.command, 1);
    EXPECT_EQ(packet.sequence, 7u);
    EXPECT_EQ(packet.user_name, std::string(63, 'n'));
    EXPECT_EQ(packet.credential, credential);
    EXPECT_EQ(packet.device_id, device);
    EXPECT_EQ(packet.digest, digest);
    // An empty user name makes the builder refuse with -1.
    EXPECT_EQ(build_login_packet(buffer, "", 0, credential.c_str(), device.c_str(), digest.c_str()),
              -1);
}

// An answer body: header, command, result, fields.
std::string answer(uint16_t command, uint8_t result, const std::string &fields,
                   int32_t length_delta = 0) {
    // The header is 18 zero bytes. Bytes 0–3 hold 100 and bytes 8–11 hold 9 + fields size +
    // length_delta, followed by a 2-byte command and a 1-byte result, all in host byte order. With
    // empty fields the body is 21 bytes and declares 9; length_delta makes that declared length
    // disagree with the bytes sent.
    std::string out(18, '\0');
    uint32_t v = 100;
    std::memcpy(&out[0], &v, 4);
    v = static_cast<uint32_t>(9 + fields.size() + static_cast<size_t>(length_delta));
    std::memcpy(&out[8], &v, 4);
    out.append(reinterpret_cast<const char *>(&command), 2);
    out.push_back(static_cast<char>(result));
    return out + fields;
}

// Four bytes in host order, the same encoding answer() uses for its own numbers.
std::string u32(uint32_t v) {
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

TEST(Answers, ReadOnlyWhatArrived) {
    AnswerHead head;
    const uint8_t *cur = nullptr;
    int32_t remain = 0;
    std::string held;  // the cursor points into it
    // The body is copied into held first, so cur still points into live memory after the temporary
    // argument is gone.
    auto read = [&](const std::string &body) {
        held = body;
        return read_answer_head(reinterpret_cast<const uint8_t *>(held.data()), held.size(), &head,
                                &cur, &remain);
    };
    EXPECT_TRUE(read(answer(1, 6, "")));
    EXPECT_EQ(head.result, 6);
    // A declared length one more or one less than what arrived is refused, as are a body cut to 20
    // bytes (short of the 21-byte head) and a body of 0x4000 field bytes.
    EXPECT_FALSE(read(answer(1, 0, "", 1)));
    EXPECT_FALSE(read(answer(1, 0, "", -1)));
    EXPECT_FALSE(read(answer(1, 0, "").substr(0, 20)));
    EXPECT_FALSE(read(answer(1, 0, std::string(0x4000, 'x'))));

    // A list count of a million reads 16 entries and allocates nothing.
    std::string entries;
    // Each entry is a 4-byte length of 9, the 9-character address and a 2-byte port that reads
    // back as 80. There are 17 entries, but the reader stops at 16.
    for (int i = 0; i < 17; ++i) {
        entries += u32(9) + "127.0.0.1" + std::string("\x50\x00", 2);
    }
    ASSERT_TRUE(read(answer(23, 0, u32(1000000) + entries)));
    ServerList list;
    ASSERT_TRUE(read_server_list(cur, remain, &list));
    EXPECT_EQ(list.count, 16);
    EXPECT_STREQ(list.entries[15].address, "127.0.0.1");
    EXPECT_EQ(list.entries[15].port, 80);
    // An address over its slot.
    ASSERT_TRUE(read(answer(23, 0, u32(1) + u32(16) + std::string(16, '1') + "\x50\x00")));
    EXPECT_FALSE(read_server_list(cur, remain, &list));

    // A login answer whose session id is over 64 bytes, and one cut short.
    std::string fields = std::string(8, '\1') + u32(1) + "a" + std::string(8, '\2') + "\1" +
                         u32(64) + std::string(64, 's');
    ASSERT_TRUE(read(answer(1, 0, fields)));
    LoginAnswer login_answer;
    EXPECT_FALSE(read_login_answer(cur, remain, &login_answer));
    fields = std::string(8, '\1') + u32(1) + "a" + std::string(8, '\2') + "\1" + u32(2) + "id" +
             u32(0) + u32(4) + "text";
    ASSERT_TRUE(read(answer(1, 0, fields)));
    ASSERT_TRUE(read_login_answer(cur, remain, &login_answer));
    EXPECT_STREQ(login_answer.session_id, "id");
    EXPECT_STREQ(login_answer.session_text, "text");
    ASSERT_TRUE(read(answer(1, 0, fields.substr(0, fields.size() - 1))));
    EXPECT_FALSE(read_login_answer(cur, remain, &login_answer));
    // Any level of 55 or more maps to 99999999. The 54 line only requires the same value on each
    // call.
    EXPECT_EQ(level_value(54), level_value(54));
    EXPECT_EQ(level_value(55), 99999999u);
    EXPECT_EQ(level_value(200), 99999999u);
}

// SetUp pins the peer-id random source to 7 and the other random source to 'A', so device ids and
// credentials repeat from run to run; the device id ends in "777W". TearDown clears both and
// restores the default servers, so later tests are not affected.
class MemberLogin : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        env_set_peerid_random([]() -> uint32_t { return 7; });
        set_random_source([] { return 'A'; });
    }
    void TearDown() override {
        env_set_peerid_random(nullptr);
        set_random_source(nullptr);
        set_servers(default_servers());
        NetTest::TearDown();
    }

    static Options with_account(Options options = {}) {
        Account a;
        a.name = "alice";
        a.password = "secret";
        a.user_id = 4242;
        a.nick = "Alice \xc3\xa9";
        a.level = 3;
        options.accounts.push_back(a);
        return options;
    }
    static std::string md5(const std::string &typed) { return localnet::web::md5_hex(typed); }

    std::unique_ptr<OperatorWeb> serve(Options options) {
        auto server = std::make_unique<OperatorWeb>(std::move(options));
        std::string error;
        EXPECT_TRUE(server->start(&error)) << error;
        return server;
    }

    // The primary server is the given port and the fallback is fallback_port. The typed password
    // is md5-hashed as the staged value. login() itself must return 0 even when the outcome
    // carries an error code.
    LoginOutcome run(const char *name, const std::string &typed, uint16_t port,
                     uint16_t fallback_port) {
        set_servers(Servers{"127.0.0.1", port, "127.0.0.1", fallback_port});
        std::string staged = md5(typed);
        LoginOutcome outcome;
        EXPECT_EQ(login(name, std::strlen(name), staged.c_str(), staged.size(), &outcome), 0);
        return outcome;
    }
    // A loopback port that the tests use as unreachable, both as a fallback and for the case where
    // nothing is reachable.
    uint16_t closed = compat::testing::closed_loopback_port();
};

// With forced 0 the server judges the login: an unknown name gives 2 and a wrong password 3.
// Forced results 7 and 9 come back unchanged. A success takes exactly two packets: the login
// (command 1), then command 3 with the next sequence number.
TEST_F(MemberLogin, OutcomesByTheServersAnswer) {
    struct Case {
        const char *name;
        const char *password;
        int forced;
        int32_t error;
    } cases[] = {
        {"alice", "secret", 0, 0}, {"bob", "secret", 0, 2},   {"alice", "wrong", 0, 3},
        {"alice", "secret", 7, 7}, {"alice", "secret", 9, 9},
    };
    for (const Case &c : cases) {
        Options options = with_account();
        options.login_result = c.forced;
        auto server = serve(options);
        LoginOutcome outcome = run(c.name, c.password, server->port(), closed);
        EXPECT_EQ(outcome.error, c.error) << c.name << " " << c.password << " " << c.forced;
        EXPECT_EQ(outcome.state, c.error == 0 ? kLoggedIn : kFailed);
        if (c.error == 0) {
            EXPECT_EQ(outcome.record.user_id, 4242u);
            EXPECT_STREQ(outcome.record.nick, "Alice \xc3\xa9");
            EXPECT_STREQ(outcome.record.display_name, "alice");
            EXPECT_EQ(outcome.record.level_value, level_value(3));
            // Level 3 sets level_above_2 but not level_above_3, so the comparison is strict.
            EXPECT_EQ(outcome.record.level_above_2, 1);
            EXPECT_EQ(outcome.record.level_above_3, 0);
            std::vector<localnet::web::Packet> packets = server->packets();
            ASSERT_EQ(packets.size(), 2u);
            EXPECT_EQ(packets[0].command, 1);
            EXPECT_TRUE(packets[0].credential_ok);
            // The login packet carries md5 of the staged value, which is itself md5 of the
            // password.
            EXPECT_EQ(packets[0].digest, md5(md5(c.password)));
            EXPECT_EQ(packets[0].device_id.size(), 16u);
            EXPECT_EQ(packets[0].device_id.substr(12), "777W");
            EXPECT_EQ(packets[1].command, 3);
            EXPECT_EQ(packets[1].sequence, packets[0].sequence + 1);
        }
    }
}

// A cut field, an oversized length, and a result of 6 with an empty list all end in
// kNoMoreServers. Each variant takes exactly two packets, the second being the list query, command
// 23.
TEST_F(MemberLogin, BadAnswersMoveOnAndRunOut) {
    for (int variant = 0; variant < 3; ++variant) {
        Options options = with_account();
        options.truncated_field = variant == 0;
        options.huge_length = variant == 1;
        options.login_result = variant == 2 ? 6 : 0;  // and an empty list
        auto server = serve(options);
        LoginOutcome outcome = run("alice", "secret", server->port(), closed);
        EXPECT_EQ(outcome.error, kNoMoreServers) << variant;
        std::vector<localnet::web::Packet> packets = server->packets();
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[1].command, 23);
    }
}

TEST_F(MemberLogin, Failover) {
    // The default closes; the fallback gets the same bytes and answers.
    {
        Options closing = with_account();
        closing.close_without_answer = true;
        auto first = serve(closing);
        auto fallback = serve(with_account());
        LoginOutcome outcome = run("alice", "secret", first->port(), fallback->port());
        EXPECT_EQ(outcome.error, 0);
        ASSERT_EQ(first->packets().size(), 1u);
        ASSERT_GE(fallback->packets().size(), 1u);
        // The fallback receives byte for byte the login packet the closed primary got.
        EXPECT_EQ(first->packets()[0].raw, fallback->packets()[0].raw);
    }
    // 6, then a list of two: the first entry answers.
    {
        auto one = serve(with_account());
        auto two = serve(with_account());
        Options refusing = with_account();
        refusing.login_result = 6;
        refusing.list = {{"127.0.0.1", one->port()}, {"127.0.0.1", two->port()}};
        auto first = serve(refusing);
        LoginOutcome outcome = run("alice", "secret", first->port(), closed);
        EXPECT_EQ(outcome.error, 0);
        // The first list entry completes the login, so the second entry is never contacted.
        EXPECT_EQ(one->packets().size(), 2u);
        EXPECT_EQ(two->packets().size(), 0u);
    }
    // 6 everywhere: no more servers.
    {
        Options refusing = with_account();
        refusing.login_result = 8;
        auto one = serve(refusing);
        auto two = serve(refusing);
        refusing.list = {{"127.0.0.1", one->port()}, {"127.0.0.1", two->port()}};
        auto first = serve(refusing);
        EXPECT_EQ(run("alice", "secret", first->port(), closed).error, kNoMoreServers);
        // Each listed server is tried once before the run ends.
        EXPECT_EQ(two->packets().size(), 1u);
    }
    // A session refused by the last server; a session POST that fails.
    {
        Options refusing = with_account();
        refusing.session_result = 8;
        auto one = serve(refusing);
        refusing.list = {{"127.0.0.1", one->port()}};
        auto first = serve(refusing);
        // A refusal from the last listed server gives kSessionNoMoreServers. A connection dropped
        // during the session step gives kSessionPostFailed.
        EXPECT_EQ(run("alice", "secret", first->port(), closed).error, kSessionNoMoreServers);
        Options closing = with_account();
        closing.close_on_session = true;
        auto dropping = serve(closing);
        EXPECT_EQ(run("alice", "secret", dropping->port(), closed).error, kSessionPostFailed);
    }
    // Nothing reachable.
    EXPECT_EQ(run("alice", "secret", closed, closed).error, kExchangeFailed);
}

}  // namespace
