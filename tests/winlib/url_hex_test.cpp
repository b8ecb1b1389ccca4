/*
 * These tests cover percent-encoding with a caller-chosen set of characters to keep, the matching
 * decoder, and hex coding. Each decoder returns an empty string for malformed input rather than a
 * partial result.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/hex.h"
#include "crypto/url.h"

namespace kq {
namespace {

TEST(UrlCoding, EncodeTable) {
    struct row {
        std::string text, keep, expected;
    };
    // Letters and digits are kept even with an empty keep set. Any other byte not in the set
    // becomes %XX with upper-case hex, including zero and bytes above 0x7F.
    const row rows[] = {
        {"", "-_.!~*'()", ""},
        {"a b/c", "-_.!~*'()", "a%20b%2Fc"},
        {"~*'()-_.!", "-_.!~*'()", "~*'()-_.!"},
        {"a+b=c&d", "-_.!~*'()", "a%2Bb%3Dc%26d"},
        {std::string("\x00\xff\x80", 3), "-_.!~*'()", "%00%FF%80"},
        {"\xc3\xa9", "-_.!~*'()", "%C3%A9"},
        {"a/b~", "/", "a/b%7E"},
        {"AZaz09", "", "AZaz09"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(url_encode(r.text, r.keep), r.expected);
    }
    // The one-argument form still encodes a space as %20.
    EXPECT_EQ(url_encode("x y"), "x%20y");
}

TEST(UrlCoding, DecodeTable) {
    struct row {
        std::string text, expected;
    };
    // "+" stays literal and lower-case hex is accepted. A "%" without two hex digits empties the
    // whole result, even after good text as in "ok%41%".
    const row rows[] = {
        {"%41%62", "Ab"},   {"a+b", "a+b"}, {"%2f%2F", "//"}, {"%00x", std::string("\0x", 2)},
        {"plain", "plain"}, {"abc%", ""},   {"abc%4", ""},    {"%4g", ""},
        {"%g4zz", ""},      {"ok%41%", ""}, {"", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(url_decode(r.text), r.expected);
    }
}

TEST(UrlCoding, RoundTripsAnyBytes) {
    // The fixed seed gives the same 200 strings on every run, each 0 to 39 bytes long.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        std::string s(rng() % 40, '\0');
        for (char &c : s) {
            c = static_cast<char>(rng());
        }
        ASSERT_EQ(url_decode(url_encode(s)), s);
    }
}

// Encoding gives upper-case hex and decoding accepts either case. An odd length or any non-hex
// digit gives an empty result.
TEST(HexCoding, Table) {
    EXPECT_EQ(hex_encode(std::string("\x00\x1f\xab\xff", 4)), "001FABFF");
    EXPECT_EQ(hex_encode(""), "");
    EXPECT_EQ(hex_decode("001fABff"), std::string("\x00\x1f\xab\xff", 4));
    EXPECT_EQ(hex_decode("abc"), "");
    EXPECT_EQ(hex_decode("0g"), "");
    EXPECT_EQ(hex_decode("zz00"), "");
    EXPECT_EQ(hex_decode(""), "");
}

}  // namespace
}  // namespace kq
