// A store opened in a temporary folder with virtual clocks and free space:
// files are sized sparse so that 512 MiB data files cost nothing.
#pragma once

#include <atomic>

#include "fs/fs_dm.h"
#include "fs/fs_errors.h"
#include "fs/fs_index.h"
#include "fs/fs_store.h"
#include "fs_driver.h"
#include "fs_test_util.h"
#include "platform/vx_fs_fault.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_time.h"

namespace fs_test {

inline std::atomic<int64_t> g_wall_ms{0};
inline std::atomic<uint64_t> g_free_disk{1ull << 40};

inline int virtual_wall(int64_t *ms) {
    *ms = g_wall_ms.load();
    return 0;
}

inline int virtual_free_space(const char *, uint64_t *out) {
    *out = g_free_disk.load();
    return 0;
}

class StoreFixture : public ::testing::Test {
  protected:
    TempDir dir;
    std::string store_dir;

    void SetUp() override {
        store_dir = dir.file("store");
        g_wall_ms = (int64_t)time(nullptr) * 1000;
        g_free_disk = 1ull << 40;
        vx_time_set_wall_clock(virtual_wall);
        vx_hook_set_free_space(virtual_free_space);
        vx_fs_set_sparse_enlarge(1);
    }
    void TearDown() override {
        fs_store_close();
        vx_hook_set_fs_fault(nullptr);
        vx_hook_set_free_space(nullptr);
        vx_time_set_wall_clock(nullptr);
    }

    int open(uint64_t space = 10ull << 30) { return fs_store_open(store_dir.c_str(), space); }
    void advance(uint32_t seconds) { g_wall_ms += (int64_t)seconds * 1000; }
    std::string datafile(uint32_t fileindex) const {
        return store_dir + "/zeph_kernel_fv1-" + std::to_string(fileindex);
    }

    // The first tbl_gcid row of gcid at offset.
    fs_index_gcid_row row_of(const fs_driver::bytes &gcid, uint64_t offset) {
        uint32_t key = 0;
        fs_index_gcid_row row = {};
        uint32_t count = 0;
        EXPECT_EQ(fs_index_key_get(gcid.data(), &key), VX_OK);
        EXPECT_EQ(fs_index_gcid_query(key, offset, offset + 1, 1, &row, &count), VX_OK);
        EXPECT_EQ(count, 1u);
        return row;
    }
    uint32_t inode_pos(const fs_index_gcid_row &row) {
        fs_index_inode_row inode = {};
        EXPECT_EQ(fs_index_inode_get(row.fileindex, row.inodeindex, &inode), VX_OK);
        return inode.pos;
    }
    // Bytes of a data file as stored.
    fs_driver::bytes stored(uint32_t fileindex, uint32_t pos, uint32_t n) {
        fs_driver::bytes out(n);
        FILE *f = fopen(datafile(fileindex).c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            fseek(f, pos, SEEK_SET);
            EXPECT_EQ(fread(out.data(), 1, n, f), n);
            fclose(f);
        }
        return out;
    }
    // Sets a data file's last-write time, seconds from now on the virtual clock.
    void touch(uint32_t fileindex, int64_t seconds_ahead) {
        ASSERT_TRUE(zeph_test::set_file_mtime(datafile(fileindex),
                                              (int64_t)(g_wall_ms / 1000 + seconds_ahead)));
    }
};

}  // namespace fs_test
