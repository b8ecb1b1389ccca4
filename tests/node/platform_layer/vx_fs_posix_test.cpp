// File cases only POSIX systems can set up.
#include "platform/vx_fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "platform_test_os.h"

namespace {

// A process on Windows cannot remove its own current folder, so only here
// can no existing parent be left to cut back to.
TEST(FsPosixTest, MakeDirsWithoutAnyExistingParentGives3082) {
    std::string dir = vx_test::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // A relative path whose every folder is missing, current folder included.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string gone = dir + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    int rc = vx_fs_make_dirs("x/y");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 3082);
    vx_test::remove_tree(dir);
}

// statvfs counts in fragments: the free space is a whole number of them.
TEST(FsPosixTest, FreeSpaceIsWholeFragments) {
    std::string dir = vx_test::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    uint64_t space = 0;
    ASSERT_EQ(vx_fs_get_free_space(dir.c_str(), &space), 0);
    struct statvfs sv;
    ASSERT_EQ(statvfs(dir.c_str(), &sv), 0);
    EXPECT_EQ(space % sv.f_frsize, 0u);
    vx_test::remove_tree(dir);
}

}  // namespace
