/*
 * Checks conversion between ANSI text and UTF-16 in the machine's code page, which is read from
 * the os/codepage fact of a ScopedMachineRoot. With no fact set the conversions behave as UTF-8;
 * after the fact is set to 936 the same calls use GBK. Embedded NUL bytes are kept, and an empty
 * input clears a stale output string.
 */
#include <gtest/gtest.h>

#include <string>

#include "kqwin32/testing.h"
#include "util/ansi.h"

namespace kq {
namespace {

TEST(AnsiText, DefaultCodePageIsUtf8) {
    compat::testing::ScopedMachineRoot root;
    EXPECT_EQ(ansi_to_utf16("abc \xe4\xb8\xad"), u"abc \u4e2d");
    EXPECT_EQ(ansi_to_utf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
    EXPECT_EQ(ansi_to_utf16(""), u"");
}

TEST(AnsiText, CodePage936) {
    compat::testing::ScopedMachineRoot root;
    root.set_fact("os", "codepage", "936");
    // GBK for the two characters of "Chinese text", then ASCII.
    EXPECT_EQ(ansi_to_utf16("\xd6\xd0\xce\xc4 ok"), u"\u4e2d\u6587 ok");
    std::u16string out = u"stale";
    ansi_to_utf16("", out);
    EXPECT_EQ(out, u"");
}

TEST(AnsiText, FromUtf16InBothCodePages) {
    compat::testing::ScopedMachineRoot root;
    EXPECT_EQ(utf16_to_ansi(u"abc \u4e2d"), "abc \xe4\xb8\xad");
    EXPECT_EQ(utf16_to_ansi(u""), "");
    root.set_fact("os", "codepage", "936");
    EXPECT_EQ(utf16_to_ansi(u"\u4e2d\u6587 ok"), "\xd6\xd0\xce\xc4 ok");
    EXPECT_EQ(ansi_to_utf16(utf16_to_ansi(u"C:\\\u6570\u636e\\x")), u"C:\\\u6570\u636e\\x");
}

}  // namespace
}  // namespace kq
