/*
 * Checks the string utilities with table-driven cases: decimal parsing that skips leading
 * whitespace, takes one optional sign and wraps on overflow; number-to-text with a trailing NUL;
 * dotted-quad IPv4 parsing and formatting; a shifting string hash; hex conversion bounded by both
 * input and output sizes; a 20-byte id check; and path separator normalization. Output buffers are
 * pre-filled with guard bytes ('Z', 0xEE, 0xA5) before each call, so each check can tell exactly
 * which bytes a function wrote and which it left alone.
 */
#include "common/str_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Parsing stops at the first non-digit, and a sign not followed directly by a digit yields 0, as
// "- 5" and "+-7" show; the tab, newline and space case reads only 42 because the space after it
// ends the number.
TEST(StrToNumberTest, Int32) {
    struct Case {
        const char *text;
        int32_t want;
    } cases[] = {
        {"  -12ab", -12},
        {"-x", 0},
        {"- 5", 0},
        {"+7", 7},
        {"+-7", 0},
        {"\t\n 42 7", 42},
        {"", 0},
        {"abc", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MIN},  // 32-bit wrap
        {"4294967295", -1},
        {"99999999999", 1215752191},  // 99999999999 mod 2^32
        {"-99999999999", -1215752191},
        {"-2147483648", INT32_MIN},
        {"123456789012345678901234567890", 1312754386},  // wraps many times, no UB
    };
    for (const auto &c : cases) {
        EXPECT_EQ(str_to_int32(c.text), c.want) << '"' << c.text << '"';
    }
    // A null pointer reads as 0, the same as an empty string.
    EXPECT_EQ(str_to_int32(nullptr), 0);
}

// Each text goes through both the unsigned and the signed 64-bit parser; the unsigned one gives 0
// for any leading minus, as "-1x" shows, while the signed one keeps the sign.
TEST(StrToNumberTest, Int64AndUint64) {
    struct Case {
        const char *text;
        uint64_t want_u;
        int64_t want_i;
    } cases[] = {
        {" +18446744073709551615", UINT64_MAX, -1},
        {"18446744073709551616", 0, 0},  // wraps to 0
        {"-9223372036854775808", 0, INT64_MIN},
        {"-1x", 0, -1},
        {"-", 0, 0},
        {"  77 ", 77, 77},
        {"+", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(str_to_uint64(c.text), c.want_u) << '"' << c.text << '"';
        EXPECT_EQ(str_to_int64(c.text), c.want_i) << '"' << c.text << '"';
    }
}

// uint64_to_str takes the value first and returns the digit count, while uint32_to_str takes the
// buffer first; EXPECT_STREQ would run into the 'Z' prefill unless a NUL is written, and 24 bytes
// fit the 20 digits of UINT64_MAX plus that NUL.
TEST(NumberToStrTest, DecimalWithNul) {
    char buf[24];
    struct Case {
        uint64_t v;
        const char *want;
    } cases[] = {{0, "0"}, {7, "7"}, {1000, "1000"}, {UINT64_MAX, "18446744073709551615"}};
    for (const auto &c : cases) {
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(uint64_to_str(c.v, buf), static_cast<int>(strlen(c.want)));
        EXPECT_STREQ(buf, c.want);
    }
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(uint32_to_str(buf, UINT32_MAX), 10);
    EXPECT_STREQ(buf, "4294967295");
}

// Only four decimal fields of 0 to 255 are accepted, with no leading zeros, spaces, signs, hex or
// extra text, and the all-ones address is refused too; a rejection returns 1924 and leaves *addr
// untouched, which the 0xA5A5A5A5 prefill checks.
TEST(InetTest, AddrAcceptsDottedQuadsOnly) {
    struct Good {
        const char *text;
        uint8_t bytes[4];
    } good[] = {
        {"1.2.3.4", {1, 2, 3, 4}},         {"0.0.0.0", {0, 0, 0, 0}},
        {"127.0.0.1", {127, 0, 0, 1}},     {"255.255.255.254", {255, 255, 255, 254}},
        {"10.200.0.99", {10, 200, 0, 99}},
    };
    for (const auto &g : good) {
        uint32_t addr = 0;
        ASSERT_EQ(vx_inet_addr(g.text, &addr), 0) << g.text;
        EXPECT_EQ(memcmp(&addr, g.bytes, 4), 0) << g.text;  // network byte order
    }
    const char *bad[] = {"255.255.255.255", "",          "1.2.3",      "1.2.3.4.",   "1.2.3.4 ",
                         " 1.2.3.4",        "256.1.1.1", "1.2.3.1000", "01.2.3.4",   "1..2.3",
                         "a.b.c.d",         "1.2.3.4.5", "1.2.3.-4",   "0x7f.0.0.1", "1.2.3.4x"};
    for (const char *text : bad) {
        uint32_t addr = 0xA5A5A5A5u;
        EXPECT_EQ(vx_inet_addr(text, &addr), 1924) << '"' << text << '"';
        EXPECT_EQ(addr, 0xA5A5A5A5u) << text;
    }
    uint32_t addr = 0;
    EXPECT_EQ(vx_inet_addr(nullptr, &addr), 1924);
}

// vx_inet_ntoa copies at most n bytes: with n 15 all 15 characters fit but the NUL does not, so
// buf[15] keeps its 'Z', and with n 7 only "192.168" is copied.
TEST(InetTest, NtoaCopiesAtMostN) {
    uint32_t addr = 0;
    ASSERT_EQ(vx_inet_addr("192.168.100.200", &addr), 0);
    char buf[17];
    struct Case {
        uint32_t n;
        const char *want;  // bytes copied, then the 'Z' guard
    } cases[] = {{16, "192.168.100.200"}, {15, "192.168.100.200"}, {7, "192.168"}, {0, ""}};
    for (const auto &c : cases) {
        memset(buf, 'Z', sizeof buf);
        ASSERT_EQ(vx_inet_ntoa(addr, buf, c.n), 0);
        size_t len = strlen(c.want);
        EXPECT_EQ(std::string(buf, len), c.want) << c.n;
        // NUL only when the text with its NUL fits in n.
        EXPECT_EQ(buf[len], c.n > len ? '\0' : 'Z') << c.n;
        // Index 16 is the last byte of buf; no case may write at n or past the 16 bytes the full
        // text with its NUL needs.
        EXPECT_EQ(buf[c.n < 16 ? c.n : 16], 'Z') << c.n;
    }
}

// Each byte is added as a signed char after the running value is shifted by a nibble, with the top
// nibble folded back as the trace below shows; a zero length or null text returns -1 and leaves
// the output as it was.
TEST(StrHashTest, KnownValues) {
    uint32_t h = 0;
    ASSERT_EQ(str_hash(3, "abc", &h), 0);
    EXPECT_EQ(h, 0x6783u);  // ((97 * 16) + 98) * 16 + 99
    // 0x80 is -128: h = 0xFFFFFF80 -> top nibble folded: 0x0FFFFF70;
    // then 0x0FFFFF70 * 16 + 0x41 = 0xFFFFF741 -> 0x0FFFF7B1.
    ASSERT_EQ(str_hash(2, "\x80\x41", &h), 0);
    EXPECT_EQ(h, 0x0FFFF7B1u);
    // Only len bytes count.
    uint32_t h2 = 0;
    ASSERT_EQ(str_hash(2, "\x80\x41zzz", &h2), 0);
    EXPECT_EQ(h2, h);
    h = 5;
    EXPECT_EQ(str_hash(0, "abc", &h), -1);
    EXPECT_EQ(str_hash(3, nullptr, &h), -1);
    EXPECT_EQ(h, 5u);
}

// Exact-size heap copies so that AddressSanitizer sees any access past them.
std::unique_ptr<char[]> exact(const char *text, size_t len) {
    // An empty text still gets a one-byte block so get() points at a real allocation; no NUL is
    // copied, so only len bytes are readable.
    std::unique_ptr<char[]> p(new char[len == 0 ? 1 : len]);
    memcpy(p.get(), text, len);
    return p;
}

// Only whole digit pairs are converted: a trailing odd digit is dropped ("ABC" gives one byte),
// output stops at out_size bytes, and a non-hex character counts as 0, so "zz0g" gives two zero
// bytes.
TEST(HexTest, HexToBytesStaysInsideBothSizes) {
    struct Case {
        const char *text;
        uint32_t out_size;
        std::string want;  // bytes written; the rest stays 0xEE
    } cases[] = {
        {"", 4, ""},
        {"A", 4, ""},
        {"ABC", 4, "\xAB"},
        {"a1B2c3", 4, "\xA1\xB2\xC3"},
        {"a1B2c3", 2, "\xA1\xB2"},
        {"a1B2c3", 0, ""},
        {"zz0g", 4, std::string("\x00\x00", 2)},
        {"fFf", 4, "\xFF"},
    };
    for (const auto &c : cases) {
        size_t len = strlen(c.text);
        auto text = exact(c.text, len);
        // The one byte past out_size is a guard that must keep its 0xEE.
        std::unique_ptr<uint8_t[]> out(new uint8_t[c.out_size + 1]);
        memset(out.get(), 0xEE, c.out_size + 1);
        ASSERT_EQ(hex_to_bytes(static_cast<uint32_t>(len), text.get(), out.get(), c.out_size), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.get()), c.want.size()), c.want)
            << c.text;
        for (size_t i = c.want.size(); i <= c.out_size; i++) {
            EXPECT_EQ(out[i], 0xEE) << c.text << " byte " << i;
        }
    }
}

// Upper-case pairs are written and never a half pair: out_size 5 fits two pairs, so "AB01" is
// written and byte 4 keeps its 'Z'; no NUL follows, since the guard at out_size must also stay 'Z'
// in the 3/6 case.
TEST(HexTest, BytesToHexWritesWholePairsOnly) {
    const uint8_t bytes[3] = {0xAB, 0x01, 0xFF};
    struct Case {
        uint32_t n;
        uint32_t out_size;
        std::string want;
    } cases[] = {
        {3, 6, "AB01FF"}, {3, 5, "AB01"}, {3, 1, ""}, {3, 0, ""}, {1, 10, "AB"}, {0, 4, ""},
    };
    for (const auto &c : cases) {
        // One guard byte after out_size.
        std::unique_ptr<char[]> out(new char[c.out_size + 1]);
        memset(out.get(), 'Z', c.out_size + 1);
        ASSERT_EQ(bytes_to_hex(out.get(), bytes, c.n, c.out_size), 0);
        EXPECT_EQ(std::string(out.get(), c.want.size()), c.want) << c.n << "/" << c.out_size;
        for (size_t i = c.want.size(); i <= c.out_size; i++) {
            EXPECT_EQ(out[i], 'Z') << c.n << "/" << c.out_size << " at " << i;
        }
    }
}

// Both cases of every hex digit map to 0..15, and any other character, including those just
// outside the digit and letter ranges, maps to 0.
TEST(HexTest, CharValue) {
    const std::string digits = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(hex_char_value(digits[i]), i);
        EXPECT_EQ(hex_char_value(static_cast<char>(toupper(digits[i]))), i);
    }
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xFF'}) {
        EXPECT_EQ(hex_char_value(c), 0) << int(c);
    }
}

// A 20-byte id is valid once any byte is non-zero; all zeros and null are both invalid.
TEST(CidTest, ValidWhenAnyByteIsSet) {
    uint8_t cid[20] = {};
    EXPECT_FALSE(is_cid_valid(cid));
    EXPECT_FALSE(is_cid_valid(nullptr));
    cid[19] = 1;
    EXPECT_TRUE(is_cid_valid(cid));
}

// Every run of '/' or '\\' becomes one backslash, len gets the result length and the rest of the
// PATH_NORMALIZE_SIZE buffer is zero-filled; 1023 characters is the longest input accepted.
TEST(PathNormalizeTest, CollapsesSeparatorRuns) {
    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {"a//b\\/c", "a\\b\\c"},
        {"/x/", "\\x\\"},
        {"\\\\server\\\\share", "\\server\\share"},
        {"plain", "plain"},
        {"///", "\\"},
        {std::string(1023, 'p'), std::string(1023, 'p')},
        {std::string(1023, '/'), "\\"},
    };
    for (const auto &c : cases) {
        char out[PATH_NORMALIZE_SIZE];
        memset(out, 'Z', sizeof out);
        uint32_t len = 0;
        ASSERT_EQ(path_normalize(out, c.path.c_str(), &len), 0) << c.path;
        EXPECT_EQ(len, c.want.size()) << c.path;
        EXPECT_EQ(std::string(out, len), c.want) << c.path;
        // The whole buffer past the text is cleared.
        for (size_t i = len; i < sizeof out; i++) {
            ASSERT_EQ(out[i], '\0') << c.path << " at " << i;
        }
    }
}

// An empty or null path, a null output, or a path of 1024 or more characters returns 1624 without
// writing len.
TEST(PathNormalizeTest, RefusesMissingEmptyOrLongPaths) {
    char out[PATH_NORMALIZE_SIZE];
    uint32_t len = 99;
    const std::string too_long(1024, 'p');
    EXPECT_EQ(path_normalize(out, "", &len), 1624);
    EXPECT_EQ(path_normalize(out, nullptr, &len), 1624);
    EXPECT_EQ(path_normalize(out, too_long.c_str(), &len), 1624);
    EXPECT_EQ(path_normalize(out, (too_long + "x").c_str(), &len), 1624);
    EXPECT_EQ(path_normalize(nullptr, "a", &len), 1624);
    EXPECT_EQ(len, 99u);
}

}  // namespace
