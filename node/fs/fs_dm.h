// The data-file manager: the open data files, the quota against the disk,
// the gcid cache of held ranges, the block-id check and the store's open
// and close. Runs on the file-store worker (fs_open_store on the kernel
// thread before the worker sees the store).
#pragma once

#include <cstdint>

#include "common/map.h"
#include "common/range_list.h"
#include "fs/fs_datafile.h"

typedef struct fs_dm_state {
    char store_dir[FS_PATH_MAX];
    fs_datafile *head;  // in fileindex order of opening
    fs_datafile *tail;
    uint32_t file_count;
    uint32_t max_file_num;  // read by the statistics from any thread
    map cache;              // u32 key -> range_list *
    int cache_ready;
    uint8_t *scratch;  // read window
    uint32_t scratch_size;
    uint32_t generation;  // bumped by every block deletion and every open
} fs_dm_state;

extern fs_dm_state g_fs_dm;

// Opens the store: folder, index, files scanned and opened, quota clamped,
// cache loaded. 12291, 12293 or the index's error.
int fs_open_store(const char *store_dir, uint32_t max_file_num, uint32_t product_id);
// Saves the files' figures and the index, closes everything. Idempotent.
int fs_close_store(void);

int fs_dm_scan_files(void);
int fs_dm_open_files(void);
int fs_dm_load_cache(void);
int fs_save_files(void);
int fs_sweep_files(void);
// Saves the figures and the index; on success pending runs rejoin their trees.
int fs_dm_save(void);

fs_datafile *fs_dm_find_file(uint32_t fileindex);
int fs_dm_get_gcid_info(const uint8_t gcid[FS_INDEX_GCID_LEN], range_list *out);
int fs_dm_cache_add(uint32_t key);
int fs_dm_cache_drop(uint32_t key);
// The cached ranges of key; NULL when none.
range_list *fs_dm_cache_ranges(uint32_t key);

// SHA-1 of data against bcid: 0 or 9221, counted.
int fs_check_bcid(const uint8_t *data, uint32_t length, const uint8_t bcid[20]);

// Removes the file's blocks and runs from the index and closes it; the
// index is saved at once, since a new file may reuse the fileindex.
int fs_dm_drop_file(fs_datafile *file);
// Deletes every block of key lying wholly inside [start, end) (a scan that
// always moves forward); drops the key when no block is left.
int fs_dm_delete_range(uint32_t key, uint64_t start, uint64_t end);
// Grows the shared read window.
int fs_dm_scratch(uint32_t size, uint8_t **out);
// Current deletion generation (any thread).
uint32_t fs_dm_generation(void);
