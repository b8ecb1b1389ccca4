// Saving the working copy to the index file and loading it back.
//
// A save writes a temporary file beside the index, syncs it and renames it
// over the old one, so a crash or a full disk leaves the last good file.
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "common/mempool.h"
#include "common/vx_log_hook.h"
#include "fs/fs_errors.h"
#include "fs/fs_index_codec.h"
#include "fs/fs_index_internal.h"
#include "fs/fs_index_os.h"
#include "platform/vx_fs_replace.h"

static const int k_file_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

static int suffixed(const char *suffix, char *out, size_t out_size) {
    int n = snprintf(out, out_size, "%s%s", g_fs_index.path, suffix);
    return n > 0 && (size_t)n < out_size ? VX_OK : VX_ERR_BUFFER_TOO_SMALL;
}

static void crc_known(uint32_t crc) {
    fs_index_stat_add(&g_fs_index.stats.calc_crc_cnt);
    fs_index_stat_set(&g_fs_index.stats.current_index_crc, crc);
}

int fs_index_file_crc(uint32_t *crc) {
    if (crc == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = fs_os_crc_file(g_fs_index.path, crc);
    if (rc == VX_OK) {
        crc_known(*crc);
    }
    return rc;
}

// Keeps the CRC of the file as it now is: the one SQLite's own pass over it
// saw, or, when that pass did not cover it, one read of the file.
static void keep_file_crc(sqlite3 *file) {
    uint32_t crc = 0;
    if (file != nullptr && fs_index_file_seen_crc(file, &crc) == SQLITE_OK) {
        crc_known(crc);
        g_fs_index.file_crc = crc;
    } else if (fs_index_file_crc(&crc) == VX_OK) {
        g_fs_index.file_crc = crc;
    }
}

int fs_index_file_info(uint32_t *mtime, uint32_t *size) {
    if (mtime == nullptr || size == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint64_t bytes = 0;
    if (fs_os_file_info(g_fs_index.path, mtime, &bytes) != 0) {
        return FS_ERR_INDEX;
    }
    *size = bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)bytes;
    return VX_OK;
}

int fs_index_reset_file(void) {
    char path[FS_INDEX_PATH_MAX + 16];
    int rc = fs_os_delete(g_fs_index.path);
    static const char *const suffixes[] = {"-journal", ".tmp"};
    for (const char *suffix : suffixes) {
        if (suffixed(suffix, path, sizeof(path)) == VX_OK) {
            fs_os_delete(path);
        }
    }
    fs_index_stat_add(&g_fs_index.stats.index_file_reset_cnt);
    return rc;
}

// Copies all pages of src's "main" into dst's; the destination's error code.
static int backup(sqlite3 *dst, sqlite3 *src) {
    sqlite3_backup *b = sqlite3_backup_init(dst, "main", src, "main");
    if (b == nullptr) {
        return sqlite3_errcode(dst);
    }
    sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    return sqlite3_errcode(dst);
}

// Writes the working copy into the temporary file and syncs it; *crc is
// the CRC of what was written, when the writes showed it.
static int write_temp(const char *tmp, uint32_t *crc, bool *crc_seen) {
    fs_os_delete(tmp);
    sqlite3 *file = nullptr;
    int rc = fs_index_open_file(tmp, k_file_flags, &file);
    if (rc != SQLITE_OK) {
        return FS_ERR_INDEX;
    }
    // A fresh file needs no journal: until the rename nobody reads it, so
    // its writes may also leave in large pieces. The commit syncs it, once.
    rc = fs_index_exec(file, "PRAGMA journal_mode=OFF");
    if (rc == SQLITE_OK) {
        rc = fs_index_exec(file, "PRAGMA synchronous=FULL");
    }
    if (rc == SQLITE_OK) {
        rc = fs_index_file_batch_writes(file);
    }
    if (rc == SQLITE_OK) {
        rc = backup(file, g_fs_index.db);
    }
    *crc_seen = rc == SQLITE_OK && fs_index_file_seen_crc(file, crc) == SQLITE_OK;
    if (sqlite3_close(file) != SQLITE_OK && rc == SQLITE_OK) {
        rc = SQLITE_IOERR;
    }
    return rc;
}

static int save(void) {
    fs_index_state *g = &g_fs_index;
    if (g->dirty == 0) {
        return VX_OK;
    }
    uint32_t dirty = g->dirty;
    g->dirty = 0;
    if (fs_os_exists(g->path)) {
        uint32_t crc = 0;
        if (fs_index_file_crc(&crc) == VX_OK && crc != g->file_crc) {
            fs_index_stat_add(&g->stats.runtime_index_broken_cnt);
            fs_index_log(VX_LOG_ERROR, "fs_syn_index", "runtime index file broken");
            fs_index_reset_file();
        }
    }
    char tmp[FS_INDEX_PATH_MAX + 16], journal[FS_INDEX_PATH_MAX + 16];
    int rc = suffixed(".tmp", tmp, sizeof(tmp));
    if (rc == VX_OK) {
        rc = suffixed("-journal", journal, sizeof(journal));
    }
    uint32_t crc = 0;
    bool crc_seen = false;
    if (rc == VX_OK) {
        rc = write_temp(tmp, &crc, &crc_seen);
    }
    // A journal left by an earlier crash would be played back into the new file.
    if (rc == VX_OK) {
        rc = fs_os_delete(journal);
    }
    if (rc == VX_OK) {
        rc = vx_fs_replace(tmp, g->path);
    }
    if (rc != VX_OK) {
        fs_os_delete(tmp);
        g->dirty += dirty;
        fs_index_log(VX_LOG_ERROR, "fs_syn_index", "index save error, ret = %d.", rc);
        return rc;
    }
    if (crc_seen) {
        crc_known(crc);
        g->file_crc = crc;
    } else {
        keep_file_crc(nullptr);
    }
    return VX_OK;
}

static int load(void) {
    fs_index_state *g = &g_fs_index;
    sqlite3 *file = nullptr;
    if (fs_index_open_file(g->path, k_file_flags, &file) != SQLITE_OK) {
        keep_file_crc(nullptr);
        return FS_ERR_INDEX;
    }
    // A failed load discards the working copy, so its pages need no
    // rollback copies while they are overwritten.
    fs_index_exec(g->db, "PRAGMA journal_mode=OFF");
    int rc = backup(g->db, file);
    fs_index_exec(g->db, "PRAGMA journal_mode=MEMORY");
    fs_index_gcid_forget_bounds();
    // Taken after the backup: opening may have rolled a journal back into
    // the file, and the backup read every page of it.
    keep_file_crc(file);
    sqlite3_close(file);
    return rc;
}

int fs_index_sync(int save_flag) {
    if (g_fs_index.db == nullptr) {
        return FS_ERR_INDEX;
    }
    return save_flag ? save() : load();
}
