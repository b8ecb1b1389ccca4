// Checking an existing index file: integrity (with a repair), format
// version (with migrations). The product id is checked on the working copy.
#include <cstdio>
#include <strings.h>

#include "common/vx_log_hook.h"
#include "fs/fs_errors.h"
#include "fs/fs_index_codec.h"
#include "fs/fs_index_internal.h"
#include "fs/fs_index_os.h"
#include "fs/fs_index_repair.h"

// Both connections here go through fs_index_open_file, so the file is read through the cipher VFS
// under the index key.
static const int k_file_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// "PRAGMA integrity_check;" on the keyed file; a damaged file is repaired.
static int sqlite_check_indexfile(void) {
    fs_index_state *g = &g_fs_index;
    sqlite3 *file = nullptr;
    // A file that cannot be opened gives FS_ERR_INDEX_OPEN, and fs_check_indexfile then deletes
    // it.
    if (fs_index_open_file(g->path, k_file_flags, &file) != SQLITE_OK) {
        return FS_ERR_INDEX_OPEN;
    }
    sqlite3_stmt *stmt = nullptr;
    // rc starts as an error and damaged as 0. A failed prepare, no row or a NULL text therefore
    // fails the check without trying a repair.
    int rc = FS_ERR_INDEX;
    int damaged = 0;
    if (sqlite3_prepare_v2(file, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const char *text = (const char *)sqlite3_column_text(stmt, 0);
        if (text != nullptr) {
            // Only a first row starting with "ok", in any case, counts as whole; any other report
            // marks the file damaged.
            damaged = strncasecmp(text, "ok", 2) != 0;
            rc = damaged ? (int)FS_ERR_INDEX : (int)VX_OK;
        }
    }
    // The check's statement and connection are finished before any repair starts on the same file.
    sqlite3_finalize(stmt);
    sqlite3_close(file);
    if (damaged) {
        uint32_t mtime = 0;
        uint64_t size = 0;
        // size stays 0 when the file's info cannot be read, and that 0 is what the repair gets.
        fs_os_file_info(g->path, &mtime, &size);
        fs_index_log(VX_LOG_ERROR, "fs_sqlite_check_indexfile", "index file damaged, try to fix.");
        // The repair's result replaces the check's error, so a repaired file goes on to the
        // version check.
        rc = fs_index_repair(size);
    }
    return rc;
}

// For 10004, adds the product_id column and fills it with this node's product id; 10005 skips that
// step. Both then run every statement of k_fs_index_indexes and stamp FS_INDEX_VERSION. Any failed
// step returns FS_ERR_INDEX and leaves the rollback to migrate.
static int migrate_steps(sqlite3 *file, uint32_t version) {
    fs_index_state *g = &g_fs_index;
    if (version == FS_INDEX_VERSION_10004) {
        char sql[128];
        snprintf(sql, sizeof(sql), "ALTER TABLE %s ADD %s %s", "tbl_check", "product_id",
                 "INTERGER");
        if (fs_index_exec(file, sql) != SQLITE_OK) {
            return FS_ERR_INDEX;
        }
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(file, "UPDATE tbl_check SET product_id = ? WHERE checkstr=?", -1,
                               &stmt, nullptr) != SQLITE_OK) {
            return FS_ERR_INDEX;
        }
        // The unsigned 32-bit id is bound as a 64-bit integer, so large ids do not turn negative.
        sqlite3_bind_int64(stmt, 1, g->product_id);
        sqlite3_bind_text(stmt, 2, FS_INDEX_CHECKSTR, -1, SQLITE_STATIC);
        int step = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (step != SQLITE_DONE) {
            return FS_ERR_INDEX;
        }
    }
    for (const char *sql : k_fs_index_indexes) {
        if (fs_index_exec(file, sql) != SQLITE_OK) {
            return FS_ERR_INDEX;
        }
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(file, "UPDATE tbl_check SET version = ? WHERE checkstr=?", -1, &stmt,
                           nullptr) != SQLITE_OK) {
        return FS_ERR_INDEX;
    }
    sqlite3_bind_int(stmt, 1, FS_INDEX_VERSION);
    sqlite3_bind_text(stmt, 2, FS_INDEX_CHECKSTR, -1, SQLITE_STATIC);
    int step = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return step == SQLITE_DONE ? (int)VX_OK : (int)FS_ERR_INDEX;
}

// One transaction: a migration cut short anywhere leaves the old version
// whole (the journal puts it back), and the next open migrates it again.
static int migrate(sqlite3 *file, uint32_t version) {
    // Only 10004 and 10005 have a path forward; any other stored version fails here without
    // touching the file.
    if (version != FS_INDEX_VERSION_10004 && version != FS_INDEX_VERSION_10005) {
        return FS_ERR_INDEX;
    }
    if (fs_index_exec(file, "BEGIN") != SQLITE_OK) {
        return FS_ERR_INDEX;
    }
    int rc = migrate_steps(file, version);
    if (rc == VX_OK && fs_index_exec(file, "COMMIT") != SQLITE_OK) {
        rc = FS_ERR_INDEX;
    }
    // A failed step and a failed COMMIT both end in ROLLBACK.
    if (rc != VX_OK) {
        fs_index_exec(file, "ROLLBACK");
    }
    return rc;
}

// Deletes the data files an unusable index lists. Their paths come from the
// fileindex alone: the stored filename could name any file.
static void delete_listed_datafiles(sqlite3 *file) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(file, k_fs_index_statements[FS_SQL_FILE_PAGE], -1, &stmt, nullptr) !=
        SQLITE_OK) {
        return;
    }
    // Pages through the file rows 128 at a time: parameter 1 is the fileindex to start from and
    // parameter 2 is the row count.
    int64_t next = 0;
    for (;;) {
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, next);
        sqlite3_bind_int(stmt, 2, 128);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            int64_t fileindex = sqlite3_column_int64(stmt, 0);
            rows++;
            // A value outside uint32_t still counts toward the page, so paging goes on, but it
            // does not move next.
            if (fileindex < 0 || fileindex > UINT32_MAX) {
                continue;
            }
            char path[FS_INDEX_PATH_MAX + 32];
            if (fs_index_datafile_path((uint32_t)fileindex, path, sizeof(path)) == VX_OK) {
                fs_os_delete(path);
            }
            // For example, a page that ends at fileindex 500 makes the next page start at 501.
            next = fileindex + 1;
        }
        // A short page is the last one. next passes UINT32_MAX only after fileindex UINT32_MAX,
        // and no higher fileindex can follow.
        if (rows < 128 || next > UINT32_MAX) {
            break;
        }
    }
    sqlite3_finalize(stmt);
}

// Checks integrity first, then the format version. A failed check or repair deletes the file and
// gives FS_ERR_INDEX_DAMAGED. An unreadable version gives FS_ERR_INDEX. A version that cannot be
// migrated deletes the listed data files but leaves the index file for the caller.
int fs_check_indexfile(void) {
    fs_index_state *g = &g_fs_index;
    int rc = sqlite_check_indexfile();
    if (rc != VX_OK) {
        fs_index_log(VX_LOG_ERROR, "fs_check_indexfile", "fs rebuild index file error, ret = %d.",
                     rc);
        fs_index_reset_file();
        return FS_ERR_INDEX_DAMAGED;
    }
    sqlite3 *file = nullptr;
    if (fs_index_open_file(g->path, k_file_flags, &file) != SQLITE_OK) {
        return FS_ERR_INDEX;
    }
    uint32_t version = 0;
    rc = fs_index_check_value(file, "SELECT version FROM tbl_check WHERE checkstr=?", &version);
    if (rc != VX_OK) {
        sqlite3_close(file);
        return FS_ERR_INDEX;
    }
    if (version != FS_INDEX_VERSION && migrate(file, version) != VX_OK) {
        // Runs before the connection closes, because it reads the file rows through it.
        delete_listed_datafiles(file);
        fs_index_log(VX_LOG_ERROR, "fs_check_indexfile",
                     "fs check index file version error, ret = %d, version = %u,current fs "
                     "version = %u",
                     FS_ERR_INDEX_VERSION, version, (uint32_t)FS_INDEX_VERSION);
        rc = FS_ERR_INDEX_VERSION;
    }
    sqlite3_close(file);
    return rc;
}
