/*
 * Tests base64 encoding and decoding against the RFC 4648 vectors, a table of decode cases and
 * libcrypto's EVP_EncodeBlock on random bytes. The pointer forms return 0 on success, -16 when the
 * output space is short, with the needed size left in len, and -18 for bad input; the string forms
 * return a bool and size their buffers themselves.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "crypto/base64.h"

namespace kq {
namespace {

const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// EVP_EncodeBlock writes 4 characters for each 3 bytes, rounded up, then a NUL, hence the + 1; it
// returns the length without the NUL.
std::string reference_encode(const std::string &s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<uint8_t *>(out.data()), bytes(s),
                            static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> rows[] = {
        {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, text] : rows) {
        std::string enc, dec;
        ASSERT_TRUE(base64_encode(plain, enc));
        EXPECT_EQ(enc, text);
        ASSERT_TRUE(base64_decode(text, dec));
        EXPECT_EQ(dec, plain);
    }
}

// Encoding n bytes needs 4 * ceil(n / 3) + 1 bytes including the NUL, so n = 4 needs 9. One byte
// short gives -16, sets len to the need and writes nothing, which out[0] still being '#' shows;
// with exact space len comes back as need - 1, the text without its NUL.
TEST(Base64, EncodeReportsTheExactNeed) {
    for (size_t n = 1; n <= 7; ++n) {
        std::string in(n, 'x');
        size_t need = 4 * ((n + 2) / 3) + 1;
        std::string out(need, '#');
        size_t len = need - 1;
        EXPECT_EQ(base64_encode(reinterpret_cast<uint8_t *>(out.data()), &len, bytes(in), n), -16);
        EXPECT_EQ(len, need);
        EXPECT_EQ(out[0], '#');
        len = need;
        ASSERT_EQ(base64_encode(reinterpret_cast<uint8_t *>(out.data()), &len, bytes(in), n), 0);
        EXPECT_EQ(len, need - 1);
        EXPECT_EQ(out[need - 1], '\0');
    }
    uint8_t out[8];
    size_t len = sizeof out;
    // A null input and a zero length are also refused with -16, and the string form refuses empty
    // input.
    EXPECT_EQ(base64_encode(out, &len, nullptr, 3), -16);
    EXPECT_EQ(base64_encode(out, &len, bytes("abc"), 0), -16);
    std::string text;
    EXPECT_FALSE(base64_encode("", text));
}

// Decode rules: LF or CRLF is skipped anywhere, but a lone CR or a space is rejected; '=' may only
// end the text, at most twice; missing padding is accepted; a single leftover character after
// whole groups, as in "Z" or "Zm9vY", is rejected; bytes of 0x80 and above are rejected; "=" or a
// line break alone decodes to nothing, while empty text fails.
TEST(Base64, DecodeTable) {
    struct row {
        std::string text;
        int rc;
        std::string plain;
    };
    const row rows[] = {
        {"Zm9v\r\nYmFy", 0, "foobar"},
        {"Zm9v\nYmFy\n", 0, "foobar"},
        {"\r\n\nZm9vYmFy\r\n", 0, "foobar"},
        {"Zm9v\rYmFy", -18, ""},
        {"Zm9vYmFy\r", -18, ""},
        {"Zm9v YmFy", -18, ""},
        {"Zm8=Zm8=", -18, ""},
        {"Zg===", -18, ""},
        {"Zg=a", -18, ""},
        {"Zm9\x80", -18, ""},
        {"Zm9\xc3", -18, ""},
        {"Zm8", 0, "fo"},
        {"Zg", 0, "f"},
        {"Zg=", 0, "f"},
        {"Zm9vYg", 0, "foob"},
        {"Z", -18, ""},
        {"Zm9vY", -18, ""},
        {"Zm9vY==", -18, ""},
        {"=", 0, ""},
        {"\n", 0, ""},
        {"", -18, ""},
        {"/+/+", 0, "\xff\xef\xfe"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::string out(64, '\0');
        size_t len = out.size();
        int rc = base64_decode(reinterpret_cast<uint8_t *>(out.data()), &len, bytes(r.text),
                               r.text.size());
        EXPECT_EQ(rc, r.rc);
        if (rc == 0) {
            EXPECT_EQ(out.substr(0, len), r.plain);
        }
    }
}

// The needed size counts only alphabet characters: "Zm9v\r\nYg==" has 6, so (36 + 7) / 8 = 5 bytes
// are needed but 4 are written.
TEST(Base64, DecodeReportsTheNeedOfTheSignificantCharacters) {
    struct row {
        std::string text;
        size_t need;  // (6 x alphabet characters + 7) / 8
        size_t written;
    };
    const row rows[] = {
        {"Zm9v", 3, 3}, {"Zm8=", 3, 2}, {"Zg==", 2, 1}, {"Zm9v\r\nYg==", 5, 4}, {"Zm8", 3, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        uint8_t out[16];
        size_t len = r.need - 1;
        EXPECT_EQ(base64_decode(out, &len, bytes(r.text), r.text.size()), -16);
        EXPECT_EQ(len, r.need);
        len = r.need;
        EXPECT_EQ(base64_decode(out, &len, bytes(r.text), r.text.size()), 0);
        EXPECT_EQ(len, r.written);
    }
}

// The string forms size the buffer themselves, and a failed decode leaves the earlier output "x"
// untouched.
TEST(Base64, StringFormsRetryAndCarryNoJunk) {
    std::string text, plain;
    ASSERT_TRUE(base64_encode("x", text));  // first try at 2 bytes is short
    EXPECT_EQ(text, "eA==");
    ASSERT_TRUE(base64_decode("eA==", plain));
    EXPECT_EQ(plain, "x");
    EXPECT_FALSE(base64_decode("", plain));
    EXPECT_FALSE(base64_decode("e", plain));
    EXPECT_EQ(plain, "x");
}

// Compares 300 random inputs of 1 to 100 bytes with libcrypto and decodes each back.
TEST(Base64, MatchesLibcryptoOnRandomBytes) {
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        std::string s(1 + rng() % 100, '\0');
        for (char &c : s) {
            c = static_cast<char>(rng());
        }
        std::string text, back;
        ASSERT_TRUE(base64_encode(s, text));
        ASSERT_EQ(text, reference_encode(s));
        ASSERT_TRUE(base64_decode(text, back));
        ASSERT_EQ(back, s);
    }
}

TEST(Base64, AlphabetTest) {
    int count = 0;
    // Counts every value from -1 to 299: exactly 64 pass, so -1 and values of 256 and above are
    // rejected as well.
    for (int c = -1; c < 300; ++c) {
        count += is_base64_char(c);
    }
    EXPECT_EQ(count, 64);
    EXPECT_TRUE(is_base64_char('+'));
    EXPECT_TRUE(is_base64_char('/'));
    EXPECT_FALSE(is_base64_char('='));
    EXPECT_FALSE(is_base64_char('-'));
}

}  // namespace
}  // namespace kq
