/*
 * Tests the partition queries on a simulated machine. Capacity, free space and format are read
 * from the drive facts of the path's root, and the ratio is the used part of the total. Bad or
 * unknown paths give -1, -1.0 or an empty string, with the last error set accordingly.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "kqwin32/testing.h"
#include "util/disk.h"

namespace kq {
namespace {

TEST(Disk, FiguresComeFromThePathsRoot) {
    compat::testing::ScopedMachineRoot root;
    root.set_fact("drives", "c_total", "1000");
    root.set_fact("drives", "c_free", "250");
    root.set_fact("drives", "c_filesystem", "fat32");
    // The folders below the root need not exist: only the root is asked.
    for (std::u16string path : {u"C:\\no\\such\\file.txt", u"C:/no/such", u"C:\\"}) {
        EXPECT_EQ(get_partition_capacity(path), 1000);
        EXPECT_EQ(get_free_partition_space(path), 250);
        // Used over total: (1000 - 250) / 1000 = 0.75.
        EXPECT_DOUBLE_EQ(get_partition_utilization_ratio(path), 0.75);
    }
    // The stored fact "fat32" comes back in upper case.
    EXPECT_EQ(get_disk_format(u"C:\\Windows\\x"), u"FAT32");
}

TEST(Disk, DefaultFileSystemIsNtfs) {
    compat::testing::ScopedMachineRoot root;
    EXPECT_EQ(get_disk_format(u"c:\\a"), u"NTFS");
    // Only asserts that some positive capacity exists with no drive facts set, not its value.
    EXPECT_GT(get_partition_capacity(u"c:\\a"), 0);
}

TEST(Disk, ZeroTotalHasNoRatio) {
    compat::testing::ScopedMachineRoot root;
    root.set_fact("drives", "c_total", "0");
    root.set_fact("drives", "c_free", "0");
    EXPECT_EQ(get_partition_capacity(u"C:\\"), 0);
    // A zero total can't be divided by, so the ratio is -1.0, the same value a failed query gives.
    EXPECT_DOUBLE_EQ(get_partition_utilization_ratio(u"C:\\"), -1.0);
}

TEST(Disk, BadPathsFail) {
    compat::testing::ScopedMachineRoot root;
    struct row {
        std::u16string path;
        DWORD error;  // 0: any error but the bad-argument one
    };
    const row rows[] = {
        {u"", error_bad_argument},
        {u"abc", error_bad_argument},  // no separator, no root
        {u"Q:\\x", 0},                 // a drive the machine lacks
    };
    for (const row &r : rows) {
        // Cleared first so that a code left by an earlier row or call can't satisfy the error
        // checks below.
        SetLastError(0);
        EXPECT_EQ(get_partition_capacity(r.path), -1);
        EXPECT_EQ(get_free_partition_space(r.path), -1);
        EXPECT_DOUBLE_EQ(get_partition_utilization_ratio(r.path), -1.0);
        EXPECT_EQ(get_disk_format(r.path), u"");
        if (r.error != 0) {
            EXPECT_EQ(GetLastError(), r.error);
        } else {
            // For a drive the machine lacks, only the bad-argument code is ruled out; the exact
            // code isn't pinned.
            EXPECT_NE(GetLastError(), error_bad_argument);
        }
    }
}

}  // namespace
}  // namespace kq
