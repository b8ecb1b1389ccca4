/*
 * Tests the config class of named sections holding key=value items. load reads UTF-16
 * little-endian text, with or without a byte order mark, or ANSI text; save writes a marked UTF-16
 * file with CRLF lines through a temporary file and a rename. Typed getters and setters convert
 * through the stored text. A dirty flag tracks unsaved changes; successful save, load and clear
 * reset it. Setters refuse text that would break the line format and set the last error to
 * error_bad_argument. dump gives a one-line view, "[section]key=value,key=value;".
 */
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "config/config.h"
#include "config_testing.h"
#include "util/utf.h"

namespace kq::config {
namespace {

using winlib_test::ScratchFolder;

TEST(ConfigLoad, ReadingRules) {
    struct row {
        const char *what;
        std::string bytes;
        std::u16string expected;
    };
    // The UTF-16 little-endian byte order mark; le_bytes gives the little-endian bytes of a UTF-16
    // string.
    const std::string bom = "\xff\xfe";
    // In the header row, "[]" is neither header nor item, "[=x" becomes an item with key "[" in
    // section a, and "[b]]z" opens section "b]" because the name runs to the last ']'. A repeated
    // section keeps its first place and key order, so k=4 replaces k=1 before m.
    const row rows[] = {
        {"marked UTF-16", bom + le_bytes(u"[a]\r\nk=v\r\n"), u"[a]k=v;"},
        {"UTF-16 without mark starting with [", le_bytes(u"[a]\nk=\u4e2d"), u"[a]k=\u4e2d;"},
        {"UTF-16 without mark, ASCII first; items before a section are ignored",
         le_bytes(u"x=1\n[a]\ny=2"), u"[a]y=2;"},
        {"ANSI: comment cut at the last #, blank kept", "[a]\r\nk=v # note\r\n", u"[a]k=v ;"},
        {"value cut before its last #", "[a]\nk=a#b#c\n", u"[a]k=a#b;"},
        {"key ends at the first =", "[a]\nkey=a=b\n", u"[a]key=a=b;"},
        {"nothing trimmed", "[ a ]\n k = v \n", u"[ a ] k = v ;"},
        {"CR dropped anywhere", "[a\r]\nk=v\rw\r\n", u"[a]k=vw;"},
        {"0xFF ends an ANSI line", "[a]\nk=v\xffj=w", u"[a]k=v,j=w;"},
        {"a repeated section continues", "[a]\nk=1\n[b]\nj=2\n[a]\nm=3\nk=4\n",
         u"[a]k=4,m=3;[b]j=2;"},
        {"header needs its last ] after position 1", "[a]\n[]\n[=x\n[b]]z\n", u"[a][=x;[b]];"},
        {"comments and blank lines", "; c\n[a]\n\n# c\nnoequals\nk=\n", u"[a]k=;"},
        {"one byte", "[", u""},
        {"empty", "", u""},
        {"odd UTF-16 length: the last byte is left out", bom + le_bytes(u"[a]\nk=v") + "w",
         u"[a]k=v;"},
    };
    for (const row &r : rows) {
        ScratchFolder folder;
        EXPECT_EQ(utf16_to_utf8(dump(load_bytes(folder, r.bytes))), utf16_to_utf8(r.expected))
            << r.what;
    }
}

// A failed load also discards what the object held before and leaves it clean.
TEST(ConfigLoad, MissingFileFailsAndEmpties) {
    ScratchFolder folder;
    config cfg;
    cfg.set_string(u"a", u"k", u"v");
    EXPECT_FALSE(cfg.load(folder.path("missing.cfg")));
    EXPECT_TRUE(cfg.is_empty());
    EXPECT_FALSE(cfg.is_dirty());
}

// Sections keep insertion order; each item ends in CRLF and each section ends with a blank line;
// an empty key with an empty value is written as "=".
TEST(ConfigSave, ByteExactAndLoadsBackUnchanged) {
    ScratchFolder folder;
    config cfg;
    cfg.set_string(u"net", u"host", u"a=b \U0001F600");
    cfg.set_uint32(u"net", u"port", 8080);
    cfg.set_bool(u"ui", u"tray", false);
    cfg.set_string(u"empty", u"", u"");
    ASSERT_TRUE(cfg.is_dirty());
    ASSERT_TRUE(cfg.save(folder.path("out.cfg")));
    EXPECT_FALSE(cfg.is_dirty());
    const std::string expected =
        "\xff\xfe" + le_bytes(
                         u"[net]\r\nhost=a=b \U0001F600\r\nport=8080\r\n\r\n"
                         u"[ui]\r\ntray=false\r\n\r\n[empty]\r\n=\r\n\r\n");
    EXPECT_EQ(folder.read("out.cfg"), expected);
    config again;
    ASSERT_TRUE(again.load(folder.path("out.cfg")));
    EXPECT_EQ(dump(again), dump(cfg));
    // No temporary file is left beside it.
    EXPECT_EQ(GetFileAttributesW(folder.path("out.cfg.tmp").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A folder named keep.cfg.tmp blocks the temporary file, so the save fails, the old file keeps its
// bytes and the object stays dirty.
TEST(ConfigSave, FailureKeepsTheOldFileAndTheDirtyFlag) {
    ScratchFolder folder;
    folder.write("keep.cfg", "old");
    folder.make_dirs("keep.cfg.tmp");
    config cfg;
    cfg.set_string(u"a", u"k", u"v");
    EXPECT_FALSE(cfg.save(folder.path("keep.cfg")));
    EXPECT_TRUE(cfg.is_dirty());
    EXPECT_EQ(folder.read("keep.cfg"), "old");
    // A folder that does not exist cannot take the file either.
    EXPECT_FALSE(cfg.save(folder.path("no\\such\\x.cfg")));
    EXPECT_TRUE(cfg.is_dirty());
}

// uint32 reads parse as uint64, then keep the low 32 bits: "4294967296" gives 0 and "-1" gives
// 4294967295. Leading spaces are skipped and trailing junk ignored. get_bool is true only for
// "true" in any case or a number equal to 1, so "true " is false.
TEST(ConfigValues, TypedReadsAndDefaults) {
    config cfg;
    struct row {
        std::u16string text;
        uint32_t u32;
        uint64_t u64;
        bool flag;
    };
    const row rows[] = {
        {u"0", 0, 0, false},
        {u"1", 1, 1, true},
        {u"4294967295", 4294967295u, 4294967295u, false},
        {u"4294967296", 0, 4294967296u, false},
        {u"-1", 4294967295u, UINT64_MAX, false},
        {u"99999999999999999999", 0xFFFFFFFFu, UINT64_MAX, false},  // saturates, then cut
        {u"  42xyz", 42, 42, false},
        {u"18446744073709551615", 0xFFFFFFFFu, UINT64_MAX, false},
        {u"true", 0, 0, true},
        {u"TRUE", 0, 0, true},
        {u"tRuE", 0, 0, true},
        {u"yes", 0, 0, false},
        {u"true ", 0, 0, false},
        {u"", 0, 0, false},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(cfg.set_string(u"s", u"k", r.text));
        EXPECT_EQ(cfg.get_uint32(u"s", u"k", 7), r.u32) << utf16_to_utf8(r.text);
        EXPECT_EQ(cfg.get_uint64(u"s", u"k", 7), r.u64) << utf16_to_utf8(r.text);
        EXPECT_EQ(cfg.get_bool(u"s", u"k", true), r.flag) << utf16_to_utf8(r.text);
    }
    // Missing: the defaults come back through their text form.
    EXPECT_EQ(cfg.get_uint32(u"s", u"missing", 4000000000u), 4000000000u);
    EXPECT_EQ(cfg.get_uint64(u"none", u"k", UINT64_MAX), UINT64_MAX);
    EXPECT_TRUE(cfg.get_bool(u"s", u"missing", true));
    EXPECT_EQ(cfg.get_string(u"s", u"missing", u"d"), u"d");
    // What the typed setters write.
    cfg.set_uint32(u"s", u"a", 4294967295u);
    cfg.set_uint64(u"s", u"b", UINT64_MAX);
    cfg.set_bool(u"s", u"c", true);
    EXPECT_EQ(cfg.get_string(u"s", u"a", u""), u"4294967295");
    EXPECT_EQ(cfg.get_string(u"s", u"b", u""), u"18446744073709551615");
    EXPECT_EQ(cfg.get_string(u"s", u"c", u""), u"true");
}

// Writing the same value again leaves the flag clear, a new item with an empty value sets it, and
// deletes that find nothing leave it clear.
TEST(ConfigModel, DirtyTransitions) {
    ScratchFolder folder;
    config cfg;
    EXPECT_FALSE(cfg.is_dirty());
    cfg.set_string(u"a", u"k", u"v");
    EXPECT_TRUE(cfg.is_dirty());
    ASSERT_TRUE(cfg.save(folder.path("d.cfg")));
    EXPECT_FALSE(cfg.is_dirty());
    cfg.set_string(u"a", u"k", u"v");  // the same value
    EXPECT_FALSE(cfg.is_dirty());
    cfg.set_uint32(u"a", u"k", 5);
    EXPECT_TRUE(cfg.is_dirty());
    ASSERT_TRUE(cfg.load(folder.path("d.cfg")));
    EXPECT_FALSE(cfg.is_dirty());
    cfg.set_string(u"a", u"new", u"");  // a new item, empty value
    EXPECT_TRUE(cfg.is_dirty());
    cfg.clear();
    EXPECT_FALSE(cfg.is_dirty());
    cfg.set_string(u"b", u"k", u"");
    ASSERT_TRUE(cfg.save(folder.path("d.cfg")));
    EXPECT_FALSE(cfg.del_item(u"b", u"missing"));
    EXPECT_FALSE(cfg.del_section(u"missing"));
    EXPECT_FALSE(cfg.is_dirty());
    EXPECT_TRUE(cfg.del_item(u"b", u"k"));
    EXPECT_TRUE(cfg.is_dirty());
}

// Refused: CR or LF anywhere, an empty section name, a key holding '=' or starting with '['.
// Brackets, '#' and '=' are still accepted where they do not break a line.
TEST(ConfigModel, RefusedTextsStoreNothing) {
    struct row {
        std::u16string section, key, value;
    };
    const row rows[] = {
        {u"a\nb", u"k", u"v"}, {u"a\rb", u"k", u"v"}, {u"", u"k", u"v"},    {u"a", u"k\n", u"v"},
        {u"a", u"k=j", u"v"},  {u"a", u"[k", u"v"},   {u"a", u"k", u"v\r"}, {u"a", u"k", u"x\ny=z"},
    };
    for (const row &r : rows) {
        config cfg;
        SetLastError(0);
        EXPECT_FALSE(cfg.set_string(r.section, r.key, r.value));
        EXPECT_EQ(GetLastError(), error_bad_argument);
        EXPECT_TRUE(cfg.is_empty());
        EXPECT_FALSE(cfg.is_dirty());
    }
    config cfg;
    EXPECT_TRUE(cfg.set_string(u"[a]", u"k]", u"v#w=["));
    EXPECT_TRUE(cfg.is_section_exist(u"[a]"));
}

TEST(ConfigModel, IndexesAndDeletes) {
    config cfg;
    for (const char16_t *s : {u"a", u"b", u"c"}) {
        cfg.set_string(s, u"k1", u"1");
        cfg.set_string(s, u"k2", u"2");
        cfg.set_string(s, u"k3", u"3");
    }
    std::u16string name = u"stale", key = u"stale", value = u"stale";
    SetLastError(0);
    // Index 5 is past the three sections: the call returns false, empties name and sets the last
    // error.
    EXPECT_FALSE(cfg.get_section(5, name));
    EXPECT_EQ(name, u"");
    EXPECT_EQ(GetLastError(), error_bad_argument);
    SetLastError(0);
    EXPECT_EQ(cfg.get_item_count(3), 0u);
    EXPECT_EQ(GetLastError(), error_bad_argument);
    SetLastError(0);
    // Item index 3 is past the three items of section 0, so both outputs are emptied.
    EXPECT_FALSE(cfg.get_item(0, 3, key, value));
    EXPECT_EQ(key + value, u"");
    EXPECT_EQ(GetLastError(), error_bad_argument);
    // After a delete, the names that follow are still found by name.
    EXPECT_TRUE(cfg.del_item(u"b", u"k1"));
    EXPECT_EQ(cfg.get_string(u"b", u"k3", u""), u"3");
    EXPECT_FALSE(cfg.is_item_exist(u"b", u"k1"));
    EXPECT_TRUE(cfg.del_section(u"a"));
    // Deleting section a leaves b and c in their original order, with b missing k1.
    EXPECT_EQ(dump(cfg), u"[b]k2=2,k3=3;[c]k1=1,k2=2,k3=3;");
    cfg.set_string(u"c", u"k1", u"x");
    EXPECT_EQ(cfg.get_string(u"c", u"k1", u""), u"x");
    EXPECT_EQ(cfg.get_section_count(), 2u);
    EXPECT_FALSE(cfg.is_section_exist(u"A"));  // names compare exactly
}

}  // namespace
}  // namespace kq::config
