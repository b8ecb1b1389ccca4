// The requests as the file-store worker runs them.
#include <cerrno>
#include <cstring>

#include "common/crc32.h"
#include "common/mempool.h"
#include "common/vx_log_hook.h"
#include "fs/fs_buddy.h"
#include "fs/fs_dm.h"
#include "fs/fs_errors.h"
#include "fs/fs_index.h"
#include "fs/fs_space.h"
#include "fs/fs_stats.h"
#include "fs/fs_store.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_time.h"
#include "platform/vx_disk_full.h"

// Offers the block to the open files in order: 0, 12309 when none has
// room, or the first other error.
static int store_in_open_files(fs_request *req, fs_datafile **file, uint32_t *inodeindex) {
    // The walk goes from the head of the open-file list, and only FS_ERR_NO_ROOM moves on to the
    // next file. Any other result, success or a real error, stops the walk and sets *file to that
    // file, so an error in one file is never retried in another.
    for (fs_datafile *f = g_fs_dm.head; f != nullptr; f = f->next) {
        int rc = fs_datafile_store(f, (uint32_t)req->length, req->data, inodeindex);
        if (rc != FS_ERR_NO_ROOM) {
            *file = f;
            return rc;
        }
    }
    return FS_ERR_NO_ROOM;
}

// Makes a new data file, records it in the index, then stores the block in it. If the index or the
// store step fails, the new index row and the file on disk are both removed, so a failed request
// leaves no empty file. The file-count limit is checked first and reported as FS_ERR_STORE_FULL.
static int store_in_new_file(fs_request *req, fs_datafile **file, uint32_t *inodeindex) {
    if (g_fs_dm.file_count >= g_fs_dm.max_file_num) {
        return FS_ERR_STORE_FULL;
    }
    fs_datafile *f = nullptr;
    int rc = fs_datafile_open(&f, nullptr, 1);
    if (rc != VX_OK) {
        // No room on the disk for another file is a full store.
        return vx_is_disk_full(rc) || rc == VX_ERR_FILE_SIZE ? (int)FS_ERR_STORE_FULL : rc;
    }
    // The file is in the index before any block goes into it. If the store then fails, that row is
    // deleted again just below.
    rc = fs_index_file_add(f->fileindex, f->path, f->filesize, f->freesize, f->modifytime);
    if (rc == VX_OK) {
        rc = fs_datafile_store(f, (uint32_t)req->length, req->data, inodeindex);
        if (rc != VX_OK) {
            fs_index_file_delete(f->fileindex);
        }
    }
    if (rc != VX_OK) {
        // The path is copied out because f is not used after fs_datafile_free, and the delete
        // still needs the name.
        char path[FS_PATH_MAX];
        memcpy(path, f->path, sizeof(path));
        fs_datafile_free(f, 1);
        vx_fs_delete(path);
        return rc;
    }
    *file = f;
    return VX_OK;
}

// Placement tries the cheapest option first and grows the store only as the last resort. Only
// FS_ERR_NO_ROOM moves to the next step; any other error from a step is returned unchanged.
static int place_block(fs_request *req, fs_datafile **file, uint32_t *inodeindex) {
    int rc = store_in_open_files(req, file, inodeindex);
    // Runs freed since the last save rejoin only after a save: make one and
    // try again before growing the store.
    if (rc == FS_ERR_NO_ROOM && fs_datafile_has_pending() && fs_dm_save() == VX_OK) {
        rc = store_in_open_files(req, file, inodeindex);
    }
    if (rc == FS_ERR_NO_ROOM) {
        rc = store_in_new_file(req, file, inodeindex);
    }
    return rc;
}

// A block whose range [offset, offset+length) already has any index row is treated as stored and
// succeeds without writing. Otherwise the data is checked against its bcid, placed, described by a
// new row, and indexed under the gcid's key (made here for a new gcid). Finally the key's cached
// range list is updated.
static int op_store(fs_request *req) {
    uint32_t key = 0;
    fs_index_gcid_row row = {};
    uint32_t count = 0;
    // found is kept because the key is added further down only when this lookup did not find it.
    int found = fs_index_key_get(req->gcid, &key);
    if (found == VX_OK) {
        int rc = fs_index_gcid_query(key, req->offset, req->offset + req->length, 1, &row, &count);
        if (rc != VX_OK) {
            return rc;
        }
        if (count > 0) {
            return VX_OK;
        }
    } else if (found != FS_ERR_NOT_FOUND) {
        return found;
    }
    // The content is checked against its bcid before any run is taken in a file, so bad data costs
    // no space.
    int rc = fs_check_bcid(req->data, (uint32_t)req->length, req->bcid);
    if (rc != VX_OK) {
        return rc;
    }
    fs_datafile *file = nullptr;
    uint32_t inodeindex = 0;
    rc = place_block(req, &file, &inodeindex);
    if (rc != VX_OK) {
        return rc;
    }
    row.offset = req->offset;
    row.datalen = (uint32_t)req->length;
    row.fileindex = file->fileindex;
    row.inodeindex = inodeindex;
    vx_time(&row.lastchecktime);
    row.crc32 = crc32_calc(req->data, (uint32_t)req->length);
    // rc is VX_OK here from place_block, so a gcid that already had a key goes straight to adding
    // the row.
    if (found != VX_OK) {
        rc = fs_index_key_add(req->gcid, &key);
    }
    if (rc == VX_OK) {
        rc = fs_index_gcid_add(key, &row);
    }
    if (rc == VX_OK) {
        // The range is recorded only when the cache holds a range list for the key. The node
        // output of range_list_add is not used.
        fs_dm_cache_add(key);
        range_list *ranges = fs_dm_cache_ranges(key);
        range r = {req->offset, req->length};
        range_node *unused = nullptr;
        if (ranges != nullptr) {
            range_list_add(&r, ranges, nullptr, &unused);
        }
        return VX_OK;
    }
    // The run taken in the file is given back so an index failure does not leak space. The caller
    // sees FS_ERR_INDEX whatever the underlying error was.
    fs_datafile_free_run(inodeindex, file);
    return FS_ERR_INDEX;
}

// A gcid with no key is counted as a removal and reported as success.
static int op_delete_range(fs_request *req) {
    uint32_t key = 0;
    if (fs_index_key_get(req->gcid, &key) != VX_OK) {
        fs_stat_add32(&g_fs_stats.opt_remove_cnt, 1);
        return VX_OK;
    }
    uint64_t end = req->offset + req->length;
    // The end saturates on overflow. For example, offset UINT64_MAX-10 with length 20 wraps to 9,
    // which is below the offset, so end becomes UINT64_MAX and the delete runs to the end of the
    // gcid.
    if (end < req->offset) {
        end = UINT64_MAX;
    }
    return fs_dm_delete_range(key, req->offset, end);
}

// The hint's block, read without the index; 0 or any failure.
static int read_by_hint(fs_request *req) {
    // The hint is used only if its file is still open, its generation matches the current one, and
    // the requested range lies inside the hinted block. For example, hint offset 1000 with datalen
    // 4096 and a request for 1000 bytes at 2000 passes, since 3000 <= 5096. The read then starts
    // 1000 bytes into the block.
    const fs_read_hint *h = &req->hint;
    fs_datafile *file = fs_dm_find_file(h->fileindex);
    if (file == nullptr || h->reserved1 != fs_dm_generation() || req->offset < h->offset ||
        req->offset + req->length > h->offset + h->datalen) {
        return FS_ERR_READ;
    }
    // A hint comes from a caller's memory: it must still name a taken run.
    uint32_t units = 0, pos = 0;
    // The run index is worked out from the hinted position, and fs_datafile_check_run must report
    // a taken run of that size at exactly that position. Otherwise the hint names space that is
    // freed or reused.
    if (fs_buddy_units(h->datalen, &units) != VX_OK ||
        fs_datafile_check_run(file,
                              (h->pos / FS_UNIT_SIZE + file->filesize / FS_UNIT_SIZE) / units - 1,
                              units, &pos) != VX_OK ||
        pos != h->pos) {
        return FS_ERR_READ;
    }
    return fs_datafile_read(file, (uint32_t)req->length, req->data,
                            (uint32_t)(req->offset - h->offset), h->datalen, h->pos);
}

// The range is read block by block. Each query returns one row for [p, end), and a row starting
// after p is a gap, so the whole range counts as not held. For example, a request for [100,300)
// with rows [0,200) and [200,400) copies 100 bytes from 100 bytes into the first block, then 100
// bytes from the start of the second.
static int read_by_lookup(fs_request *req) {
    uint32_t key = 0;
    if (fs_index_key_get(req->gcid, &key) != VX_OK) {
        return FS_ERR_RANGE_NOT_HELD;
    }
    uint64_t end = req->offset + req->length;
    uint64_t p = req->offset;
    while (p < end) {
        fs_index_gcid_row row = {};
        uint32_t count = 0;
        if (fs_index_gcid_query(key, p, end, 1, &row, &count) != VX_OK) {
            return FS_ERR_READ;
        }
        if (count == 0 || row.offset > p) {
            return FS_ERR_RANGE_NOT_HELD;
        }
        uint64_t block_end = row.offset + row.datalen;
        uint32_t n = (uint32_t)((block_end < end ? block_end : end) - p);
        fs_datafile *file = fs_dm_find_file(row.fileindex);
        fs_index_inode_row inode = {};
        uint32_t pos = 0;
        uint32_t units = 0;
        // A row naming a missing file or inode gives FS_ERR_NOT_FOUND, which op_read reports as
        // FS_ERR_READ.
        if (file == nullptr || fs_index_inode_get(row.fileindex, row.inodeindex, &inode) != VX_OK) {
            return FS_ERR_NOT_FOUND;
        }
        // The row's length in units must match the inode, and the inode's run must be taken at the
        // inode's position. Any mismatch is a file-read error rather than a read of unrelated
        // bytes.
        if (fs_buddy_units(row.datalen, &units) != VX_OK || units != inode.datalen ||
            fs_datafile_check_run(file, row.inodeindex, inode.datalen, &pos) != VX_OK ||
            pos != inode.pos) {
            return FS_ERR_FILE_READ;
        }
        int rc = fs_datafile_read_checked(key, &row, pos, file, n, req->data + (p - req->offset),
                                          (uint32_t)(p - row.offset));
        if (rc != VX_OK) {
            return rc;
        }
        // The hint is rewritten after each block, so after a read that spans several blocks it
        // names the last one read.
        req->hint.fileindex = row.fileindex;
        req->hint.offset = row.offset;
        req->hint.datalen = row.datalen;
        req->hint.reserved1 = fs_dm_generation();
        req->hint.pos = pos;
        p += n;
    }
    return VX_OK;
}

// The hint path counts a read and a cache hit before it tries. When it fails, the hint is cleared
// and the lookup path counts its own read and length.
static int op_read(fs_request *req) {
    if (!req->lookup) {
        fs_stat_add32(&g_fs_stats.opt_read_cnt, 1);
        fs_stat_add32(&g_fs_stats.read_cache_hit_cnt, 1);
        fs_stat_add64(&g_fs_stats.total_read_len, req->length);
        if (read_by_hint(req) == VX_OK) {
            return VX_OK;
        }
        // The cleared hint is not reused; read_by_lookup fills it in again only on success.
        memset(&req->hint, 0, sizeof(req->hint));
    }
    fs_stat_add32(&g_fs_stats.opt_read_cnt, 1);
    fs_stat_add64(&g_fs_stats.total_read_len, req->length);
    int rc = read_by_lookup(req);
    // Every error except FS_ERR_RANGE_NOT_HELD becomes FS_ERR_READ, so callers can tell data not
    // held from a failed read.
    return rc == VX_OK || rc == FS_ERR_RANGE_NOT_HELD ? rc : (int)FS_ERR_READ;
}

// Each gcid is copied into its own allocation and added to the caller's list. A nonzero return
// reports a failed allocation or insert, and on a failed insert the copy is freed so the list
// holds only entries it owns.
static int append_gcid(void *user, const uint8_t gcid[FS_INDEX_GCID_LEN]) {
    list *gcids = (list *)user;
    uint8_t *copy = nullptr;
    if (vx_malloc(FS_GCID_LEN, &copy) != VX_OK) {
        return 1;
    }
    memcpy(copy, gcid, FS_GCID_LEN);
    if (list_insert(&gcids->head, gcids, copy) != VX_OK) {
        vx_free(copy);
        return 1;
    }
    return 0;
}

// An unknown periodic sub-operation is refused with VX_ERR_BAD_ARGUMENT.
static int op_periodic(fs_request *req) {
    switch (req->sub_op) {
        case FS_PERIODIC_SAVE:
            return fs_dm_save();
        case FS_PERIODIC_SWEEP:
            return fs_sweep_files();
        case FS_PERIODIC_SPACE:
            return fs_update_space();
        default:
            return VX_ERR_BAD_ARGUMENT;
    }
}

// A map is built only for open files that have no tree yet. fs_datafile_build_map's result is
// ignored, so this always reports VX_OK.
static int op_build_maps(void) {
    for (fs_datafile *f = g_fs_dm.head; f != nullptr; f = f->next) {
        if (f->tree == nullptr) {
            fs_datafile_build_map(f);
        }
    }
    return VX_OK;
}

// Any non-null request returns VX_OK; the operation's own outcome goes into req->result. A stop
// request runs even when the store is not running.
int fs_worker_run(fs_request *req) {
    if (req == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The store may have stopped since the request was posted.
    if (req->op != FS_OP_STOP && fs_get_state() != FS_STATE_RUNNING) {
        // Space requests get their own not-running code; all others get FS_ERR_NOT_RUNNING.
        req->result = req->op == FS_OP_SPACE ? FS_ERR_SPACE_NOT_RUNNING : FS_ERR_NOT_RUNNING;
        return VX_OK;
    }
    int rc = VX_OK;
    switch (req->op) {
        case FS_OP_STORE:
            rc = op_store(req);
            break;
        case FS_OP_DELETE_RANGE:
            rc = op_delete_range(req);
            break;
        case FS_OP_READ:
            rc = op_read(req);
            break;
        case FS_OP_GCID_INFO:
            rc = req->ranges != nullptr ? fs_dm_get_gcid_info(req->gcid, req->ranges)
                                        : (int)VX_ERR_BAD_ARGUMENT;
            break;
        case FS_OP_GCID_LIST:
            rc = req->gcids != nullptr ? fs_index_gcid_list(append_gcid, req->gcids)
                                       : (int)VX_ERR_BAD_ARGUMENT;
            break;
        case FS_OP_SPACE:
            rc = fs_compute_space(&req->quota, &req->used, &req->free_disk);
            break;
        case FS_OP_PERIODIC:
            rc = op_periodic(req);
            break;
        case FS_OP_INDEX_CRC:
            rc = fs_index_file_crc(&req->crc) == VX_OK ? (int)VX_OK : (int)FS_ERR_READ;
            break;
        case FS_OP_STOP:
            rc = fs_store_close();
            req->result = rc;
            // req->result is set before the completion callback runs. The early return skips the
            // shared result assignment below.
            if (req->callback != nullptr) {
                ((fs_uninit_done_cb)req->callback)(rc);
            }
            return VX_OK;
        case FS_OP_BUILD_MAPS:
            rc = op_build_maps();
            break;
        default:
            rc = VX_ERR_BAD_ARGUMENT;
            break;
    }
    req->result = rc;
    return VX_OK;
}
