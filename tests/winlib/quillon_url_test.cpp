/*
 * Tests for the custom link scheme and for the text helpers its decoding uses. A link is the
 * scheme prefix followed by the base64 of the URL wrapped in "AA" and "ZZ" markers. Decoding
 * accepts the prefix in any case, percent-escaped base64 symbols and a trailing slash. It then
 * decodes only the percent escapes of printable characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "crypto/base64.h"
#include "fs/quillon_url.h"
#include "fs/text_replace.h"

namespace kq {
namespace {

// A link whose payload is exactly these bytes.
std::string link_of(std::string_view payload) {
    // Encodes the raw payload without adding markers, so unmarked or damaged payloads can be
    // built.
    std::string text;
    EXPECT_TRUE(base64_encode(payload, text));
    return "quillon://" + text;
}

TEST(QuillonUrl, EncodeIsSchemeAndBase64OfMarkedUrl) {
    EXPECT_EQ(
        quillon_url_encode("http://a/b"), "quillon://" + [] {
            std::string t;
            base64_encode("AAhttp://a/bZZ", t);
            return t;
        }());
    // The last error is cleared first to show that the empty URL itself sets error_bad_argument.
    SetLastError(0);
    EXPECT_EQ(quillon_url_encode(""), "");
    EXPECT_EQ(GetLastError(), error_bad_argument);
}

TEST(QuillonUrl, RoundTripsThroughEscapedBase64Symbols) {
    // Payloads chosen so their base64 holds "+", "/" and "=".
    const std::string urls[] = {"http://a/>>>?", "http://h/\xff\xfe\xfd", "http://a/~~~", "ftp://q",
                                "http://example.com/file.zip"};
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        std::string link = quillon_url_encode(url);
        ASSERT_FALSE(link.empty());
        EXPECT_EQ(quillon_url_decode(link), url);
        // substr(10) drops the ten-character prefix. The escapes mix upper- and lower-case hex,
        // and a trailing "/" is added; decode must undo all of these.
        std::string escaped = replace_all(link.substr(10), "+", "%2b", false);
        escaped = replace_all(escaped, "=", "%3D", false);
        escaped = replace_all(escaped, "/", "%2F", false);
        EXPECT_EQ(quillon_url_decode("QUILLON://" + escaped + "/"), url);
    }
    std::string symbols = quillon_url_encode("http://a/>>>?");
    EXPECT_NE(symbols.find('+'), std::string::npos);
    EXPECT_NE(symbols.find('/', 10), std::string::npos);
    EXPECT_NE(symbols.find('='), std::string::npos);
}

TEST(QuillonUrl, DecodeTable) {
    struct row {
        std::string link, url;
    };
    const row rows[] = {
        {link_of("AAhttp://a/%41%0A%7F%2ZZ"), "http://a/A%0A%7F%2"},
        {link_of("AAhttp://a/%7e%20ZZ"), "http://a/~ "},
        {link_of("AAhttp://a/%41ZZ!"), "http://a/A"},  // "ZZ" and one more byte
        {link_of("AAhttp://a/%41"), "http://a/%41"},   // no end mark: kept as it is
        {link_of("AAhttp://a/%41Z"), "http://a/%41Z"},
        {link_of("AAZZ"), ""},
        {link_of("AAZ"), "Z"},
        {link_of("AA"), ""},
        {link_of("BAhttp://a/ZZ"), ""},  // not starting with "AA"
        {link_of("A"), ""},
        {"quillon://", ""},
        {"quillon:///", ""},
        {"http://QUFhWlo=", ""},
        {"quillon://!!!", ""},
        {"quillon://QUFhWlo", "a"},  // unpadded final group
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.link);
        EXPECT_EQ(quillon_url_decode(r.link), r.url);
    }
    // The prefix matches in any case and must be followed by at least one character.
    EXPECT_TRUE(is_quillon_url("QuIlLoN://x"));
    EXPECT_FALSE(is_quillon_url("quillon://"));
    EXPECT_FALSE(is_quillon_url("quillon:/x"));
}

// Matches are replaced left to right without overlap, so "aaa" gives "ba". An empty pattern, or
// one longer than the text, changes nothing.
TEST(TextReplace, ReplaceAllTable) {
    struct row {
        std::string text, pattern, replacement;
        bool ignore_case;
        std::string out;
    };
    const row rows[] = {
        {"a%2bb%2Bc", "%2B", "+", true, "a+b+c"},
        {"a%2bb%2Bc", "%2B", "+", false, "a%2bb+c"},
        {"aaaa", "aa", "b", false, "bb"},
        {"aaa", "aa", "b", false, "ba"},
        {"abc", "", "x", false, "abc"},
        {"ab", "abc", "x", false, "ab"},
        {"\xc4\xe4", "\xe4", "x", true, "\xc4x"},  // only ASCII letters fold
        {"xAx", "a", "", true, "xx"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text + " / " + r.pattern);
        EXPECT_EQ(replace_all(r.text, r.pattern, r.replacement, r.ignore_case), r.out);
    }
}

TEST(TextReplace, PercentDecodePrintableOnly) {
    EXPECT_EQ(percent_decode_printable("%41%61%20%7E%7e"), "Aa ~~");
    EXPECT_EQ(percent_decode_printable("%1F%0a%7F%80%FF"), "%1F%0a%7F%80%FF");
    // In "%%414" the first '%' has no hex digits after it and stays, and "%41" becomes 'A'. "%g1"
    // and the trailing "%4" are kept as they are.
    EXPECT_EQ(percent_decode_printable("%%414%g1%4"), "%A4%g1%4");
    EXPECT_EQ(percent_decode_printable("%"), "%");
}

}  // namespace
}  // namespace kq
