/*
 * Keeps the store's open data files, a per-key cache of held byte ranges and the file quota, all
 * on top of the index database. fs_open_store runs the steps in a fixed order: the index opens,
 * fs_dm_scan_files removes rows and files beyond the quota, fs_dm_open_files opens the rest and
 * clamps the quota to free disk, and fs_dm_load_cache fills the cache from tbl_gcid. Each block
 * deletion goes through delete_block, which updates the index row, the cached ranges and the
 * file's run together and bumps the generation that other threads read. fs_dm_save writes the
 * files' figures and syncs the index, and only then lets freed runs rejoin their trees.
 */
#include "fs/fs_dm.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/mempool.h"
#include "common/sha1.h"
#include "common/str_util.h"
#include "common/vx_log_hook.h"
#include "fs/fs_buddy.h"
#include "fs/fs_errors.h"
#include "fs/fs_index_internal.h"
#include "fs/fs_stats.h"
#include "fs/fs_stored_cipher.h"
#include "platform/vx_fs.h"

// Rows fetched per query page; a page that comes back full means another query is needed.
enum {
    FILE_PAGE = 32,
    BLOCK_PAGE = 128,
    DELETE_PAGE = 32,
};

fs_dm_state g_fs_dm;

// Relaxed atomic access lets other threads read these fields without torn values; it gives no
// ordering with other data.
static uint32_t load_u32(uint32_t *field) {
    return std::atomic_ref<uint32_t>(*field).load(std::memory_order_relaxed);
}

static void store_u32(uint32_t *field, uint32_t value) {
    std::atomic_ref<uint32_t>(*field).store(value, std::memory_order_relaxed);
}

uint32_t fs_dm_generation(void) {
    return load_u32(&g_fs_dm.generation);
}

// The read is a plain load and only the store is atomic. Adds one and wraps at 2^32.
static void next_generation(void) {
    store_u32(&g_fs_dm.generation, g_fs_dm.generation + 1);
}

// The buffer only ever grows. Old contents are freed rather than copied, so callers must not
// expect earlier data to survive a larger request. A failed allocation keeps the old buffer and
// size. A request for 1000 bytes after one for 4096 returns the same 4096-byte buffer.
int fs_dm_scratch(uint32_t size, uint8_t **out) {
    if (size > g_fs_dm.scratch_size) {
        uint8_t *grown = nullptr;
        int rc = vx_malloc(size, &grown);
        if (rc != VX_OK) {
            return rc;
        }
        vx_free(g_fs_dm.scratch);
        g_fs_dm.scratch = grown;
        g_fs_dm.scratch_size = size;
    }
    *out = g_fs_dm.scratch;
    return VX_OK;
}

// Linear walk in list order; NULL when no open file has that index.
fs_datafile *fs_dm_find_file(uint32_t fileindex) {
    for (fs_datafile *f = g_fs_dm.head; f != nullptr; f = f->next) {
        if (f->fileindex == fileindex) {
            return f;
        }
    }
    return nullptr;
}

// ---- gcid cache ----

static int compare_keys(const void *a, const void *b) {
    // Keys travel in the pointer bits, so they are narrowed back to 32 bits and compared
    // explicitly rather than subtracted, which could overflow int for keys above 2^31.
    uint32_t ka = (uint32_t)(uintptr_t)((const map_pair *)a)->key;
    uint32_t kb = (uint32_t)(uintptr_t)((const map_pair *)b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// The key is stored in the map's void pointer itself, so no allocation is needed per key.
static void *key_ptr(uint32_t key) {
    return (void *)(uintptr_t)key;
}

range_list *fs_dm_cache_ranges(uint32_t key) {
    void *value = nullptr;
    // NULL both before the cache is loaded and when the key has no entry.
    if (!g_fs_dm.cache_ready || map_find_pair_value(&g_fs_dm.cache, key_ptr(key), &value) != 0) {
        return nullptr;
    }
    return (range_list *)value;
}

static int new_ranges(range_list **out) {
    int rc = vx_malloc(sizeof(range_list), out);
    if (rc == VX_OK) {
        range_list_init(*out);
    }
    return rc;
}

static void free_ranges(range_list *list) {
    if (list != nullptr) {
        range_list_clear(list);
        vx_free(list);
    }
}

// FS_ERR_INDEX until the cache is loaded. An existing entry is left as it is, so adding twice is
// harmless. If the insert fails, the new list is freed so nothing leaks.
int fs_dm_cache_add(uint32_t key) {
    if (!g_fs_dm.cache_ready) {
        return FS_ERR_INDEX;
    }
    if (fs_dm_cache_ranges(key) != nullptr) {
        return VX_OK;
    }
    range_list *list = nullptr;
    int rc = new_ranges(&list);
    if (rc != VX_OK) {
        return rc;
    }
    map_pair pair = {key_ptr(key), list};
    rc = map_insert_pair(&g_fs_dm.cache, &pair);
    if (rc != VX_OK) {
        free_ranges(list);
    }
    return rc;
}

int fs_dm_cache_drop(uint32_t key) {
    range_list *list = fs_dm_cache_ranges(key);
    if (list == nullptr) {
        return VX_OK;
    }
    // The pair is erased before its list is freed, so the map never points at freed memory. A key
    // without an entry returns VX_OK.
    map_erase_pair(&g_fs_dm.cache, key_ptr(key));
    free_ranges(list);
    return VX_OK;
}

// Walks the nodes from the sentinel header back round to it, frees each value list, then clears
// the pairs. Clearing cache_ready makes later lookups return NULL until the next load.
static void cache_free_all(void) {
    if (!g_fs_dm.cache_ready) {
        return;
    }
    map_node *node = nullptr;
    map_next_node(&g_fs_dm.cache.header, &g_fs_dm.cache, &node);
    while (node != &g_fs_dm.cache.header) {
        free_ranges((range_list *)((map_pair *)node->item)->value);
        map_next_node(node, &g_fs_dm.cache, &node);
    }
    map_clear_pairs(&g_fs_dm.cache);
    g_fs_dm.cache_ready = 0;
}

// An unknown gcid returns VX_OK and leaves out untouched. A cached, non-empty list is appended to
// out. An absent or empty entry is only logged, and VX_OK is still returned.
int fs_dm_get_gcid_info(const uint8_t gcid[FS_INDEX_GCID_LEN], range_list *out) {
    uint32_t key = 0;
    if (fs_index_key_get(gcid, &key) != VX_OK) {
        return VX_OK;
    }
    range_list *list = fs_dm_cache_ranges(key);
    if (list != nullptr && list->count > 0) {
        return range_list_add_list(list, out);
    }
    // Two hex characters per byte plus the terminator, written explicitly.
    char text[2 * FS_INDEX_GCID_LEN + 1];
    bytes_to_hex(text, gcid, FS_INDEX_GCID_LEN, sizeof(text));
    text[2 * FS_INDEX_GCID_LEN] = '\0';
    fs_index_log(VX_LOG_INFO, "fs_dm_getgcidinfo_cache", "gcid block info not in cache:%s", text);
    return VX_OK;
}

// Called once for each distinct key in tbl_gcid. It returns 0 on every path, so a failure for one
// key shows up only as that key missing from the cache.
static int load_key(void *user, const uint8_t gcid[FS_INDEX_GCID_LEN]) {
    (void)user;
    uint32_t key = 0;
    if (fs_index_key_get(gcid, &key) != VX_OK) {
        return 0;
    }
    range_list *list = nullptr;
    if (new_ranges(&list) != VX_OK) {
        return 0;
    }
    fs_index_gcid_row rows[BLOCK_PAGE];
    uint32_t count = 0;
    uint64_t start = 0;
    int rc = VX_OK;
    do {
        rc = fs_index_gcid_query(key, start, UINT64_MAX, BLOCK_PAGE, rows, &count);
        for (uint32_t k = 0; rc == VX_OK && k < count; k++) {
            range r = {rows[k].offset, rows[k].datalen};
            range_node *node = nullptr;
            rc = range_list_add(&r, list, nullptr, &node);
            uint64_t end = rows[k].offset + rows[k].datalen;
            // End is exclusive, so the next page starts where this row ends. A row offset 0,
            // length 100 moves start to 100, and that row does not match again. A zero-length row
            // whose end is not beyond start moves start by one so the loop keeps advancing.
            start = end > start ? end : start + 1;
        }
    } while (rc == VX_OK && count == BLOCK_PAGE);
    map_pair pair = {key_ptr(key), list};
    // A failed query or insert frees the list, and the key stays out of the cache.
    if (rc != VX_OK || map_insert_pair(&g_fs_dm.cache, &pair) != VX_OK) {
        free_ranges(list);
    }
    return 0;
}

// cache_ready is set before the listing so that load_key's inserts go into the fresh map.
int fs_dm_load_cache(void) {
    cache_free_all();
    map_init(&g_fs_dm.cache, compare_keys);
    g_fs_dm.cache_ready = 1;
    return fs_index_gcid_list(load_key, nullptr);
}

// ---- files ----

static int index_remove_file(uint32_t fileindex) {
    int rc = fs_index_file_delete(fileindex);
    if (rc == VX_OK) {
        rc = fs_index_gcid_delete_file(fileindex);
    }
    if (rc == VX_OK) {
        rc = fs_index_inode_delete_file(fileindex);
    }
    return rc;
}

// The file is closed and unlinked even when the index removal failed. Bumping the generation tells
// readers on other threads that blocks went away. The first error wins in the result.
int fs_dm_drop_file(fs_datafile *file) {
    uint32_t fileindex = file->fileindex;
    int rc = index_remove_file(fileindex);
    fs_datafile_free(file, 1);
    next_generation();
    store_u32(&g_fs_dm.file_count, g_fs_dm.file_count);
    // The gcid cache is rebuilt: the file's ranges may lie in any content.
    if (fs_dm_load_cache() != VX_OK && rc == VX_OK) {
        rc = FS_ERR_INDEX;
    }
    int saved = fs_dm_save();
    return rc != VX_OK ? rc : saved;
}

// Keeps the first max_file_num files that exist on disk, in fileindex order. With max 2 and files
// 0, 1 and 2 present, 0 and 1 are kept and file 2 is deleted along with its rows. A missing file
// only has its rows removed and is not counted. A path too long for the buffer counts as missing.
int fs_dm_scan_files(void) {
    fs_index_file_row rows[FILE_PAGE];
    uint32_t count = 0, first = 0, kept = 0;
    int rc = VX_OK;
    do {
        rc = fs_index_file_page(first, FILE_PAGE, rows, &count);
        for (uint32_t k = 0; rc == VX_OK && k < count; k++) {
            char path[FS_PATH_MAX];
            int n = snprintf(path, sizeof(path), "%s/zeph_kernel_fv1-%d", g_fs_dm.store_dir,
                             (int)rows[k].fileindex);
            bool exists = n > 0 && n < FS_PATH_MAX && vx_fs_exists(path);
            if (kept < g_fs_dm.max_file_num && exists) {
                kept++;
                continue;
            }
            if (exists) {
                vx_fs_delete(path);
            }
            rc = index_remove_file(rows[k].fileindex);
        }
        if (count > 0) {
            // Stopping at UINT32_MAX keeps first from wrapping to 0 and restarting the scan.
            if (rows[count - 1].fileindex == UINT32_MAX) {
                break;
            }
            first = rows[count - 1].fileindex + 1;
        }
    } while (rc == VX_OK && count == FILE_PAGE);
    return rc;
}

// Opens every file row and stops at the first error. It then lowers the quota when the disk cannot
// hold the files still allowed.
int fs_dm_open_files(void) {
    fs_index_file_row rows[FILE_PAGE];
    uint32_t count = 0, first = 0;
    int rc = VX_OK;
    do {
        rc = fs_index_file_page(first, FILE_PAGE, rows, &count);
        for (uint32_t k = 0; rc == VX_OK && k < count; k++) {
            fs_datafile *file = nullptr;
            rc = fs_datafile_open(&file, &rows[k], 0);
        }
        if (count > 0) {
            if (rows[count - 1].fileindex == UINT32_MAX) {
                break;
            }
            first = rows[count - 1].fileindex + 1;
        }
    } while (rc == VX_OK && count == FILE_PAGE);
    if (rc != VX_OK) {
        return rc;
    }
    uint64_t free_disk = 0;
    vx_fs_get_free_space(g_fs_dm.store_dir, &free_disk);
    uint32_t open = g_fs_dm.file_count;
    uint32_t max = g_fs_dm.max_file_num;
    uint64_t room = max > open ? (uint64_t)(max - open) * FS_DATAFILE_SIZE : 0;
    // With max 10, 3 open and free space for 2.5 files, the 7 files still allowed do not fit, so
    // max becomes 2 + 3 = 5. If the free-space call fails, free_disk stays 0 and max drops to the
    // open count. A max of 0 means no file can exist at all.
    if (room >= free_disk) {
        uint64_t fit = free_disk / FS_DATAFILE_SIZE + open;
        max = fit > UINT32_MAX ? UINT32_MAX : (uint32_t)fit;
    }
    store_u32(&g_fs_dm.max_file_num, max);
    return max == 0 ? (int)FS_ERR_STORE_FULL : (int)VX_OK;
}

// Writes every file's figures even after a failure and returns the last error seen.
int fs_save_files(void) {
    int rc = VX_OK;
    for (fs_datafile *f = g_fs_dm.head; f != nullptr; f = f->next) {
        int r = fs_index_file_update(f->fileindex, f->freesize, f->modifytime);
        if (r != VX_OK) {
            rc = r;
        }
    }
    return rc;
}

// Pending runs rejoin their trees only after the index file is written, because until then the
// saved index may still list them. A failure to write the figures takes precedence in the result.
int fs_dm_save(void) {
    int rc = fs_save_files();
    int saved = fs_index_sync(1);
    if (saved == VX_OK) {
        fs_datafile_release_pending();
    }
    return rc != VX_OK ? rc : saved;
}

int fs_sweep_files(void) {
    fs_datafile *f = g_fs_dm.head;
    while (f != nullptr) {
        // next is taken before fs_dm_drop_file can free f.
        fs_datafile *next = f->next;
        if (!vx_fs_exists(f->path)) {
            fs_index_log(VX_LOG_ERROR, "fs_sweep_files", "data file %u missing", f->fileindex);
            fs_dm_drop_file(f);
        } else {
            if (f->handle != VX_INVALID_FILE || vx_fs_open(f->path, &f->handle, 0) == VX_OK) {
                uint32_t mtime = 0;
                // A file changed since our last write has all its blocks marked for re-checking.
                // Its time is adopted only when the mark succeeds, so a failed mark is retried on
                // the next sweep.
                if (vx_fs_get_mtime(f->handle, &mtime) == VX_OK && mtime > f->modifytime &&
                    fs_index_gcid_mark_file(f->fileindex, 1) == VX_OK) {
                    f->modifytime = mtime;
                }
            }
            // The handle is closed every time, even if it was open before the sweep.
            vx_fs_close(&f->handle);
        }
        f = next;
    }
    return VX_OK;
}

int fs_check_bcid(const uint8_t *data, uint32_t length, const uint8_t bcid[20]) {
    sha1_ctx ctx;
    uint8_t digest[20];
    sha1_init(&ctx);
    sha1_update(&ctx, data, length);
    sha1_final(&ctx, digest);
    // Every check is counted, and its bytes go to either the ok total or the error total.
    fs_stat_add32(&g_fs_stats.opt_store_cnt, 1);
    if (memcmp(digest, bcid, sizeof(digest)) != 0) {
        fs_stat_add64(&g_fs_stats.bcid_check_error_len, length);
        return FS_ERR_BCID;
    }
    fs_stat_add64(&g_fs_stats.bcid_check_ok_len, length);
    return VX_OK;
}

// ---- deletion ----

static int delete_block(uint32_t key, const fs_index_gcid_row *row) {
    int rc = fs_index_gcid_delete(key, row->offset, row->datalen);
    if (rc != VX_OK) {
        return rc;
    }
    next_generation();
    range_list *ranges = fs_dm_cache_ranges(key);
    if (ranges != nullptr) {
        range r = {row->offset, row->datalen};
        range_node *unused = nullptr;
        range_list_sub(&r, ranges, nullptr, &unused);
    }
    fs_datafile *file = fs_dm_find_file(row->fileindex);
    return file != nullptr ? fs_datafile_free_run(row->inodeindex, file) : (int)VX_OK;
}

// Walks pages of up to 32 rows that overlap [s, end) and deletes only the blocks lying wholly
// inside. For [100,300) with blocks [50,150), [150,250) and [250,350), only the middle one is
// deleted; next becomes 350, which ends the loop. A query error stops the walk, and deletion
// errors are not returned.
int fs_dm_delete_range(uint32_t key, uint64_t start, uint64_t end) {
    fs_stat_add32(&g_fs_stats.opt_remove_cnt, 1);
    fs_index_gcid_row rows[DELETE_PAGE];
    uint64_t s = start;
    while (s < end) {
        uint32_t count = 0;
        if (fs_index_gcid_query(key, s, end, DELETE_PAGE, rows, &count) != VX_OK || count == 0) {
            break;
        }
        uint64_t next = s;
        int rc = VX_OK;
        for (uint32_t k = 0; k < count && rc == VX_OK; k++) {
            uint64_t block_end = rows[k].offset + rows[k].datalen;
            if (rows[k].offset >= s && block_end <= end) {
                rc = delete_block(key, &rows[k]);
            }
            if (block_end > next) {
                next = block_end;
            }
        }
        // Blocks straddling either end stay; the scan never goes back.
        if (rc != VX_OK || next <= s) {
            break;
        }
        s = next;
    }
    uint32_t count = 0;
    // When the key has no rows at all, its tbl_key row and its cache entry go too.
    if (fs_index_gcid_query(key, 0, UINT64_MAX, 1, rows, &count) == VX_OK && count == 0) {
        uint8_t gcid[FS_INDEX_GCID_LEN];
        if (fs_index_key_gcid(key, gcid) == VX_OK) {
            fs_index_key_delete(gcid);
        }
        fs_dm_cache_drop(key);
    }
    return VX_OK;
}

// ---- open and close ----

int fs_open_store(const char *store_dir, uint32_t max_file_num, uint32_t product_id) {
    // Any store already open is saved and closed first. The generation is bumped before anything
    // loads, so readers see that the contents changed.
    fs_close_store();
    int n = snprintf(g_fs_dm.store_dir, sizeof(g_fs_dm.store_dir), "%s", store_dir);
    if (n <= 0 || n >= FS_PATH_MAX) {
        return VX_ERR_BAD_ARGUMENT;
    }
    store_u32(&g_fs_dm.max_file_num, max_file_num);
    next_generation();
    if (vx_fs_make_dirs(store_dir) != VX_OK) {
        return FS_ERR_MAKE_FOLDER;
    }
    int rc = fs_index_open(store_dir, product_id);
    if (rc == VX_OK) {
        rc = fs_dm_scan_files();
    }
    if (rc == VX_OK) {
        rc = fs_dm_open_files();
    }
    if (rc == VX_OK) {
        rc = fs_dm_load_cache();
    }
    // Any failed step closes everything again, so a half-open store is never left behind.
    if (rc != VX_OK) {
        fs_close_store();
    }
    return rc;
}

int fs_close_store(void) {
    int rc = VX_OK;
    // A save is attempted only when the index is open, so a second close does no index work.
    if (fs_index_is_open()) {
        rc = fs_dm_save();
    }
    // Ends only because fs_datafile_free with remove 1 unlinks the head from the list each time.
    while (g_fs_dm.head != nullptr) {
        fs_datafile_free(g_fs_dm.head, 1);
    }
    store_u32(&g_fs_dm.file_count, 0);
    cache_free_all();
    vx_free(g_fs_dm.scratch);
    g_fs_dm.scratch = nullptr;
    g_fs_dm.scratch_size = 0;
    fs_index_close();
    return rc;
}
