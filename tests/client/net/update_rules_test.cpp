// The update check's text rules: version compare, the description's lines
// and values, update.cfg's address. Plain code: runs on both platforms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "update_check.h"

namespace {

using namespace client::update;

// compare_versions gives 0 only when the candidate is newer and 7 otherwise. Equal versions, a
// shorter or longer but otherwise equal one, a letter part, and a part past 4294967295 such as
// 99999999999 all give 7.
TEST(Versions, ComparedPartByPart) {
    struct Case {
        const char *candidate;
        const char *current;
        int32_t result;
    } cases[] = {
        {"1.0.0.10", "1.0.0.9", 0},
        {"1.0.0", "1.0.0.0", 7},
        {"1.0.0.0.1", "1.0.0.0", 7},
        {"1..2", "1.0.1", 0},
        {"1.a", "1.0", 7},
        {"2", "1.9.9.9", 0},
        {"1.2.3.4", "1.2.3.4", 7},
        {"1.0.0.99999999999", "1.0.0.1", 7},
        {"1.0.0.4294967295", "1.0.0.1", 0},
        {"", "0", 7},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(compare_versions(c.candidate, c.current), c.result)
            << c.candidate << " vs " << c.current;
    }
}

TEST(Description, LinesAndValues) {
    UpdateRecord record;
    std::memset(&record, 0, sizeof record);
    ASSERT_TRUE(read_description(
        "junk\r\nnew_version: 1.0. 2.5\r\nupdate_file_url: http://h/kq-type-a/p.zip\r\n"
        "type:1\r\nforce_update: yes\r\nnew_version:1.0.2.6\n",
        &record));
    EXPECT_STREQ(record.new_version, "1.0.2.6");
    EXPECT_STREQ(record.update_file_url, "http://h/kq-type-a/p.zip");
    EXPECT_STREQ(record.type, "1");
    EXPECT_STREQ(record.force_update, "yes");

    // Fields the text lacks come back empty, so type reads "" after the first call had set it to
    // "1".
    ASSERT_TRUE(read_description("new_version: 1.0. 2.5\r\n", &record));
    EXPECT_STREQ(record.new_version, "1.0.2.5");
    EXPECT_STREQ(record.type, "");

    // A line of 5,000 bytes is read in pieces; the key in a later piece
    // still counts.
    std::string long_line = std::string(4990, 'x') + "type:2\n";
    ASSERT_TRUE(read_description(long_line, &record));
    EXPECT_STREQ(record.type, "2");

    // A quote or a bare CR inside a value rejects the whole text. It also clears new_version and
    // update_file_url, even though new_version held "9.9" before each call.
    for (const char *bad :
         {"update_file_url: http://h/\" -exe \"x\n", "type:1\"\n", "type:1\r2\n"}) {
        std::strcpy(record.new_version, "9.9");
        EXPECT_FALSE(read_description(bad, &record)) << bad;
        EXPECT_STREQ(record.new_version, "");
        EXPECT_STREQ(record.update_file_url, "");
    }
    // Length 9 keeps the embedded NUL inside the string, and that text fails as well.
    ASSERT_FALSE(read_description(std::string("type:1\0x\n", 9), &record));

    // Of the two url lines the last one wins, whatever ends its line.
    read_config_url("url: http://a/1\nother\r\nurl:http://b/2\r\n", &record);
    EXPECT_STREQ(record.description_url, "http://b/2");
}

}  // namespace
