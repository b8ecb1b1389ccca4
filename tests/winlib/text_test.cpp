/*
 * These tests cover the shared text helpers. UTF-8 and UTF-16 are converted both ways, with U+FFFD
 * standing in for bad input. to_upper changes ASCII letters only. compare_version parses two
 * four-part versions and orders them, reporting parse failures through its return value and the
 * last error. The Lua helpers move text between a Lua stack and UTF-16 strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "util/lua_text.h"
#include "util/utf.h"
#include "util/version_compare.h"

namespace kq {
namespace {

TEST(Utf8Codec, DecodeTable) {
    struct row {
        std::string bytes;
        std::u16string text;
    };
    // A byte that can never begin a sequence, such as C0, E0 80 or ED A0, makes every byte its own
    // bad subsequence. A valid prefix that is cut short, such as E4 B8, gives a single U+FFFD.
    const row rows[] = {
        {"", u""},
        {"abc", u"abc"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"\xc3\xa9", u"\u00e9"},
        {"\xe4\xb8\xad\xe6\x96\x87", u"\u4e2d\u6587"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        {"\xef\xbb\xbf", u"\uFEFF"},
        // Invalid: one U+FFFD per maximal bad subsequence.
        {"\x80", u"\uFFFD"},
        {"a\xffz", u"a\uFFFDz"},
        {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong
        {"\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},            // overlong
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xe4\xb8", u"\uFFFD"},                            // cut short at the end
        {"\xe4\xb8z", u"\uFFFDz"},                          // cut short before a letter
        {"\xf0\x9f\x98", u"\uFFFD"},
        {"\xc3\xc3\xa9", u"\uFFFD\u00e9"},
    };
    // The trace prints the failing row's bytes.
    for (const row &r : rows) {
        SCOPED_TRACE(r.bytes);
        EXPECT_EQ(utf8_to_utf16(r.bytes), r.text);
    }
}

// Each unpaired surrogate becomes EF BF BD (U+FFFD). A low unit followed by a high one is two
// unpaired units, not a pair.
TEST(Utf8Codec, EncodeTable) {
    struct row {
        std::u16string text;
        std::string bytes;
    };
    const row rows[] = {
        {u"abc", "abc"},
        {u"\u00e9\u4e2d", "\xc3\xa9\xe4\xb8\xad"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD83D)), "\xef\xbf\xbd"},  // lone high
        {std::u16string(1, char16_t(0xDE00)), "\xef\xbf\xbd"},  // lone low
        {std::u16string({char16_t(0xDE00), char16_t(0xD83D)}), "\xef\xbf\xbd\xef\xbf\xbd"},
        {std::u16string({char16_t(0xD83D), u'x'}), "\xef\xbf\xbdx"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(utf16_to_utf8(r.text), r.bytes);
    }
}

TEST(Utf8Codec, RoundTripsEveryScalarValue) {
    std::u16string all;
    // The loop steps by 1 through U+1FFFF, then by 97 to keep the string short. The surrogate
    // range is skipped because it holds no scalar values.
    for (uint32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x20000 ? 1 : 97)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        if (cp < 0x10000) {
            all.push_back(char16_t(cp));
        } else {
            // For example U+1F600: 0xF600 >> 10 is 0x3D, giving D83D; 0xF600 & 0x3FF is 0x200,
            // giving DE00, the same pair as in the encode table.
            all.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    EXPECT_EQ(utf8_to_utf16(utf16_to_utf8(all)), all);
}

// The two-argument forms replace what the target held. assign_wide copies the given count of
// units, and a null pointer leaves the target empty.
TEST(Utf8Codec, SecondEntryPointsReplaceTheTarget) {
    std::u16string wide = u"old";
    utf8_to_utf16("new", wide);
    EXPECT_EQ(wide, u"new");
    std::string narrow = "old";
    utf16_to_utf8(u"", narrow);
    EXPECT_EQ(narrow, "");
    assign_wide(wide, u"abcdef", 3);
    EXPECT_EQ(wide, u"abc");
    assign_wide(wide, nullptr, 3);
    EXPECT_EQ(wide, u"");
}

TEST(Text, ToUpperChangesAsciiOnly) {
    // The characters just outside the a-z range (` and {), @, and letters above ASCII are all left
    // unchanged.
    EXPECT_EQ(to_upper(u"ntfs az{`@\u00e9\u00ff\u0101\u4e2d"),
              u"NTFS AZ{`@\u00e9\u00ff\u0101\u4e2d");
}

TEST(CompareVersion, Table) {
    struct row {
        std::u16string a, b;
        bool ok;
        int result;
    };
    // A part must be at most 65535 and at most five digits. Dots, dashes or spaces separate parts,
    // and blanks before a part are allowed. Text after the fourth part is ignored. Fewer than four
    // parts, an empty part, a sign, or a non-digit fails.
    const row rows[] = {
        {u"1.2.3.4", u"1.2.3.10", true, -1},        {u"1-2-3-4", u"1.2.3.4", true, 0},
        {u"1.2.3", u"1.2.3.0", false, 0},           {u"2.0.0.0", u"1.65535.65535.65535", true, 1},
        {u"65535.0.0.0", u"65535.0.0.0", true, 0},  {u"65536.0.0.0", u"1.0.0.0", false, 0},
        {u"1.0.0.65535", u"1.0.0.65536", false, 0}, {u"1.0.0.000001", u"1.0.0.1", false, 0},
        {u"1.0.0.00001", u"1.0.0.1", true, 0},      {u" 1. 2.\t3. 4", u"1.2.3.4", true, 0},
        {u"1..2.3.4", u"1.2.3.4", false, 0},        {u"1.2.3.4 beta", u"1.2.3.4", true, 0},
        {u"1.2.3.4.9", u"1.2.3.4", true, 0},        {u"1 2 3 4", u"1.2.3.5", true, -1},
        {u"+1.2.3.4", u"1.2.3.4", false, 0},        {u"1.-2.3.4", u"1.2.3.4", false, 0},
        {u"1.2.3.", u"1.2.3.4", false, 0},          {u"a.b.c.d", u"1.2.3.4", false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.a.begin(), r.a.end()) + " vs " +
                     std::string(r.b.begin(), r.b.end()));
        // The result starts at 42 and is checked only on successful rows; failed rows may leave it
        // untouched.
        int8_t result = 42;
        EXPECT_EQ(compare_version(r.a, r.b, result), r.ok);
        if (r.ok) {
            EXPECT_EQ(result, r.result);
        }
    }
}

// A text with too few parts fails without touching the last error, while an empty text on either
// side sets error_bad_argument.
TEST(CompareVersion, EmptyTextIsABadArgument) {
    int8_t result = 0;
    SetLastError(0);
    EXPECT_FALSE(compare_version(u"1.2.3.4", u"1.2.3", result));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_FALSE(compare_version(u"", u"1.2.3.4", result));
    EXPECT_EQ(GetLastError(), error_bad_argument);
    SetLastError(0);
    EXPECT_FALSE(compare_version(u"1.2.3.4", u"", result));
    EXPECT_EQ(GetLastError(), error_bad_argument);
}

// The stack holds four values: wide text pushed as UTF-8, a number, nil, and four bytes that
// include an embedded zero.
TEST(LuaText, MovesTextBetweenScriptsAndWideStrings) {
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    lua_push_wstring(L, u"\u4e2d\u6587 ok");
    lua_pushnumber(L, 12);
    lua_pushnil(L);
    lua_pushlstring(L, "a\0\xc3\xa9", 4);
    EXPECT_EQ(lua_to_string_or_empty(L, 1), "\xe4\xb8\xad\xe6\x96\x87 ok");
    EXPECT_EQ(lua_to_wstring(L, 1), u"\u4e2d\u6587 ok");
    // A non-string gives empty text. lua_tolstring would turn a number into a string in place, and
    // the next check shows this helper does not.
    EXPECT_EQ(lua_to_wstring(L, 2), u"");
    EXPECT_EQ(lua_type(L, 2), LUA_TNUMBER);  // left as it was
    EXPECT_EQ(lua_to_string_or_empty(L, 3), "");
    EXPECT_EQ(lua_to_wstring(L, 4), std::u16string(u"a\0\u00e9", 3));
    // An index above the top gives empty text.
    EXPECT_EQ(lua_to_wstring(L, 9), u"");
    lua_close(L);
}

}  // namespace
}  // namespace kq
