/*
 * Tests the settings file reader and writer end to end: the fixture writes raw bytes into a.cfg
 * inside a per-test temp folder and loads them, and the cases look values up by exact section and
 * key, change them and save, comparing the saved bytes exactly. SetUp initialises the object only
 * after the folder exists, and each test leaves the object for TearDown to close. get turns a null
 * lookup into "<missing>", so an absent key is told apart from an empty value. The cases cover
 * line parsing, length cuts, refused text, failed saves and running out of memory part way through
 * a load.
 */
#include "env/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "temp_dir.h"

namespace {

class SettingsTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        settings_init(&s);
    }
    void TearDown() override {
        // Clearing dirty first keeps settings_close from saving into a folder that is removed
        // right after; MissingFileKeepsPathForSave shows that close saves when dirty.
        s.dirty = 0;
        settings_close(&s);
        TempDirTest::TearDown();
    }
    int load(const std::string &bytes) {
        write_file(path("a.cfg"), bytes);
        return settings_load(&s, path("a.cfg").c_str());
    }
    std::string get(const char *section, const char *key) {
        const char *v = settings_get_string(&s, section, key, nullptr);
        return v == nullptr ? "<missing>" : v;
    }
    settings s;
};

// Loads one file with CRLF endings, a BOM, two top comments, an item before any header, an empty
// value, a 300-character value and two sections named net. It then saves after three changes and
// checks every byte of the result.
TEST_F(SettingsTest, FixtureSavesToExactBytes) {
    const std::string v300(300, 'v');
    ASSERT_EQ(load("\xEF\xBB\xBF# top comment\r\n"
                   "# second comment is dropped\r\n"
                   "loose = 1\r\n"
                   "\r\n"
                   "[net]\r\n"
                   "port = 80\r\n"
                   "empty =\r\n"
                   "; item comment\r\n"
                   "long = " +
                   v300 +
                   "\r\n"
                   "[ other ]   \r\n"
                   "a=1\r\n"
                   "[net]\r\n"
                   "port = 81\r\n"
                   "host=h\r\n"),
              0);
    // Loading alone does not mark the object dirty.
    EXPECT_EQ(s.dirty, 0u);
    // Duplicate sections are searched in order.
    EXPECT_EQ(get("net", "port"), "80");
    // host lives only in the second [net], so a lookup moves on to later sections of the same name
    // when the first one lacks the key.
    EXPECT_EQ(get("net", "host"), "h");
    EXPECT_EQ(get("", "loose"), "1");
    // Spaces inside the brackets stay part of the name; only the spaces after ] are trimmed.
    EXPECT_EQ(get(" other ", "a"), "1");
    // Values are cut to 255 characters: the 300 v's come back as 255.
    EXPECT_EQ(get("net", "long"), std::string(255, 'v'));
    // "empty =" loads as an empty string, not as missing.
    EXPECT_EQ(get("net", "empty"), "");
    EXPECT_EQ(settings_set_string(&s, "net", "port", "80"), 0);
    // Setting the value already held leaves dirty at 0.
    EXPECT_EQ(s.dirty, 0u);
    // New items go to the last section of the name; new sections to the end.
    ASSERT_EQ(settings_set_string(&s, "net", "new", "x"), 0);
    ASSERT_EQ(settings_set_string(&s, "fresh", "k", "v"), 0);
    ASSERT_EQ(settings_set_string(&s, "fresh", "blank", ""), 0);
    // dirty is a flag, 1 after three changes, not a count of them.
    ASSERT_EQ(s.dirty, 1u);
    ASSERT_EQ(settings_save(&s), 0);
    EXPECT_EQ(s.dirty, 0u);
    // In the saved form the BOM and first top comment stay, the second comment goes, and CRLF
    // becomes LF. Spaces around = go, items with empty values (empty, blank) are not written, and
    // every header gets a blank line before it.
    EXPECT_EQ(read_file(path("a.cfg")),
              "\xEF\xBB\xBF# top comment\n"
              "loose=1\n"
              "\n[net]\n"
              "port=80\n"
              "; item comment\n"
              "long=" +
                  std::string(255, 'v') +
                  "\n"
                  "\n[ other ]\n"
                  "a=1\n"
                  "\n[net]\n"
                  "port=81\n"
                  "host=h\n"
                  "new=x\n"
                  "\n[fresh]\n"
                  "k=v\n");
    // The save goes through a.cfg.tmp, which must not be left behind.
    EXPECT_NE(access(path("a.cfg.tmp").c_str(), F_OK), 0);
}

TEST_F(SettingsTest, LookupsAreExactAndTyped) {
    ASSERT_EQ(load("[Net]\nPort=12\nneg=-7\nword=abc\n"), 0);
    // Section and key names match case-sensitively.
    EXPECT_EQ(get("net", "Port"), "<missing>");
    EXPECT_EQ(get("Net", "port"), "<missing>");
    EXPECT_EQ(settings_get_int(&s, "Net", "Port", 5), 12);
    EXPECT_EQ(settings_get_int(&s, "Net", "neg", 5), -7);
    // A present but non-numeric value reads as 0; the default 5 applies only when the key is
    // absent.
    EXPECT_EQ(settings_get_int(&s, "Net", "word", 5), 0);
    EXPECT_EQ(settings_get_int(&s, "Net", "none", 5), 5);
    const char *def = "d";
    // The default pointer itself comes back, not a copy of it.
    EXPECT_EQ(settings_get_string(&s, "Net", "none", def), def);
}

TEST_F(SettingsTest, LineRules) {
    // Each case gives the file, the section and key to look up, and the value expected. "[a]] "
    // shows the trailing space trimmed before one ] is removed, leaving "a]"; "k=v \r\r\n" shows
    // repeated CRs and the space all trimmed.
    struct Case {
        const char *name;
        std::string file, section, key;
        const char *want;
    } cases[] = {
        {"key keeps leading space", "[s]\n  k = v \n", "s", "  k", "v"},
        {"a BOM on a later line stays in the key", "[s]\n\xEF\xBB\xBFk=v\n", "s", "\xEF\xBB\xBFk",
         "v"},
        {"the file's BOM is skipped", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
        {"name cut at 63", "[" + std::string(70, 'n') + "]\nk=v\n", std::string(63, 'n'), "k", "v"},
        {"only one final ] goes", "[a]] \nk=v\n", "a]", "k", "v"},
        {"one character line skipped", "[s]\nk\nx=1\n", "s", "x", "1"},
        {"line without = ignored", "[s]\nno equals\nk=2\n", "s", "k", "2"},
        {"first = splits", "[s]\nk=a=b\n", "s", "k", "a=b"},
        {"lone CR trims", "[s]\r\r\nk=v \r\r\n", "s", "k", "v"},
        {"items before a header", "k=v\n[s]\n", "", "k", "v"},
        {"key cut at 63", "[s]\n" + std::string(70, 'k') + "=v\n", "s", std::string(63, 'k'), "v"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh object; nothing is set in between, so the object is never
        // dirty when closed.
        settings_close(&s);
        settings_init(&s);
        ASSERT_EQ(load(c.file), 0);
        EXPECT_EQ(get(c.section.c_str(), c.key.c_str()), c.want);
    }
}

// Lines are read 399 characters at a time, which takes no '=' from the 450-character line, so that
// item is ignored. The rest of the line is dropped rather than read as a new line, and the
// 501-character comment is kept cut to 399.
TEST_F(SettingsTest, LongLineRestIsDropped) {
    // The '=' lies past the 399 characters that are read.
    std::string line(450, 'a');
    line += "=x";
    std::string comment = "#" + std::string(500, 'c');
    ASSERT_EQ(load("[s]\n" + line + "\n" + comment + "\nk=v\n"), 0);
    ASSERT_EQ(s.sections.count, 1u);
    // The list's first node is head.next; its data points at the section.
    const settings_section *sec = (const settings_section *)s.sections.head.next->data;
    ASSERT_EQ(sec->items.count, 1u);
    const settings_item *item = (const settings_item *)sec->items.head.next->data;
    EXPECT_STREQ(item->key, "k");
    // A cut comment keeps a line end, so a save cannot join it to the item.
    ASSERT_NE(item->comment, nullptr);
    // Comment lines above an item are stored on that item, and the cut text gets a '\n' added.
    EXPECT_EQ(std::string(item->comment), comment.substr(0, 399) + "\n");
}

// Each case puts a line break into a name or value, puts '=' into the key, makes a key start with
// '#', ';', '[' or a space and '#', or passes null; every one is refused.
TEST_F(SettingsTest, BadTextIsRefusedAndNothingChanges) {
    const std::string before = "[s]\nk=v\n";
    ASSERT_EQ(load(before), 0);
    struct Case {
        const char *section, *key, *value;
    } cases[] = {
        {"s", "k", "\n[x]"}, {"s", "k", "a\rb"},  {"s\n[t]", "k", "v"}, {"s", "k\n", "v"},
        {"s", "a=b", "v"},   {"s", "#k", "v"},    {"s", ";k", "v"},     {"s", "[k", "v"},
        {"s", " #k", "v"},   {nullptr, "k", "v"}, {"s", nullptr, "v"},  {"s", "k", nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(settings_set_string(&s, c.section, c.key, c.value), VX_ERR_BAD_ARGUMENT)
            << (c.key ? c.key : "(null)");
    }
    // No refused call marks the object, so the file still holds its first bytes after the save
    // below.
    EXPECT_EQ(s.dirty, 0u);
    EXPECT_EQ(get("s", "k"), "v");
    EXPECT_EQ(settings_save(&s), 0);
    EXPECT_EQ(read_file(path("a.cfg")), before);
}

// After a.cfg is overwritten with "marker", a set to the same value and a save still leave
// "marker", so a save with nothing dirty does not touch the file.
TEST_F(SettingsTest, EqualValueRewritesNothing) {
    ASSERT_EQ(load("[s]\nk=v\n"), 0);
    // Another writer's bytes survive a save that has nothing to write.
    write_file(path("a.cfg"), "marker");
    ASSERT_EQ(settings_set_string(&s, "s", "k", "v"), 0);
    ASSERT_EQ(settings_save(&s), 0);
    EXPECT_EQ(read_file(path("a.cfg")), "marker");
}

TEST_F(SettingsTest, IntegersAsText) {
    // A missing file loads as ENOENT and leaves an empty object that still takes sets.
    ASSERT_EQ(settings_load(&s, path("new.cfg").c_str()), ENOENT);
    struct Case {
        int32_t value;
        const char *text;
    } cases[] = {
        {0, "0"}, {42, "42"}, {-1, "-1"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const Case &c : cases) {
        // settings_set_int takes the value before the object; INT_MIN and INT_MAX show the full
        // 32-bit range round-tripping as decimal text.
        ASSERT_EQ(settings_set_int(c.value, &s, "n", "v"), 0);
        EXPECT_EQ(get("n", "v"), c.text);
        EXPECT_EQ(settings_get_int(&s, "n", "v", 9), c.value);
    }
}

// The failed load still records the path, and settings_close saves the dirty data there. The file
// starts with "\n" because even the first header gets a blank line before it.
TEST_F(SettingsTest, MissingFileKeepsPathForSave) {
    EXPECT_EQ(settings_load(&s, path("new.cfg").c_str()), ENOENT);
    EXPECT_EQ(s.sections.count, 0u);
    ASSERT_EQ(settings_set_string(&s, "a", "b", "c"), 0);
    ASSERT_EQ(settings_close(&s), 0);
    EXPECT_EQ(read_file(path("new.cfg")), "\n[a]\nb=c\n");
}

TEST_F(SettingsTest, SaveWithoutPathIsRefused) {
    ASSERT_EQ(settings_set_string(&s, "a", "b", "c"), 0);
    // With no path ever given, save is refused and the change stays pending.
    EXPECT_EQ(settings_save(&s), VX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(s.dirty, 1u);
}

TEST_F(SettingsTest, FailedSaveKeepsOldFileAndDirty) {
    ASSERT_EQ(load("[s]\nk=v\n"), 0);
    // A folder at a.cfg.tmp blocks the temp file, so the save fails before a.cfg is replaced.
    ASSERT_TRUE(zeph_test::make_dirs(path("a.cfg.tmp")));
    ASSERT_EQ(settings_set_string(&s, "s", "k", "w"), 0);
    EXPECT_NE(settings_save(&s), 0);
    // dirty stays 1 after the failure, which lets the retry below write the change.
    EXPECT_EQ(s.dirty, 1u);
    EXPECT_EQ(read_file(path("a.cfg")), "[s]\nk=v\n");
    // Once the way is clear the same object saves.
    ASSERT_TRUE(zeph_test::remove_tree(path("a.cfg.tmp")));
    EXPECT_EQ(settings_save(&s), 0);
    EXPECT_EQ(read_file(path("a.cfg")), "\n[s]\nk=w\n");
}

TEST_F(SettingsTest, OutOfMemoryKeepsWhatWasRead) {
    // settings_load_bytes adds to what the object already holds rather than starting over.
    ASSERT_EQ(settings_load_bytes(&s, "[s]\na=1\n", 9), 0);
    // The next allocation fails, inside the second load.
    vx_malloc_fail_next(1);
    EXPECT_EQ(settings_load_bytes(&s, "b=2\nc=3\n", 8), VX_ERR_NO_MEMORY);
    vx_malloc_fail_next(0);
    // What the first load read survives the failure, and neither b nor c can be found under s.
    EXPECT_EQ(get("s", "a"), "1");
    EXPECT_EQ(get("s", "b"), "<missing>");
    EXPECT_EQ(get("s", "c"), "<missing>");
}

}  // namespace
