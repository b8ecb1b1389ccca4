// The updater's command line: the client's exact line, switches only as
// whole words outside quotes, and values too long for their fields.
#include <gtest/gtest.h>

#include "command_line.h"
#include "kqwin32/text.h"

namespace {

using kqupdate::parse_command_line;
using kqupdate::UpdateCommandLine;

constexpr char16_t kProgram[] =
    u"\"C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate\\KQUpdate.exe\" ";

// The line the client writes, as GetCommandLineW gives it to the updater.
std::u16string client_line(std::u16string_view type, std::u16string_view skp) {
    return std::u16string(kProgram) +
           u" -url \"http://127.0.0.1/up/KQVelmora_1.0.0.2.zip\" -type \"" + std::u16string(type) +
           u"\" -exe \"C:\\Program Files\\Quillon\\KQVelmora\\Program\\kqvelmora.exe\" -skp \"" +
           std::u16string(skp) +
           u"\" -path \"C:\\Program Files\\Quillon\\KQVelmora\\Program\\kqvelmora.exe\\..\\..\" "
           u"silent \"1\" ";
}

TEST(CommandLineTest, TheClientsLineFillsTheRecord) {
    struct Case {
        std::u16string type;
        int expected;
    } cases[] = {{u"0", 0}, {u"1", 1}, {u"2", 1}, {u"", 1}, {u" 0", 1}, {u"00", 1}};
    for (const Case &c : cases) {
        UpdateCommandLine r;
        ASSERT_TRUE(parse_command_line(client_line(c.type, u"C:\\Temp\\KQUpdate"), r));
        EXPECT_EQ(r.type, c.expected) << compat::to_utf8(c.type);
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.url, u"http://127.0.0.1/up/KQVelmora_1.0.0.2.zip");
        EXPECT_EQ(r.program_path, u"C:\\Program Files\\Quillon\\KQVelmora\\Program\\kqvelmora.exe");
        EXPECT_EQ(r.skin_folder, u"C:\\Temp\\KQUpdate");
        EXPECT_EQ(r.install_folder,
                  u"C:\\Program Files\\Quillon\\KQVelmora\\Program\\kqvelmora.exe\\..\\..");
        // "silent" without a dash is not the switch.
        EXPECT_EQ(r.silent, u"");
    }
    UpdateCommandLine r;
    ASSERT_TRUE(parse_command_line(client_line(u"1", u""), r));
    EXPECT_EQ(r.skin_folder, u"");
}

TEST(CommandLineTest, AbsentSwitchesAndQuotesGiveEmptyValues) {
    UpdateCommandLine r;
    ASSERT_TRUE(parse_command_line(std::u16string(kProgram) + u"-url \"http://h/p.zip\"", r));
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.url, u"http://h/p.zip");
    EXPECT_EQ(r.program_path, u"");
    ASSERT_TRUE(parse_command_line(std::u16string(kProgram) + u"-silent \"1\"", r));
    EXPECT_EQ(r.silent, u"1");
    // An unterminated quote: no value.
    ASSERT_TRUE(parse_command_line(std::u16string(kProgram) + u"-url \"http://h/p.zip", r));
    EXPECT_EQ(r.url, u"");
    ASSERT_TRUE(parse_command_line(std::u16string(kProgram) + u"-url", r));
    EXPECT_EQ(r.url, u"");
    ASSERT_TRUE(parse_command_line(u"", r));
    EXPECT_EQ(r.type, 1);
    // The first of repeated switches wins.
    ASSERT_TRUE(parse_command_line(
        std::u16string(kProgram) + u"-type \"0\" -type \"1\" -url \"a\" -url \"b\"", r));
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.url, u"a");
}

TEST(CommandLineTest, SwitchesInsideValuesOrWordsDoNotCount) {
    UpdateCommandLine r;
    // Hyphenated values hold "-type", "-path" and "-exe": only the real
    // switches count.
    std::u16string line = std::u16string(kProgram) +
                          u"-url \"http://h/kq-type-a/p.zip\" -exe \"C:\\x-path\\KQVelmora.exe\" "
                          u"-path \"C:\\y-exe\\z\"";
    ASSERT_TRUE(parse_command_line(line, r));
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.url, u"http://h/kq-type-a/p.zip");
    EXPECT_EQ(r.program_path, u"C:\\x-path\\KQVelmora.exe");
    EXPECT_EQ(r.install_folder, u"C:\\y-exe\\z");
    // A switch glued to another word, or a longer switch, is not the switch.
    ASSERT_TRUE(parse_command_line(
        std::u16string(kProgram) + u"x-type \"0\" -typed \"0\" -silentx \"1\" a-silent \"1\"", r));
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.silent, u"");
    // A quoted program path holding a switch is a value, not a switch.
    ASSERT_TRUE(parse_command_line(u"\"C:\\a -type \\KQUpdate.exe\" -url \"u\"", r));
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.url, u"u");
    // A switch right before its quote counts.
    ASSERT_TRUE(parse_command_line(std::u16string(kProgram) + u"-type\"0\"", r));
    EXPECT_EQ(r.type, 0);
}

TEST(CommandLineTest, ValuesLongerThanTheirFieldsMakeTheLineInvalid) {
    struct Case {
        std::u16string name;
        size_t field;
    } cases[] = {{u"-url", kqupdate::kUrlField},
                 {u"-exe", kqupdate::kPathField},
                 {u"-skp", kqupdate::kPathField},
                 {u"-path", kqupdate::kPathField},
                 {u"-silent", kqupdate::kSilentField}};
    for (const Case &c : cases) {
        UpdateCommandLine r;
        std::u16string fits(c.field - 1, u'a');
        EXPECT_TRUE(
            parse_command_line(std::u16string(kProgram) + c.name + u" \"" + fits + u"\"", r))
            << compat::to_utf8(c.name);
        r.url = u"kept";
        std::u16string longer(c.field, u'a');
        EXPECT_FALSE(
            parse_command_line(std::u16string(kProgram) + c.name + u" \"" + longer + u"\"", r))
            << compat::to_utf8(c.name);
        EXPECT_EQ(r.url, u"kept");  // an invalid line leaves the record alone
    }
    UpdateCommandLine r;
    EXPECT_FALSE(parse_command_line(
        std::u16string(kProgram) + u"-url \"" + std::u16string(1025, u'u') + u"\"", r));
}

}  // namespace
