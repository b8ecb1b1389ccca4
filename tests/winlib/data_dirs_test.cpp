/*
 * Tests that each data-folder getter appends the product folder name and a trailing backslash to
 * the machine's base folder, creates that folder on the host, and returns the same path on a later
 * call. An empty base folder gives an empty path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kqwin32/testing.h"
#include "util/data_dirs.h"

namespace kq {
namespace {

// True only when stat succeeds and the entry is a directory, so a missing path or a plain file
// gives false.
bool is_folder(const std::string &host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(DataDirs, MadeWhenMissing) {
    compat::testing::ScopedMachineRoot root;
    root.set_fact("folders", "common_appdata", "C:\\Shared Data");
    root.set_fact("folders", "appdata", "C:\\Users\\u\\Roaming");
    root.set_fact("folders", "temp", "C:\\Tmp");
    EXPECT_EQ(get_common_appdata_dir(), u"C:\\Shared Data\\Marvane\\");
    EXPECT_TRUE(is_folder(root.host("drives/c/Shared Data/Marvane")));
    EXPECT_EQ(get_appdata_dir(), u"C:\\Users\\u\\Roaming\\Marvane\\");
    EXPECT_TRUE(is_folder(root.host("drives/c/Users/u/Roaming/Marvane")));
    EXPECT_EQ(get_tmpdata_dir(), u"C:\\Tmp\\Marvane\\");
    EXPECT_TRUE(is_folder(root.host("drives/c/Tmp/Marvane")));
    // A second call finds them.
    EXPECT_EQ(get_common_appdata_dir(), u"C:\\Shared Data\\Marvane\\");
}

TEST(DataDirs, AbsentBaseFolderGivesNothing) {
    compat::testing::ScopedMachineRoot root;
    root.set_fact("folders", "common_appdata", "");
    EXPECT_EQ(get_common_appdata_dir(), u"");
}

}  // namespace
}  // namespace kq
