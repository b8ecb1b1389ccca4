/*
 * Manages the store's data files. Each one is a fixed-size file on disk, linked into the global
 * list in g_fs_dm, with a buddy tree of its units that is built lazily from the index's run rows.
 * Storing a block ciphers it, takes a run from the tree, writes it and records the run in the
 * index. Reading deciphers whole 16 KiB chunks and may re-check the block's CRC over its stored
 * bytes. Freeing a run deletes its index row at once but keeps it taken in a per-file pending list
 * until fs_datafile_release_pending returns it to the tree. Writes made by others are spotted by
 * comparing the file's mtime with modifytime.
 */
#include "fs/fs_datafile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "common/mempool.h"
#include "common/vx_log_hook.h"
#include "fs/fs_buddy.h"
#include "fs/fs_dm.h"
#include "fs/fs_errors.h"
#include "fs/fs_index_internal.h"
#include "fs/fs_stats.h"
#include "fs/fs_stored_cipher.h"
#include "platform/vx_time.h"
#include "platform/vx_disk_full.h"

enum {
    RECHECK_AFTER = 18000,  // seconds between CRC re-checks of a marked block
    INODE_PAGE = 128,
    RUN_ROWS_PAGE = 32,
    CRC_WINDOW = 1 << 20,
};

static uint32_t now_seconds(void) {
    uint32_t now = 0;
    vx_time(&now);
    return now;
}

static int path_of(uint32_t fileindex, char *out) {
    // The path is the store folder plus the file index. A result that snprintf had to cut short is
    // refused, so a different file is never opened.
    int n = snprintf(out, FS_PATH_MAX, "%s/zeph_kernel_fv1-%d", g_fs_dm.store_dir, (int)fileindex);
    return n > 0 && n < FS_PATH_MAX ? (int)VX_OK : (int)VX_ERR_BAD_ARGUMENT;
}

static int open_handle(fs_datafile *file, int32_t mode) {
    // A handle that is already open is reused, so the mode passed by a later call has no effect
    // while it stays open.
    if (file->handle != VX_INVALID_FILE) {
        return VX_OK;
    }
    return vx_fs_open(file->path, &file->handle, mode);
}

int fs_datafile_open(fs_datafile **out, const fs_index_file_row *row, int new_flag) {
    if (out == nullptr || (!new_flag && row == nullptr)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = nullptr;
    fs_datafile *file = nullptr;
    int rc = vx_malloc(sizeof(fs_datafile), &file);
    if (rc != VX_OK) {
        return rc;
    }
    memset(file, 0, sizeof(*file));
    file->handle = VX_INVALID_FILE;
    if (new_flag) {
        // A new file takes the index after the list's tail, or 0 when the list is empty, and
        // starts with its whole size free.
        file->fileindex = g_fs_dm.tail != nullptr ? g_fs_dm.tail->fileindex + 1 : 0;
        file->filesize = FS_DATAFILE_SIZE;
        file->freesize = FS_DATAFILE_SIZE;
        file->modifytime = now_seconds();
    } else {
        file->fileindex = row->fileindex;
        file->filesize = FS_DATAFILE_SIZE;
        file->freesize =
            row->freesize > FS_DATAFILE_SIZE ? (uint32_t)FS_DATAFILE_SIZE : row->freesize;
        file->modifytime = row->modifytime;
    }
    rc = path_of(file->fileindex, file->path);
    if (rc == VX_OK) {
        rc = open_handle(file, 3);
    }
    uint64_t size = 0;
    if (rc == VX_OK) {
        rc = vx_fs_get_size(&size, file->handle);
    }
    // Every data file is extended to FS_DATAFILE_SIZE up front. This keeps each run position
    // inside the file and makes fs_datafile_read's bound against filesize hold on disk.
    if (rc == VX_OK && size < FS_DATAFILE_SIZE) {
        rc = vx_fs_enlarge(file->handle, FS_DATAFILE_SIZE, &size);
    }
    if (rc != VX_OK) {
        vx_fs_close(&file->handle);
        // A file this call made and could not size would only take disk.
        if (new_flag) {
            vx_fs_delete(file->path);
        }
        vx_free(file);
        return rc;
    }
    if (g_fs_dm.tail != nullptr) {
        g_fs_dm.tail->next = file;
    } else {
        g_fs_dm.head = file;
    }
    g_fs_dm.tail = file;
    g_fs_dm.file_count++;
    *out = file;
    return VX_OK;
}

int fs_datafile_close_handle(fs_datafile *file) {
    if (file->handle == VX_INVALID_FILE) {
        return FS_ERR_HANDLE_CLOSED;
    }
    return vx_fs_close(&file->handle);
}

int fs_datafile_free(fs_datafile *file, int remove) {
    if (file == nullptr) {
        return VX_OK;
    }
    vx_fs_close(&file->handle);
    vx_free(file->tree);
    vx_free(file->pending);
    if (remove) {
        // A file that is not found in the list is still freed. The count drops only when the file
        // was actually unlinked.
        fs_datafile *prev = nullptr;
        for (fs_datafile *f = g_fs_dm.head; f != nullptr; prev = f, f = f->next) {
            if (f == file) {
                (prev != nullptr ? prev->next : g_fs_dm.head) = f->next;
                if (g_fs_dm.tail == f) {
                    g_fs_dm.tail = prev;
                }
                g_fs_dm.file_count--;
                break;
            }
        }
    }
    vx_free(file);
    return VX_OK;
}

static int ensure_tree(fs_datafile *file) {
    return file->tree != nullptr ? (int)VX_OK : fs_datafile_build_map(file);
}

// Marks every block of the file for its re-check when someone else wrote
// the file since we last did.
static int detect_change(fs_datafile *file, int *changed) {
    *changed = 0;
    uint32_t mtime = 0;
    int rc = vx_fs_get_mtime(file->handle, &mtime);
    // A failure from vx_fs_get_mtime is returned with changed left at 0. An mtime equal to or
    // older than ours counts as no change.
    if (rc != VX_OK || mtime <= file->modifytime) {
        return rc;
    }
    rc = fs_index_gcid_mark_file(file->fileindex, 1);
    // modifytime moves only after the marks are stored, so a mark that failed is tried again on
    // the next call.
    if (rc == VX_OK) {
        file->modifytime = mtime;
        *changed = 1;
    }
    return rc;
}

static int write_run(fs_datafile *file, uint32_t length, const uint8_t *data, uint32_t inodeindex,
                     uint32_t units, uint32_t pos) {
    int rc = open_handle(file, 3);
    int changed = 0;
    if (rc == VX_OK) {
        rc = detect_change(file, &changed);
    }
    uint32_t done = 0;
    if (rc == VX_OK) {
        rc = vx_fs_write_at(&done, file->handle, data, length, pos);
    }
    if (rc == VX_OK && done != length) {
        rc = FS_ERR_STORE_FULL;  // a short write with no error: the disk is full
    }
    if (vx_is_disk_full(rc)) {
        rc = FS_ERR_STORE_FULL;
    }
    if (rc != VX_OK) {
        return rc;
    }
    // Our own write moved the file's time: it is no change by others.
    uint32_t now = now_seconds();
    uint32_t mtime = 0;
    vx_fs_get_mtime(file->handle, &mtime);
    // The later of the file's mtime and now is kept. Either way, detect_change then finds mtime <=
    // modifytime after this write, whichever clock is ahead.
    file->modifytime = mtime > now ? mtime : now;
    fs_index_inode_row row = {file->fileindex, inodeindex, now, pos, units};
    if (fs_index_inode_add(&row) != VX_OK) {
        return FS_ERR_INDEX;
    }
    // freesize drops by the whole run, not by the length: a 300000-byte block takes two units,
    // which is 524288 bytes.
    file->freesize -= units * (uint32_t)FS_UNIT_SIZE;
    return VX_OK;
}

int fs_datafile_store(fs_datafile *file, uint32_t length, uint8_t *data, uint32_t *inodeindex) {
    if (file == nullptr || data == nullptr || inodeindex == nullptr || length == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // This is only a quick refusal. The buddy tree can still return FS_ERR_NO_ROOM when the free
    // space is split into runs smaller than the rounded length.
    if (file->freesize < length) {
        return FS_ERR_NO_ROOM;
    }
    if (ensure_tree(file) != VX_OK) {
        return FS_ERR_INDEX;
    }
    uint32_t i = 0, units = 0, pos = 0;
    int rc = fs_buddy_alloc(file->tree, length, &i, &units, &pos);
    if (rc != VX_OK) {
        return rc;
    }
    // The same pointer handed to fs_stored_cipher is then written, so what reaches disk is
    // whatever the cipher left in the caller's buffer.
    fs_stored_cipher(data, length);
    rc = write_run(file, length, data, i, units, pos);
    if (rc != VX_OK) {
        // A failed write gives the run back to the tree, because no index row was added and
        // freesize was never lowered.
        fs_buddy_free(file->tree, i);
        return rc;
    }
    *inodeindex = i;
    return VX_OK;
}

// [start, end) of the 16 KiB chunks covering [o, o + length), capped at datalen.
static void chunk_align(uint32_t o, uint32_t length, uint32_t datalen, uint32_t *start,
                        uint32_t *end) {
    *start = o & ~(uint32_t)(FS_CHUNK_SIZE - 1);
    // The sum is done in 64 bits so that o + length cannot wrap. Example: o = 20000 and length =
    // 1000 give start 16384 and end 32768, or datalen when that is smaller, say 30000.
    uint64_t e = ((uint64_t)o + length + FS_CHUNK_SIZE - 1) & ~(uint64_t)(FS_CHUNK_SIZE - 1);
    *end = e > datalen ? datalen : (uint32_t)e;
}

static int read_exact(fs_datafile *file, uint8_t *buf, uint32_t n, uint64_t at) {
    uint32_t got = 0;
    int rc = vx_fs_read_at(&got, file->handle, buf, n, at);
    return rc == VX_OK && got == n ? (int)VX_OK : (int)FS_ERR_FILE_READ;
}

int fs_datafile_read(fs_datafile *file, uint32_t length, uint8_t *out, uint32_t o, uint32_t datalen,
                     uint32_t pos) {
    // The 64-bit sums keep o + length and pos + datalen from wrapping past these checks. Every
    // failure in this function reports FS_ERR_FILE_READ.
    if (file == nullptr || out == nullptr || length == 0 || (uint64_t)o + length > datalen ||
        (uint64_t)pos + datalen > file->filesize) {
        return FS_ERR_FILE_READ;
    }
    uint32_t start = 0, end = 0;
    chunk_align(o, length, datalen, &start, &end);
    // Whole chunks go straight into the caller's buffer.
    const bool direct = o == start && length == end - start;
    // direct also holds for a last chunk cut short at datalen. Otherwise the chunks go into a
    // scratch window and only the asked slice is copied out, because the cipher restarts at each
    // chunk and deciphering must begin at a chunk start.
    uint8_t *window = out;
    if (open_handle(file, 0) != VX_OK ||
        (!direct && fs_dm_scratch(end - start, &window) != VX_OK)) {
        return FS_ERR_FILE_READ;
    }
    if (start == 0 && end < datalen) {
        // A block is served from its start in windows: read its run ahead.
        vx_fs_prefetch(file->handle, (uint64_t)pos + end, datalen - end);
    }
    int rc = read_exact(file, window, end - start, (uint64_t)pos + start);
    if (rc != VX_OK) {
        return rc;
    }
    fs_stored_cipher(window, end - start);
    if (!direct) {
        memcpy(out, window + (o - start), length);
    }
    return VX_OK;
}

// CRC-32 of a block's bytes as stored, read in windows.
static int stored_crc(fs_datafile *file, uint32_t pos, uint32_t datalen, uint32_t *crc) {
    // The CRC covers the bytes as stored, before deciphering, and each read is at most 1 MiB. A
    // 2.5 MiB block is read as 1 MiB, 1 MiB and 0.5 MiB, each folded into c.
    uint32_t window_size = datalen < CRC_WINDOW ? datalen : (uint32_t)CRC_WINDOW;
    uint8_t *window = nullptr;
    if (fs_dm_scratch(window_size, &window) != VX_OK) {
        return FS_ERR_FILE_READ;
    }
    uint32_t c = 0;
    for (uint32_t done = 0; done < datalen;) {
        uint32_t n = datalen - done < window_size ? datalen - done : window_size;
        int rc = read_exact(file, window, n, (uint64_t)pos + done);
        if (rc != VX_OK) {
            return rc;
        }
        c = crc32_update(c, window, n);
        done += n;
    }
    *crc = c;
    return VX_OK;
}

int fs_datafile_read_checked(uint32_t key, const fs_index_gcid_row *row, uint32_t pos,
                             fs_datafile *file, uint32_t length, uint8_t *out, uint32_t o) {
    if (row == nullptr || file == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // A data file that is gone from disk is handed to fs_dm_drop_file before any read is tried.
    if (!vx_fs_exists(file->path)) {
        fs_index_log(VX_LOG_ERROR, "fs_datafile_read_checked", "data file %u missing",
                     file->fileindex);
        fs_dm_drop_file(file);
        return FS_ERR_FILE_MISSING;
    }
    int rc = fs_datafile_read(file, length, out, o, row->datalen, pos);
    if (rc != VX_OK) {
        return rc;
    }
    int changed = 0;
    if (detect_change(file, &changed) != VX_OK) {
        return FS_ERR_FILE_READ;
    }
    uint32_t now = now_seconds();
    // A CRC pass runs only when the block is marked or the file changed, and more than
    // RECHECK_AFTER seconds have passed since its last check. A clock behind lastchecktime skips
    // the pass. Example: after a check at 1000, a marked read at 19000 returns at once, while one
    // at 19001 re-checks.
    if ((row->need_check == 0 && !changed) || now < row->lastchecktime ||
        now - row->lastchecktime <= RECHECK_AFTER) {
        return VX_OK;
    }
    uint32_t crc = 0;
    rc = stored_crc(file, pos, row->datalen, &crc);
    if (rc != VX_OK) {
        return rc;
    }
    // A match stores now as the block's check time, so the next pass waits another RECHECK_AFTER
    // seconds.
    if (crc == row->crc32) {
        return fs_index_gcid_checked(key, row->offset, row->datalen, now) == VX_OK
                   ? (int)VX_OK
                   : (int)FS_ERR_INDEX;
    }
    fs_index_log(VX_LOG_ERROR, "fs_datafile_read_checked",
                 "block %u/%llu failed its check, crc %08X stored %08X", key,
                 (unsigned long long)row->offset, crc, row->crc32);
    // The block's range under key, from offset to offset + datalen, goes to fs_dm_delete_range.
    // The error is returned even though the read already filled out.
    fs_dm_delete_range(key, row->offset, row->offset + row->datalen);
    fs_stat_add32(&g_fs_stats.upload_check_error_cnt, 1);
    return FS_ERR_CHECK_FAILED;
}

int fs_datafile_free_run(uint32_t inodeindex, fs_datafile *file) {
    if (file == nullptr || ensure_tree(file) != VX_OK) {
        return FS_ERR_INDEX;
    }
    fs_index_inode_row row = {};
    uint32_t pos = 0;
    // row.datalen holds the run's size in units, so fs_datafile_check_run also confirms the row
    // against a zeroed tree node of that size.
    if (fs_index_inode_get(file->fileindex, inodeindex, &row) != VX_OK ||
        fs_datafile_check_run(file, inodeindex, row.datalen, &pos) != VX_OK) {
        return FS_ERR_INDEX;
    }
    // The pending array grows, starting at 16 and then doubling, before the index row is deleted.
    // A failed allocation therefore leaves both the index and the tree unchanged.
    if (file->pending_count == file->pending_capacity) {
        uint32_t capacity = file->pending_capacity == 0 ? 16 : 2 * file->pending_capacity;
        uint32_t *grown = nullptr;
        if (vx_malloc(capacity * (uint32_t)sizeof(uint32_t), &grown) != VX_OK) {
            return FS_ERR_INDEX;
        }
        if (file->pending_count > 0) {
            memcpy(grown, file->pending, file->pending_count * sizeof(uint32_t));
        }
        vx_free(file->pending);
        file->pending = grown;
        file->pending_capacity = capacity;
    }
    if (fs_index_inode_delete(file->fileindex, inodeindex) != VX_OK) {
        return FS_ERR_INDEX;
    }
    // The run stays taken in the tree and freesize does not rise here. Only
    // fs_datafile_release_pending returns the run.
    file->pending[file->pending_count++] = inodeindex;
    fs_stat_add64(&g_fs_stats.total_remove_len, (uint64_t)row.datalen * FS_UNIT_SIZE);
    return VX_OK;
}

int fs_datafile_release_pending(void) {
    for (fs_datafile *f = g_fs_dm.head; f != nullptr; f = f->next) {
        for (uint32_t k = 0; k < f->pending_count && f->tree != nullptr; k++) {
            // freesize rises only for runs that fs_buddy_free accepts. A file without a tree skips
            // its runs but still has its list cleared, and its next fs_datafile_build_map starts
            // from an index that no longer lists them.
            uint32_t units = fs_buddy_node_units(f->tree[0], f->pending[k]);
            if (fs_buddy_free(f->tree, f->pending[k]) == VX_OK) {
                f->freesize += units * (uint32_t)FS_UNIT_SIZE;
            }
        }
        f->pending_count = 0;
    }
    return VX_OK;
}

int fs_datafile_has_pending(void) {
    for (fs_datafile *f = g_fs_dm.head; f != nullptr; f = f->next) {
        if (f->pending_count > 0) {
            return 1;
        }
    }
    return 0;
}

int fs_datafile_check_run(fs_datafile *file, uint32_t inodeindex, uint32_t units, uint32_t *pos) {
    if (ensure_tree(file) != VX_OK) {
        return FS_ERR_FILE_READ;
    }
    uint32_t n = file->tree[0];
    if (inodeindex >= 2 * n - 1 || fs_buddy_node_units(n, inodeindex) != units ||
        file->tree[1 + inodeindex] != 0) {
        return FS_ERR_FILE_READ;
    }
    *pos = fs_buddy_node_pos(n, inodeindex);
    return VX_OK;
}

// A run row that cannot be trusted: its blocks go with it, so nothing reads
// bytes another run may hold.
static int drop_bad_run(fs_datafile *file, const fs_index_inode_row *row) {
    fs_index_log(VX_LOG_ERROR, "fs_datafile_build_map",
                 "bad run row file %u inode %u pos %u units %u", row->fileindex, row->inodeindex,
                 row->pos, row->datalen);
    uint32_t keys[RUN_ROWS_PAGE];
    fs_index_gcid_row blocks[RUN_ROWS_PAGE];
    uint32_t count = 0;
    // Each call starts the search over with no cursor. The loop moves on only because the rows of
    // the previous page were deleted, and a full page of 32 asks for more.
    do {
        int rc = fs_index_gcid_by_run(file->fileindex, row->inodeindex, RUN_ROWS_PAGE, keys, blocks,
                                      &count);
        if (rc != VX_OK) {
            return rc;
        }
        for (uint32_t k = 0; k < count; k++) {
            fs_index_log(VX_LOG_ERROR, "fs_datafile_build_map",
                         "dropping block key %u offset %llu length %u", keys[k],
                         (unsigned long long)blocks[k].offset, blocks[k].datalen);
            rc = fs_index_gcid_delete(keys[k], blocks[k].offset, blocks[k].datalen);
            if (rc != VX_OK) {
                return rc;
            }
            // The block's range is also cut from any cached range list for its key, so the cache
            // agrees with the index.
            range_list *ranges = fs_dm_cache_ranges(keys[k]);
            if (ranges != nullptr) {
                range r = {blocks[k].offset, blocks[k].datalen};
                range_node *unused = nullptr;
                range_list_sub(&r, ranges, nullptr, &unused);
            }
        }
    } while (count == RUN_ROWS_PAGE);
    g_fs_dm.generation++;
    // The run's own row is deleted only after all its blocks. A failure midway leaves the run
    // listed, and it is dropped again on the next build.
    return fs_index_inode_delete(file->fileindex, row->inodeindex);
}

static bool row_fits(uint32_t n, const fs_index_inode_row *row) {
    // Example with 2048 units: inode 1 must hold 1024 units at pos 0, and inode 2 must hold 1024
    // units at 256 MiB.
    return row->inodeindex < 2 * n - 1 && row->datalen == fs_buddy_node_units(n, row->inodeindex) &&
           row->pos == fs_buddy_node_pos(n, row->inodeindex);
}

int fs_datafile_build_map(fs_datafile *file) {
    uint32_t *tree = nullptr;
    // 0x20000000 / 0x40000 gives 2048 units, a power of two as fs_buddy_create requires.
    int rc = fs_buddy_create(file->filesize / FS_UNIT_SIZE, &tree);
    if (rc != VX_OK) {
        return rc;
    }
    uint64_t used = 0;
    fs_index_inode_row rows[INODE_PAGE];
    uint32_t count = 0, first = 0;
    do {
        rc = fs_index_inode_page(file->fileindex, first, INODE_PAGE, rows, &count);
        for (uint32_t k = 0; rc == VX_OK && k < count; k++) {
            // A row that does not fit the tree, or that overlaps a run already taken, is dropped
            // together with its blocks.
            if (row_fits(tree[0], &rows[k]) && fs_buddy_take(tree, rows[k].inodeindex) == VX_OK) {
                used += rows[k].datalen;
            } else {
                rc = drop_bad_run(file, &rows[k]);
            }
        }
        // Rows come in inodeindex order; a row past the last moves on, a
        // run of equal indexes (dropped together) cannot hold the scan.
        if (count > 0) {
            uint32_t last = rows[count - 1].inodeindex;
            // No index follows UINT32_MAX, so the scan stops here instead of wrapping first back
            // to 0.
            if (last == UINT32_MAX) {
                break;
            }
            first = last + 1;
        }
    } while (rc == VX_OK && count == INODE_PAGE);
    if (rc != VX_OK) {
        vx_free(tree);
        return FS_ERR_INDEX;
    }
    // Runs freed before the last save are still listed by the saved index.
    for (uint32_t k = 0; k < file->pending_count; k++) {
        // Pending runs have had their rows deleted but are not yet released. They are taken again
        // here and counted as used.
        if (fs_buddy_take(tree, file->pending[k]) == VX_OK) {
            used += fs_buddy_node_units(tree[0], file->pending[k]);
        }
    }
    vx_free(file->tree);
    file->tree = tree;
    uint64_t used_bytes = used * FS_UNIT_SIZE;
    // used is in units. A sum at or past filesize leaves freesize at 0 rather than wrapping.
    file->freesize = used_bytes >= file->filesize ? 0 : file->filesize - (uint32_t)used_bytes;
    return VX_OK;
}
