/*
 * These tests cover a fixed table of ${NAME} texts and two ways of expanding names inside a
 * string. GetStringTableText matches one whole name exactly and writes its text; it returns 0 on a
 * hit and on a miss, and a miss leaves the output empty. ExpandStringVariables rewrites only three
 * product names and leaves every other table name as written. kq::expand_variables replaces names
 * from a caller's list in a single left-to-right pass, so inserted text is never scanned again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paths/expand.h"
#include "paths/string_table.h"

namespace {

// The rows written as UTF-16 code units where the exact characters matter.
TEST(StringTable, RowsAreExact) {
    // Name and expected text, both compared as exact UTF-16 code units.
    struct row {
        std::u16string name, text;
    };
    const row rows[] = {
        {u"${STR_YES}", u"\u662F"},
        {u"${STR_NO}", u"\u5426"},
        {u"${STR_CLOSE}", u"\u5173\u95ED"},
        {u"${STR_FINISH}", u"\u5B8C\u6210"},
        {u"${STR_CANCEL}", u"\u653E\u5F03"},
        {u"${STR_TRY}", u"\u8BD5\u4E00\u8BD5"},
        {u"${STR_NAME}", u"Marvane7"},
        {u"${STR_CAPTION}", u"Marvane7"},
        {u"${STR_COMPLETEDTEXT}", u"\u5B8C\u6210"},
        {u"${STR_LICENCE_4}", u"Marvane\u7528\u6237\u4F7F\u7528\u534F\u8BAE"},
        {u"${STR_LICENCE_5}",
         u"\u60A8\u63A5\u53D7\u524D\u9762\u7684\"\u8BB8\u53EF\u534F\u8BAE\"\u4E2D\u7684\u6240"
         u"\u6709\u6761\u6B3E\u5417\uFF1F"},
        {u"${STR_ORVANTMINES}", u"VelmoraCustom"},
        {u"${STR_STARTUP_ORVANTMINES}", u"\u542F\u52A8VelmoraCustom"},
        {u"${STR_UNINSTALL_ORVANTMINES}", u"\u5378\u8F7DVelmoraCustom"},
        {u"${STR_RIGHTMENU_A_DOWNLOAD}", u"&\u4F7F\u7528&Marvane\u4E0B\u8F7D"},
        {u"${STR_RIGHTMENU_A_DOWNLOADALL}",
         u"&\u4F7F\u7528&Marvane\u4E0B\u8F7D\u5168\u90E8\u94FE\u63A5"},
        {u"${STR_RIGHTMENU_A_DOWNLOAD_OFFLINE}", u"&\u4F7F\u7528&Marvane\u79BB\u7EBF\u4E0B\u8F7D"},
    };
    // Each lookup starts from "stale" to show that a hit overwrites the output rather than
    // appending to it.
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name.begin(), r.name.end()));
        std::u16string text = u"stale";
        EXPECT_EQ(GetStringTableText(r.name, text), 0);
        EXPECT_EQ(text, r.text);
    }
    // The long message is checked by shape alone: 61 units, one blank-line break at 28 and another
    // at 49, and U+FF1F as the last unit.
    std::u16string abort;
    GetStringTableText(u"${STR_ABORT_MSG}", abort);
    EXPECT_EQ(abort.size(), 61u);
    EXPECT_EQ(abort.find(u"\r\n\r\n"), 28u);
    // The search starts at 29, just past the first break's start, so it finds the second break.
    EXPECT_EQ(abort.find(u"\r\n\r\n", 29), 49u);
    EXPECT_EQ(abort.back(), u'\uFF1F');
}

// The list holds every name in the table; each must give non-empty text.
TEST(StringTable, AllThirtyTwoNamesAndNothingElse) {
    const std::vector<std::u16string> names = {u"${STR_YES}",
                                               u"${STR_NO}",
                                               u"${STR_CLOSE}",
                                               u"${STR_FINISH}",
                                               u"${STR_CANCEL}",
                                               u"${STR_TRY}",
                                               u"${STR_NAME}",
                                               u"${STR_CAPTION}",
                                               u"${STR_COMPLETEDTEXT}",
                                               u"${STR_ABORT_MSG}",
                                               u"${STR_LICENCE_1}",
                                               u"${STR_LICENCE_2}",
                                               u"${STR_LICENCE_3}",
                                               u"${STR_LICENCE_4}",
                                               u"${STR_LICENCE_5}",
                                               u"${STR_SEC_KQDESKTOP}",
                                               u"${STR_SEC_KQQUICKLAUNCH}",
                                               u"${STR_SEC_MULTIBROWSER}",
                                               u"${STR_SEC_START}",
                                               u"${STR_ORVANTMINES}",
                                               u"${STR_STARTUP_ORVANTMINES}",
                                               u"${STR_UNINSTALL_ORVANTMINES}",
                                               u"${STR_UPDATEMSG}",
                                               u"${STR_MARVANE_SOFTWARE}",
                                               u"${STR_MARVANE_COMPANY}",
                                               u"${STR_MARVANE_SPECIAL_URL}",
                                               u"${STR_RIGHTMENU_DOWNLOAD}",
                                               u"${STR_RIGHTMENU_DOWNLOADALL}",
                                               u"${STR_RIGHTMENU_DOWNLOAD_OFFLINE}",
                                               u"${STR_RIGHTMENU_A_DOWNLOAD}",
                                               u"${STR_RIGHTMENU_A_DOWNLOADALL}",
                                               u"${STR_RIGHTMENU_A_DOWNLOAD_OFFLINE}"};
    for (const std::u16string &name : names) {
        std::u16string text;
        GetStringTableText(name, text);
        EXPECT_FALSE(text.empty());
    }
    // Wrong case, a missing brace, no "${" at all, empty input and a trailing space are all
    // misses; each still returns 0 and clears "stale" to empty.
    for (const std::u16string name :
         {u"${str_yes}", u"${STR_YES", u"STR_YES", u"", u"${STR_YES} "}) {
        std::u16string text = u"stale";
        EXPECT_EQ(GetStringTableText(name, text), 0);
        EXPECT_EQ(text, u"");
    }
}

// Only ${STR_ORVANTMINES}, ${STR_STARTUP_ORVANTMINES} and ${STR_UNINSTALL_ORVANTMINES} are
// rewritten; ${STR_YES}, ${STR_NAME} and unclosed or lower-case names stay.
TEST(StringTable, OnlyTheThreeProductTextsExpand) {
    struct row {
        std::u16string in, out;
    };
    // In "$${STR_ORVANTMINES}}" the match starts at the second "$", so the leading "$" and the
    // trailing "}" stay around the inserted text.
    const row rows[] = {
        {u"${Desktop}\\${STR_ORVANTMINES}.lnk", u"${Desktop}\\VelmoraCustom.lnk"},
        {u"${STR_STARTUP_ORVANTMINES}|${STR_UNINSTALL_ORVANTMINES}",
         u"\u542F\u52A8VelmoraCustom|\u5378\u8F7DVelmoraCustom"},
        {u"${STR_YES}${STR_NAME}", u"${STR_YES}${STR_NAME}"},
        {u"${str_orvantmines}${STR_ORVANTMINES", u"${str_orvantmines}${STR_ORVANTMINES"},
        {u"$${STR_ORVANTMINES}}", u"$VelmoraCustom}"},
    };
    for (const row &r : rows) {
        std::u16string text = r.in;
        EXPECT_EQ(ExpandStringVariables(text), 0);
        EXPECT_EQ(text, r.out);
    }
}

// A nullopt value leaves its name in place, while an empty value removes it. In "${${Temp}}" the
// outer "${" is not a listed name, so the scan moves on, replaces the inner ${Temp} and gives
// "${C:\T\}". Text inserted for ${A} keeps its own "${Temp}" because the pass never rescans it.
TEST(ExpandVariables, OnePassLeavesInsertedTextAlone) {
    const std::u16string folder = u"D:\\${Temp}x";
    const kq::text_variable variables[] = {
        {u"${A}", folder},
        {u"${Temp}", u"C:\\T\\"},
        {u"${Empty}", u""},
        {u"${Kept}", std::nullopt},
    };
    struct row {
        std::u16string in, out;
    };
    // A lone "$", an unclosed "${", and empty input all come back unchanged.
    const row rows[] = {
        {u"${A}\\y", u"D:\\${Temp}x\\y"},
        {u"${Temp}${A}${Temp}", u"C:\\T\\D:\\${Temp}xC:\\T\\"},
        {u"a${Empty}b", u"ab"},
        {u"${Kept}\\z", u"${Kept}\\z"},
        {u"${${Temp}}", u"${C:\\T\\}"},
        {u"${TEMP}${Temp", u"${TEMP}${Temp"},
        {u"$", u"$"},
        {u"${", u"${"},
        {u"", u""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(kq::expand_variables(r.in, variables), r.out);
    }
}

}  // namespace
