// Which folders a recursive deletion may start from, and the temporary-copy
// test that guards the end of the process.
#include "file_removal.h"

#include <gtest/gtest.h>

namespace {

// Unsafe cases: empty, a bare drive or drive root with either slash, a path that resolves to a
// root through . or .., drive-relative, relative and driveless rooted paths, a bare share, and a
// quote. A folder below a drive or share is allowed.
TEST(UninstallFileRemovalTest, UnsafeTreeRoots) {
    const struct {
        std::u16string path;
        bool unsafe;
    } cases[] = {
        {u"", true},
        {u"D:", true},
        {u"D:\\", true},
        {u"d:/", true},
        {u"D:\\.", true},
        {u"D:\\x\\..", true},
        {u"D:relative", true},
        {u"relative\\x", true},
        {u"\\rooted", true},
        {u"\\\\server\\share", true},
        {u"C:\\a\"b", true},
        {u"C:\\Cache", false},
        {u"C:\\Cache Dir\\A\\", false},
        {u"\\\\server\\share\\x", false},
    };
    for (const auto &c : cases) {
        // Each UTF-16 unit is narrowed to a char for the failure message, which prints the table's
        // ASCII paths as written.
        EXPECT_EQ(IsUnsafeTreeRoot(c.path), c.unsafe) << std::string(c.path.begin(), c.path.end());
    }
}

// Matching ignores case and slash style and accepts a trailing slash. A .. step out of temp, a
// sibling sharing temp's prefix, temp's parent and the empty path are not below.
TEST(UninstallFileRemovalTest, SameOrBelow) {
    const std::u16string temp = u"C:\\Users\\test\\AppData\\Local\\Temp\\KQVelmoraUninstall";
    const struct {
        std::u16string path;
        bool below;
    } cases[] = {
        {temp, true},
        {temp + u"\\2.6.0.18", true},
        {u"c:/users/TEST/appdata/local/temp/kqvelmorauninstall/1.0/", true},
        {temp + u"\\..\\Other", false},
        {temp + u"X", false},
        {u"C:\\Users\\test\\AppData\\Local\\Temp", false},
        {u"C:\\Program Files\\kqvelmora", false},
        {u"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsSameOrBelow(c.path, temp), c.below)
            << std::string(c.path.begin(), c.path.end());
    }
}

TEST(UninstallFileRemovalTest, Exclusions) {
    EXPECT_EQ(SplitExclusions(u""), std::vector<std::u16string>{});
    EXPECT_EQ(SplitExclusions(u"a|b|c"), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    // Empty pieces between or after separators are kept, while an empty string yields no pieces.
    EXPECT_EQ(SplitExclusions(u"a||"), (std::vector<std::u16string>{u"a", u"", u""}));
}

}  // namespace
