/*
 * Tests the compatibility layer's text support, each under its own ScopedMachineRoot: the char16_t
 * string helpers, integer parsing and formatting, UTF-8/UTF-16 conversion, and MultiByteToWideChar
 * and WideCharToMultiByte. The code-page test changes the root's "os" codepage fact before
 * converting, so GetACP, GetOEMCP, CP_ACP and the ansi helpers all follow it; the other tests run
 * on the UTF-8 default. Besides results, the tests check the failure contract: the error code a
 * call sets, and output buffers left untouched when the result does not fit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

TEST(TextTest, WideHelpers) {
    ScopedMachineRoot root;
    EXPECT_EQ(compat::u16len(u"abc"), 3u);
    EXPECT_EQ(compat::u16len(u""), 0u);
    EXPECT_EQ(compat::u16nlen(u"abcdef", 4), 4u);
    EXPECT_LT(compat::u16cmp(u"abc", u"abd"), 0);
    EXPECT_GT(compat::u16cmp(u"abc", u"ab"), 0);
    EXPECT_EQ(compat::u16ncmp(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(compat::u16icmp(u"Program Files", u"PROGRAM files"), 0);
    // Case folding is not limited to ASCII: these lowercase Latin, Cyrillic and Greek letters
    // compare equal to their capitals.
    EXPECT_EQ(compat::u16icmp(u"\u00e4\u0436\u03c3", u"\u00c4\u0416\u03a3"), 0);
    EXPECT_NE(compat::u16icmp(u"a", u"b"), 0);
    // Only the first 6 units are compared, so the differing seventh unit is ignored.
    EXPECT_EQ(compat::u16nicmp(u"SILENTx", u"silenty", 6), 0);

    const char16_t *line = u"app.exe -url \"x\" silent";
    // "silent" starts at offset 17 (the quoted x takes offsets 13 to 15, then a space). The search
    // is case-sensitive, so "Silent" finds nothing.
    EXPECT_EQ(compat::u16str(line, u"silent"), line + 17);
    EXPECT_EQ(compat::u16str(line, u"Silent"), nullptr);
    // The first quote is at 13 and the last at 15, which tells u16chr from u16rchr.
    EXPECT_EQ(compat::u16chr(line, u'"'), line + 13);
    EXPECT_EQ(compat::u16rchr(line, u'"'), line + 15);
    EXPECT_EQ(compat::u16chr(line, u'#'), nullptr);

    WCHAR small[4];
    // Four units hold exactly "abc" and its terminator, so appending "d" needs five, fails, and
    // leaves "abc" in place.
    EXPECT_TRUE(compat::u16cpy_s(small, 4, u"abc"));
    EXPECT_FALSE(compat::u16cat_s(small, 4, u"d"));
    EXPECT_EQ(std::u16string(small), u"abc");
    // A copy that does not fit returns false and empties the destination instead of leaving a
    // truncated or older string.
    EXPECT_FALSE(compat::u16cpy_s(small, 4, u"abcd"));
    EXPECT_EQ(small[0], 0);
}

TEST(TextTest, NumberConversions) {
    ScopedMachineRoot root;
    struct Case {
        const char16_t *text;
        int base;
        int64_t value;
        size_t consumed;
    };
    // Each row holds the text, the base, the expected value and the units consumed, measured as
    // end minus text. Leading blanks and the sign count, so "  -17xyz" consumes 5. "abc" consumes
    // nothing, leaving end at the start. Base 16 accepts a 0x prefix. Out-of-range decimals
    // saturate to INT64_MAX or INT64_MIN but still consume every digit (20 and 21). 4294967297
    // shows that the 64-bit parse does not wrap at 32 bits.
    const Case table[] = {
        {u"42", 10, 42, 2},
        {u"  -17xyz", 10, -17, 5},
        {u"+8", 10, 8, 2},
        {u"abc", 10, 0, 0},
        {u"0x1F", 16, 31, 4},
        {u"ff", 16, 255, 2},
        {u"99999999999999999999", 10, INT64_MAX, 20},
        {u"-99999999999999999999", 10, INT64_MIN, 21},
        {u"4294967297", 10, 4294967297, 10},
    };
    for (const Case &c : table) {
        // Labels any failure with the row's text, so a failing row can be found.
        SCOPED_TRACE(compat::to_utf8(c.text));
        const char16_t *end = nullptr;
        EXPECT_EQ(compat::u16toi64(c.text, &end, c.base), c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
    }
    // _wtoi keeps the low 32 bits, as the programs' 32-bit reads do.
    EXPECT_EQ(compat::u16toi(u"4294967297"), 1);
    EXPECT_EQ(compat::u16toui64(u"18446744073709551615"), UINT64_MAX);
    // Base 10 is the default. Base 16 gives lowercase digits.
    EXPECT_EQ(compat::u16_from_uint(1234567890123ull), u"1234567890123");
    EXPECT_EQ(compat::u16_from_uint(255, 16), u"ff");
    // INT64_MIN is the one value whose magnitude has no positive int64 form.
    EXPECT_EQ(compat::u16_from_int(INT64_MIN), u"-9223372036854775808");
}

TEST(TextTest, Utf8AndUtf16) {
    ScopedMachineRoot root;
    // One character each of one, two, three and four UTF-8 bytes. The last lies above U+FFFF, so
    // UTF-16 needs a surrogate pair for it.
    const std::u16string text = u"A\u00e9\u4e2d\U0001F600";
    EXPECT_EQ(compat::to_utf8(text), "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(compat::to_utf16(compat::to_utf8(text)), text);
    // Ill-formed input becomes U+FFFD, never a crash or a dropped byte.
    EXPECT_EQ(compat::to_utf16("a\xFF"
                               "b"),
              u"a\uFFFDb");
    // A cut-off three-byte sequence gives one U+FFFD per byte, not one for the whole sequence.
    EXPECT_EQ(compat::to_utf16("\xE4\xB8"), u"\uFFFD\uFFFD");
    EXPECT_EQ(compat::to_utf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong '/'
    // A lone high surrogate cannot be encoded, so it becomes the three UTF-8 bytes of U+FFFD.
    EXPECT_EQ(compat::to_utf8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_FALSE(compat::is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_TRUE(compat::is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

TEST(TextTest, ConversionsThatDoNotFitWriteNothing) {
    ScopedMachineRoot root;
    const char *utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // two Chinese characters
    // The root's default ANSI code page is UTF-8, so CP_ACP converts as UTF-8 below.
    EXPECT_EQ(GetACP(), CP_UTF8);
    // With length -1 the count includes the terminator: two characters plus NUL make 3. A null
    // buffer with size 0 only asks for that count.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, utf8, -1, nullptr, 0), 3);
    WCHAR wide[8];
    // The '#' fill shows whether a failed call wrote anything at all.
    std::fill(std::begin(wide), std::end(wide), u'#');
    SetLastError(0);
    // Two units cannot hold the three needed, so the call returns 0 and writes no partial output.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(wide[0], u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 3), 3);
    EXPECT_EQ(std::u16string(wide), u"\u4e2d\u6587");

    char bytes[8];
    std::memset(bytes, '#', sizeof bytes);
    // Each character takes three UTF-8 bytes, and the terminator makes 7. The size of 6 below is
    // one short.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 7);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, bytes, 6, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(bytes[0], '#');
    // An explicit count of 2 counts no terminator, so exactly 6 bytes come back and no NUL is
    // written. That is why the check builds the string from 6 bytes.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 2, bytes, 8, nullptr, nullptr), 6);
    EXPECT_EQ(std::string(bytes, 6), utf8);

    // Options no caller uses are refused.
    struct Bad {
        UINT code_page;
        DWORD flags;
    };
    // Code page 1252 is refused, and so is flag bit 0x80 on UTF-8. Both fail with
    // ERROR_INVALID_PARAMETER.
    for (Bad b : {Bad{1252, 0}, Bad{CP_UTF8, 0x80}}) {
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(b.code_page, b.flags, utf8, -1, wide, 8), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    BOOL used = FALSE;
    // Asking for used-default reporting on CP_UTF8 is refused.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, bytes, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // MB_ERR_INVALID_CHARS turns ill-formed input into a failure with ERROR_NO_UNICODE_TRANSLATION
    // instead of a U+FFFD.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(TextTest, CodePage936RoundTrip) {
    ScopedMachineRoot root;
    // Set before any conversion, so both the ANSI and the OEM code page report 936.
    root.set_fact("os", "codepage", "936");
    EXPECT_EQ(GetACP(), 936u);
    EXPECT_EQ(GetOEMCP(), 936u);
    const std::string gbk = "\xD6\xD0\xCE\xC4 abc \xB2\xE2\xCA\xD4";  // "中文 abc 测试"
    const std::u16string expected = u"\u4e2d\u6587 abc \u6d4b\u8bd5";
    // An explicit byte length counts no terminator, so n is the 9 UTF-16 units of expected.
    int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, gbk.data(), static_cast<int>(gbk.size()),
                                nullptr, 0);
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    std::u16string wide(static_cast<size_t>(n), u'\0');
    // CP_OEMCP decodes the same bytes because both code pages are 936 here.
    ASSERT_EQ(
        MultiByteToWideChar(CP_OEMCP, 0, gbk.data(), static_cast<int>(gbk.size()), wide.data(), n),
        n);
    EXPECT_EQ(wide, expected);
    char back[32];
    int m = WideCharToMultiByte(CP_ACP, 0, wide.data(), n, back, sizeof back, nullptr, nullptr);
    EXPECT_EQ(std::string(back, static_cast<size_t>(m)), gbk);
    EXPECT_EQ(compat::utf16_to_ansi(expected), gbk);
    EXPECT_EQ(compat::ansi_to_utf16(gbk), expected);

    // A character GBK lacks becomes the default character, and is reported.
    BOOL used = FALSE;
    const std::u16string emoji = u"a\U0001F600b";
    // The surrogate pair becomes a single '?', not two, and used is set to TRUE.
    m = WideCharToMultiByte(936, 0, emoji.data(), static_cast<int>(emoji.size()), back, sizeof back,
                            nullptr, &used);
    EXPECT_EQ(std::string(back, static_cast<size_t>(m)), "a?b");
    EXPECT_TRUE(used);
    // A truncated double-byte character decodes to U+FFFD.
    EXPECT_EQ(compat::ansi_to_utf16("a\xD6"), u"a\uFFFD");
}

}  // namespace
