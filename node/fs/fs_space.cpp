/*
 * Derives the store's used bytes from each data file's free size, its quota from the file limit
 * and the volume's free bytes, then turns them into a full flag. fs_update_space is the only
 * writer and publishes the three figures and the flag in separate relaxed atomics.
 * fs_get_space_info and fs_store_is_full read them from any thread. Because each value is loaded
 * on its own, a reader may get figures from two different updates.
 */
#include "fs/fs_space.h"

#include <atomic>

#include "common/vx_errors.h"
#include "fs/fs_buddy.h"
#include "fs/fs_dm.h"
#include "fs/fs_store.h"
#include "platform/vx_fs.h"

enum : uint64_t { FULL_MARGIN = 0x2000000 };  // 32 MiB

static std::atomic<uint64_t> g_free_disk{0};
static std::atomic<uint64_t> g_quota{0};
static std::atomic<uint64_t> g_used{0};
static std::atomic<uint32_t> g_full{0};

// a - b <= limit, with a below b counting as none left.
static bool at_most_left(uint64_t a, uint64_t b, uint64_t limit) {
    // Checking a <= b first keeps the unsigned subtraction from wrapping: with a = 100 and b = 120
    // the result is true, not a huge difference.
    return a <= b || a - b <= limit;
}

uint32_t fs_space_full_rule(uint64_t quota, uint64_t used, uint64_t free_disk,
                            uint32_t open_files) {
    // For example, with 20 MiB between quota and used, 20 MiB is within the 32 MiB margin, so the
    // store counts as full whatever the disk holds.
    if (at_most_left(quota, used, FULL_MARGIN)) {
        return 1;
    }
    // The cast comes before the multiply so a large file count cannot overflow 32 bits; the limit
    // FULL_MARGIN - 1 makes this test mean strictly less than 32 MiB free.
    uint64_t open_bytes = (uint64_t)open_files * FS_DATAFILE_SIZE;
    return free_disk <= FS_DATAFILE_SIZE && at_most_left(open_bytes, used, FULL_MARGIN - 1) ? 1 : 0;
}

int fs_compute_space(uint64_t *quota, uint64_t *used, uint64_t *free_disk) {
    uint64_t u = 0;
    for (fs_datafile *f = g_fs_dm.head; f != nullptr; f = f->next) {
        // freesize is clamped to the file size, so a value above it counts the file as empty
        // instead of wrapping the subtraction.
        u += FS_DATAFILE_SIZE -
             (f->freesize > FS_DATAFILE_SIZE ? (uint32_t)FS_DATAFILE_SIZE : f->freesize);
    }
    *used = u;
    *quota = (uint64_t)g_fs_dm.max_file_num * FS_DATAFILE_SIZE;
    *free_disk = 0;
    // used and quota are already set when the free-space query runs, so on its failure only
    // free_disk is left at 0.
    return vx_fs_get_free_space(g_fs_dm.store_dir, free_disk);
}

int fs_update_space(void) {
    uint64_t quota = 0, used = 0, free_disk = 0;
    int rc = fs_compute_space(&quota, &used, &free_disk);
    g_quota.store(quota, std::memory_order_relaxed);
    g_used.store(used, std::memory_order_relaxed);
    g_free_disk.store(free_disk, std::memory_order_relaxed);
    g_full.store(fs_space_full_rule(quota, used, free_disk, g_fs_dm.file_count),
                 std::memory_order_relaxed);
    return rc;
}

int fs_get_space_info(uint64_t *free_disk, uint64_t *quota, uint64_t *used) {
    if (free_disk == nullptr || quota == nullptr || used == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *free_disk = g_free_disk.load(std::memory_order_relaxed);
    *quota = g_quota.load(std::memory_order_relaxed);
    *used = g_used.load(std::memory_order_relaxed);
    return VX_OK;
}

uint32_t fs_store_is_full(void) {
    return g_full.load(std::memory_order_relaxed);
}
