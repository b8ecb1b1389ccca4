/*
 * Checks the shell path helpers against fixed tables. Combining, appending, trimming and naming
 * paths are string work bounded by MAX_PATH. The existence checks resolve C: to the drives/c
 * folder of a ScopedMachineRoot. Table rows run under SCOPED_TRACE, so a failure names its input.
 */
#include <gtest/gtest.h>

#include <string>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

const std::u16string kLong(250, u'a');

TEST(PathShellTest, CombineAndAppend) {
    ScopedMachineRoot root;
    struct Case {
        const char16_t *dir;
        const char16_t *file;
        const char16_t *combined;  // nullptr: fails
    };
    const std::u16string near_limit = u"C:\\" + kLong;  // 253 characters
    // 253 + 6 gives 259 characters, which with the NUL fill MAX_PATH exactly.
    const std::u16string at_limit = near_limit + u"\\12345";
    // The rows cover these cases: ".." stops at the root, a file part starting with a backslash
    // keeps only the drive of dir, a full path in file replaces dir, and a null part is skipped.
    const Case table[] = {
        {u"C:\\a", u"b.txt", u"C:\\a\\b.txt"},
        {u"C:\\a\\", u"b", u"C:\\a\\b"},
        {u"C:\\a\\b", u"..\\c", u"C:\\a\\c"},
        {u"C:\\a", u"..\\..\\..\\c", u"C:\\c"},
        {u"C:\\a", u".\\c\\.", u"C:\\a\\c"},
        {u"C:\\a", u"\\b", u"C:\\b"},
        {u"C:\\a", u"D:\\b", u"D:\\b"},
        {u"C:\\a", nullptr, u"C:\\a"},
        {nullptr, u"C:\\b\\..", u"C:\\"},
        {u"C:", u"x", u"C:\\x"},
        {u"\\\\srv\\share\\a", u"\\b", u"\\\\srv\\share\\b"},
        {near_limit.c_str(), u"123456", nullptr},  // 260 characters: one too many
        {near_limit.c_str(), u"12345", at_limit.c_str()},
    };
    for (const Case &c : table) {
        SCOPED_TRACE(compat::to_utf8(c.file != nullptr ? c.file : u"(null)"));
        WCHAR dest[MAX_PATH];
        // The sentinel in dest[0] shows that a failed combine still writes an empty string.
        dest[0] = u'#';
        LPWSTR result = PathCombineW(dest, c.dir, c.file);
        if (c.combined == nullptr) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(dest[0], 0);
        } else {
            EXPECT_EQ(result, dest);
            EXPECT_EQ(std::u16string(dest), c.combined);
        }
    }

    WCHAR path[MAX_PATH] = u"C:\\Program Files";
    // The leading backslash of the added part is not doubled, and ".." below removes the last
    // folder.
    EXPECT_TRUE(PathAppendW(path, u"\\Quillon"));
    EXPECT_EQ(std::u16string(path), u"C:\\Program Files\\Quillon");
    EXPECT_TRUE(PathAppendW(path, u"..\\Other"));
    EXPECT_EQ(std::u16string(path), u"C:\\Program Files\\Other");
    // A result past MAX_PATH fails and leaves the path as it was.
    WCHAR full[MAX_PATH];
    compat::u16cpy_s(full, MAX_PATH, near_limit.c_str());
    // 253 + 1 + 7 gives 261 characters, past the 259 that fit.
    EXPECT_FALSE(PathAppendW(full, u"toolong"));
    EXPECT_EQ(std::u16string(full), near_limit);
}

TEST(PathShellTest, FileSpecNameAndBackslash) {
    ScopedMachineRoot root;
    struct Case {
        const char16_t *path;
        BOOL result;
        const char16_t *after;
    };
    // A root stays as it is and returns FALSE; a bare name is removed whole and returns TRUE.
    const Case cases[] = {
        {u"C:\\a\\b.txt", TRUE, u"C:\\a"},
        {u"C:\\a\\", TRUE, u"C:\\a"},
        {u"C:\\a", TRUE, u"C:\\"},
        {u"C:\\", FALSE, u"C:\\"},
        {u"\\a", TRUE, u"\\"},
        {u"\\", FALSE, u"\\"},
        {u"name", TRUE, u""},
        {u"", FALSE, u""},
    };
    for (const Case &s : cases) {
        SCOPED_TRACE(compat::to_utf8(s.path));
        WCHAR buffer[MAX_PATH];
        compat::u16cpy_s(buffer, MAX_PATH, s.path);
        EXPECT_EQ(PathRemoveFileSpecW(buffer), s.result);
        EXPECT_EQ(std::u16string(buffer), s.after);
    }

    struct Name {
        const char16_t *path;
        const char16_t *name;
    };
    // A trailing backslash stays part of the name, the drive-relative C:b yields b, a root yields
    // itself, and '/' also separates.
    const Name names[] = {
        {u"C:\\a\\b.txt", u"b.txt"}, {u"C:\\a\\dir\\", u"dir\\"}, {u"C:b", u"b"},
        {u"b.txt", u"b.txt"},        {u"C:\\", u"C:\\"},          {u"a/b", u"b"},
    };
    for (const Name &n : names) {
        EXPECT_EQ(std::u16string(PathFindFileNameW(n.path)), n.name);
    }

    WCHAR buffer[MAX_PATH] = u"C:\\a";
    LPWSTR end = PathAddBackslashW(buffer);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::u16string(buffer), u"C:\\a\\");
    // The return points at the terminating NUL: "C:\a\" is five characters long, so it is buffer +
    // 5.
    EXPECT_EQ(end, buffer + 5);
    EXPECT_EQ(PathAddBackslashW(buffer), buffer + 5);  // already there
    // 259 characters leave no room for a backslash and its NUL.
    std::u16string longest = u"C:\\" + std::u16string(256, u'x');
    compat::u16cpy_s(buffer, MAX_PATH, longest.c_str());
    EXPECT_EQ(PathAddBackslashW(buffer), nullptr);
    EXPECT_EQ(std::u16string(buffer), longest);
}

TEST(PathShellTest, SameRoot) {
    ScopedMachineRoot root;
    // Drive letters compare without case. C: without a backslash has no root that matches, and
    // relative paths have none either.
    EXPECT_TRUE(PathIsSameRootW(u"C:\\a\\b", u"c:\\x"));
    EXPECT_FALSE(PathIsSameRootW(u"C:\\a", u"D:\\a"));
    EXPECT_FALSE(PathIsSameRootW(u"C:\\a", u"C:"));
    EXPECT_FALSE(PathIsSameRootW(u"a\\b", u"a\\c"));
    // In UNC paths, server and share together form the root and are compared without case.
    EXPECT_TRUE(PathIsSameRootW(u"\\\\srv\\share\\a", u"\\\\SRV\\Share\\b"));
    EXPECT_FALSE(PathIsSameRootW(u"\\\\srv\\share\\a", u"\\\\srv\\other\\b"));
}

TEST(PathShellTest, ExistenceFollowsTheRoot) {
    ScopedMachineRoot root;
    compat::testing::make_dirs(root.host("drives/c/Data"));
    compat::testing::write_file(root.host("drives/c/Data/f.txt"), "x");
    // The path is matched against the host files without regard to case.
    EXPECT_TRUE(PathFileExistsW(u"c:\\data\\F.TXT"));
    EXPECT_TRUE(PathFileExistsW(u"C:\\DATA"));
    EXPECT_FALSE(PathFileExistsW(u"C:\\Data\\g.txt"));
    // A missing file in an existing folder gives ERROR_FILE_NOT_FOUND; a missing folder or an
    // unknown drive gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(PathFileExistsW(u"C:\\Nope\\g.txt"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A folder gives a nonzero attribute value rather than TRUE.
    EXPECT_EQ(PathIsDirectoryW(u"C:\\data"), 0x10);
    EXPECT_EQ(PathIsDirectoryW(u"C:\\data\\f.txt"), FALSE);
    EXPECT_FALSE(PathFileExistsW(u"E:\\x"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
