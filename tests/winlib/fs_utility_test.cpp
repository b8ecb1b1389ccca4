/*
 * Tests the file and folder helpers on a simulated machine whose C: drive is a host folder,
 * checking results through the helpers and directly on the host with stat, lstat and symlink.
 * Covers wildcard file checks, sizes and empty-folder checks, recursive deletes through attributes
 * and links, folder creation, and a working folder over 300 characters. Also pins which helpers
 * set the bad-argument error for a null or empty path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/errors.h"
#include "fs/dir_utility.h"
#include "fs/file_utility.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace kq {
namespace {

using compat::testing::make_dirs;
using compat::testing::ScopedMachineRoot;
using compat::testing::write_file;

// lstat rather than stat, so a link counts as existing even when its target is gone, and a removed
// link isn't mistaken for its target.
bool host_exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(FileUtility, FilesFoldersAndWildcards) {
    ScopedMachineRoot root;
    make_dirs(root.host("drives/c/d/sub"));
    write_file(root.host("drives/c/d/a.txt"), "12345");
    EXPECT_TRUE(is_file(u"C:\\d\\a.txt"));
    // A wildcard is accepted; it names a file when its first match is a regular file.
    EXPECT_TRUE(is_file(u"C:\\d\\*.txt"));
    EXPECT_FALSE(is_file(u"C:\\d\\*.zip"));
    EXPECT_FALSE(is_file(u"C:\\d\\s*"));  // the first match is a folder
    EXPECT_FALSE(is_file(u"C:\\d"));
    EXPECT_EQ(get_filesize(u"C:\\d\\a.txt"), 5);
    // A folder and a missing path both give -1 instead of a size.
    EXPECT_EQ(get_filesize(u"C:\\d\\sub"), -1);
    EXPECT_EQ(get_filesize(u"C:\\d\\missing"), -1);
    EXPECT_TRUE(is_dir(u"C:\\d\\sub\\"));
    EXPECT_FALSE(is_dir(u"C:\\d\\a.txt"));
}

// A null and an empty path must both fail; the first four helpers also set the bad-argument error,
// and the rest leave the last error at 0.
TEST(FileUtility, EmptyPathsSetTheErrorOnlyWhereDocumented) {
    ScopedMachineRoot root;
    using check = bool (*)(const char16_t *);
    struct row {
        check fails;
        bool sets_error;
    };
    const row rows[] = {
        {[](const char16_t *p) { return get_filesize(p) == -1; }, true},
        {[](const char16_t *p) { return !is_dir(p); }, true},
        {[](const char16_t *p) { return !set_current_working_directory(p); }, true},
        {[](const char16_t *p) { return !delete_dir_tree(p); }, true},
        {[](const char16_t *p) { return !is_file(p); }, false},
        {[](const char16_t *p) { return !is_empty_directory(p); }, false},
        {[](const char16_t *p) { return !delete_dir(p); }, false},
        {[](const char16_t *p) { return !make_dir(p); }, false},
        {[](const char16_t *p) { return !make_dir_tree(p); }, false},
    };
    for (const char16_t *path : {static_cast<const char16_t *>(nullptr), u""}) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(i);
            // Reset for each row, so each error check sees only that row's call.
            SetLastError(0);
            EXPECT_TRUE(rows[i].fails(path));
            EXPECT_EQ(GetLastError(), rows[i].sets_error ? error_bad_argument : 0u);
        }
    }
}

TEST(DirUtility, EmptyDirectoryIgnoresDotNames) {
    ScopedMachineRoot root;
    make_dirs(root.host("drives/c/e/.git"));
    write_file(root.host("drives/c/e/.keep"), "");
    // The folder and file whose names start with a dot don't count, with or without a trailing
    // backslash; once x exists the folder isn't empty.
    EXPECT_TRUE(is_empty_directory(u"C:\\e"));
    EXPECT_TRUE(is_empty_directory(u"C:\\e\\"));
    write_file(root.host("drives/c/e/x"), "");
    EXPECT_FALSE(is_empty_directory(u"C:/e/"));
    // A path to a file, or to a missing folder, isn't an empty directory.
    EXPECT_FALSE(is_empty_directory(u"C:\\e\\x"));
    EXPECT_FALSE(is_empty_directory(u"C:\\nothing"));
}

// Read-only, hidden and system files inside the tree are deleted, and links inside it, to a folder
// or to a file, are removed without touching their targets.
TEST(DirUtility, DeleteTreeClearsAttributesAndNeverFollowsLinks) {
    ScopedMachineRoot root;
    make_dirs(root.host("drives/c/t/a/b"));
    make_dirs(root.host("drives/c/outside"));
    write_file(root.host("drives/c/outside/keep.txt"), "k");
    write_file(root.host("drives/c/t/a/b/ro.txt"), "r");
    write_file(root.host("drives/c/t/a/hid.txt"), "h");
    write_file(root.host("drives/c/t/Thumbs.db"), "t");
    write_file(root.host("drives/c/t/plain"), "p");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\t\\a\\b\\ro.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\t\\a\\hid.txt", FILE_ATTRIBUTE_HIDDEN |
                                                             FILE_ATTRIBUTE_SYSTEM |
                                                             FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(
        symlink(root.host("drives/c/outside").c_str(), root.host("drives/c/t/a/link").c_str()), 0);
    ASSERT_EQ(symlink(root.host("drives/c/outside/keep.txt").c_str(),
                      root.host("drives/c/t/filelink").c_str()),
              0);
    // Shows that the read-only attribute really blocks a plain delete, so the tree delete
    // succeeding means it got past the attribute.
    ASSERT_FALSE(DeleteFileW(u"C:\\t\\a\\b\\ro.txt"));  // read-only is really refused

    EXPECT_TRUE(delete_dir_tree(u"C:\\t"));
    EXPECT_FALSE(host_exists(root.host("drives/c/t")));
    EXPECT_EQ(compat::testing::read_file(root.host("drives/c/outside/keep.txt")), "k");

    // A link given as the tree is removed as a link.
    ASSERT_EQ(symlink(root.host("drives/c/outside").c_str(), root.host("drives/c/l").c_str()), 0);
    // Given with a trailing backslash, the link itself is removed, while the folder it points to
    // keeps its file.
    EXPECT_TRUE(delete_dir_tree(u"C:\\l\\"));
    EXPECT_FALSE(host_exists(root.host("drives/c/l")));
    EXPECT_TRUE(host_exists(root.host("drives/c/outside/keep.txt")));

    // A file isn't a tree, so it is refused and stays; a missing path also fails.
    EXPECT_FALSE(delete_dir_tree(u"C:\\outside\\keep.txt"));
    EXPECT_TRUE(host_exists(root.host("drives/c/outside/keep.txt")));
    EXPECT_FALSE(delete_dir_tree(u"C:\\missing"));
}

TEST(DirUtility, DeleteTreeReportsAFolderThatStays) {
    ScopedMachineRoot root;
    make_dirs(root.host("drives/c/busy"));
    write_file(root.host("drives/c/busy/open.txt"), "x");
    // Held without delete sharing: the file, so the folder, stays.
    HANDLE file = CreateFileW(u"C:\\busy\\open.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Fails while the handle is open; after CloseHandle the same call succeeds.
    EXPECT_FALSE(delete_dir_tree(u"C:\\busy"));
    CloseHandle(file);
    EXPECT_TRUE(delete_dir_tree(u"C:\\busy"));
}

TEST(DirUtility, MakeTreeAndLongWorkingFolder) {
    ScopedMachineRoot root;
    // Creating an existing tree again succeeds, but make_dir fails on an existing folder; a
    // relative path and a path below a file are refused.
    EXPECT_TRUE(make_dir_tree(u"C:\\m\\n\\o\\p"));
    EXPECT_TRUE(is_dir(u"C:\\m\\n\\o\\p"));
    EXPECT_TRUE(make_dir_tree(u"C:\\m\\n\\o\\p"));
    EXPECT_TRUE(make_dir(u"C:\\m\\q"));
    EXPECT_FALSE(make_dir(u"C:\\m\\q"));
    EXPECT_FALSE(make_dir_tree(u"relative"));
    write_file(root.host("drives/c/m/file"), "");
    EXPECT_FALSE(make_dir_tree(u"C:\\m\\file\\below"));
    // delete_dir refuses n because it still holds o, and removes the empty q.
    EXPECT_FALSE(delete_dir(u"C:\\m\\n"));
    EXPECT_TRUE(delete_dir(u"C:\\m\\q"));

    std::u16string deep = u"C:\\long";
    for (int i = 0; i < 12; ++i) {
        // Each level adds 33 characters (a backslash, the 31-character prefix, one letter), so 7 +
        // 12 * 33 = 403.
        deep += u"\\folder-with-a-rather-long-name-" + std::u16string(1, char16_t(u'a' + i));
    }
    ASSERT_GT(deep.size(), 300u);
    ASSERT_TRUE(make_dir_tree(deep.c_str()));
    // The working folder round-trips past 300 characters, and a missing folder is refused.
    ASSERT_TRUE(set_current_working_directory(deep.c_str()));
    EXPECT_EQ(get_current_working_directory(), deep);
    ASSERT_TRUE(set_current_working_directory(u"C:\\m"));
    EXPECT_EQ(get_current_working_directory(), u"C:\\m");
    EXPECT_FALSE(set_current_working_directory(u"C:\\none"));
    EXPECT_TRUE(delete_dir_tree(u"C:\\long"));
}

}  // namespace
}  // namespace kq
