/*
 * Tests reading the fixed file and product versions from an executable's version resource. Also
 * covers the failures for a file without one, a missing file and an empty path.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "kqwin32/testing.h"
#include "util/file_version.h"
#include "util/module_path.h"

namespace kq {
namespace {

// The build appends a version resource to this test program: file version
// 65535.2.3.4, product version 5.6.7.65535.
TEST(FileVersion, ReadsBothFixedVersionsOfTheFixture) {
    compat::testing::ScopedMachineRoot root;
    const std::u16string self = get_current_exe_path();
    version_parts v;
    ASSERT_TRUE(get_file_version(self, v));
    // 65535 is the largest value a 16-bit component holds; it sits in a different field of each
    // version.
    EXPECT_EQ(v.major, 65535);
    EXPECT_EQ(v.minor, 2);
    EXPECT_EQ(v.build, 3);
    EXPECT_EQ(v.revision, 4);
    ASSERT_TRUE(get_product_version(self, v));
    EXPECT_EQ(v.major, 5);
    EXPECT_EQ(v.minor, 6);
    EXPECT_EQ(v.build, 7);
    EXPECT_EQ(v.revision, 65535);
}

TEST(FileVersion, FilesWithoutAVersionFail) {
    compat::testing::ScopedMachineRoot root;
    compat::testing::write_file(root.host("drives/c/plain.bin"), "no trailer here");
    version_parts v;
    SetLastError(0);
    EXPECT_FALSE(get_file_version(u"C:\\plain.bin", v));
    // A file without a version fails with some other code; only the empty path gives the
    // bad-argument one.
    EXPECT_NE(GetLastError(), error_bad_argument);
    EXPECT_FALSE(get_product_version(u"C:\\missing.exe", v));
    SetLastError(0);
    EXPECT_FALSE(get_file_version(u"", v));
    EXPECT_EQ(GetLastError(), error_bad_argument);
    SetLastError(0);
    EXPECT_FALSE(get_product_version(u"", v));
    EXPECT_EQ(GetLastError(), error_bad_argument);
}

}  // namespace
}  // namespace kq
