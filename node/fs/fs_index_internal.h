// State shared by the index database's files; not for other modules.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "fs/fs_index.h"

enum {
    FS_INDEX_PATH_MAX = 1024,
    FS_INDEX_VERSION_10004 = 10004,
    FS_INDEX_VERSION_10005 = 10005,
};

// Statements of the working copy, prepared once at open.
enum {
    FS_SQL_KEY_ADD,
    FS_SQL_KEY_GET,
    FS_SQL_KEY_DELETE,
    FS_SQL_KEY_GCID,
    FS_SQL_KEYS,
    FS_SQL_FILE_ADD,
    FS_SQL_FILE_DELETE,
    FS_SQL_FILE_UPDATE,
    FS_SQL_FILE_PAGE,
    FS_SQL_INODE_ADD,
    FS_SQL_INODE_DELETE,
    FS_SQL_INODE_DELETE_FILE,
    FS_SQL_INODE_PAGE,
    FS_SQL_INODE_GET,
    FS_SQL_GCID_ADD,
    FS_SQL_GCID_CHECKED,
    FS_SQL_GCID_MARK,
    FS_SQL_GCID_DELETE,
    FS_SQL_GCID_DELETE_FILE,
    FS_SQL_GCID_QUERY,
    FS_SQL_GCID_SCAN,
    FS_SQL_GCID_BY_RUN,
    FS_SQL_COUNT,
};

typedef struct fs_index_state {
    sqlite3 *db;  // the working copy; NULL when closed
    sqlite3_stmt *stmt[FS_SQL_COUNT];
    char store_dir[FS_INDEX_PATH_MAX];
    char path[FS_INDEX_PATH_MAX];
    uint32_t product_id;
    uint32_t dirty;
    uint32_t file_crc;  // of the file after the last save or load
    int metakey_result;
    // Bounds of tbl_gcid's datalen, so the overlap query can seek: a block
    // overlapping [s, e) starts in [min(s, e) - len_max, max(s, e) - len_min].
    // Taken when first needed after the working copy was filled (known 0
    // until then), widened by every insert. gcid_odd: some offset or datalen
    // is text or a blob (a foreign file), so the query scans.
    int gcid_bounds_known;
    sqlite3_int64 gcid_len_max;
    sqlite3_int64 gcid_len_min;
    int gcid_odd;
    uint8_t metakey[FS_INDEX_METAKEY_LEN];
    fs_index_stats stats;  // written through fs_index_stat_* only
} fs_index_state;

extern fs_index_state g_fs_index;

// Counters are read from other threads: whole-value atomic access.
void fs_index_stat_set(uint32_t *field, uint32_t value);
void fs_index_stat_add(uint32_t *field);

// Schema and check-row texts.
extern const char *const k_fs_index_tables[5];
extern const char *const k_fs_index_indexes[2];
// Statement texts of the working copy, by FS_SQL_*.
extern const char *const k_fs_index_statements[FS_SQL_COUNT];

// Runs one statement with no result rows; SQLite's code.
int fs_index_exec(sqlite3 *db, const char *sql);
// One u32 column of the check row ("SELECT <column> FROM tbl_check WHERE
// checkstr=?"): 12307 without a row, 12297 on failure.
int fs_index_check_value(sqlite3 *db, const char *sql, uint32_t *value);

// Takes the datalen bounds of tbl_gcid anew: 0 or 12297 (then unknown).
// fs_index_gcid_forget_bounds marks them unknown: the working copy changed
// behind the row calls.
int fs_index_gcid_bounds(void);
void fs_index_gcid_forget_bounds(void);
int fs_index_gcid_bounds(void);

// Integrity, version and migration of an existing file: 0, 12297, 12303,
// 12310 (file deleted), 12311 (data files and file deleted).
int fs_check_indexfile(void);

// Derived path of a data file.
int fs_index_datafile_path(uint32_t fileindex, char *out, uint32_t out_size);

// Log line of the index (log id of the store).
void fs_index_log(int level, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
