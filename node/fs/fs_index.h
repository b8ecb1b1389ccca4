// The cache store's index database.
//
// The working copy is an in-memory SQLite database; "zeph_kernel_orvant.db"
// in the store folder is its enciphered image, written and read with the
// backup API. Opening checks the file (integrity with a repair, format
// version with migrations, product id) and makes a fresh index when the
// file is missing or lost. Everything runs on the file-store worker, except
// fs_index_read_metakey and fs_index_get_stats, which only read cached values.
#pragma once

#include <cstdint>

struct sqlite3;

#define FS_INDEX_FILE_NAME "zeph_kernel_orvant.db"
#define FS_INDEX_CHECKSTR "FS_INDEX_INFO"

enum {
    FS_INDEX_VERSION = 10006,
    FS_INDEX_METAKEY_LEN = 10,  // bytes; 20 hex characters in tbl_check
    FS_INDEX_GCID_LEN = 20,
};

// Counters of the statistics; read whole from any thread.
typedef struct fs_index_stats {
    uint32_t is_index_exist;
    int32_t check_index_result;
    uint32_t runtime_index_broken_cnt;
    uint32_t meta_key_error_cnt;
    uint32_t index_file_reset_cnt;
    uint32_t calc_crc_cnt;
    uint32_t current_index_crc;
    uint32_t index_create_timestamp;
} fs_index_stats;

// Rows. A data file's path is always derived from its fileindex, so the
// stored filename is written but never read back.
typedef struct fs_index_file_row {
    uint32_t fileindex;
    uint32_t filesize;
    uint32_t freesize;
    uint32_t modifytime;
} fs_index_file_row;

typedef struct fs_index_inode_row {
    uint32_t fileindex;
    uint32_t inodeindex;
    uint32_t createtime;
    uint32_t pos;
    uint32_t datalen;  // 256 KiB units
} fs_index_inode_row;

typedef struct fs_index_gcid_row {
    uint64_t offset;
    uint32_t datalen;
    uint32_t fileindex;
    uint32_t inodeindex;
    uint32_t lastchecktime;
    uint32_t crc32;
    uint32_t need_check;
} fs_index_gcid_row;

// Opens the index of store_dir for a node of product_id: 0, 12297, 12312
// (the file was made by another product; it is left as it was).
int fs_index_open(const char *store_dir, uint32_t product_id);
// Closes the working copy without saving. Idempotent.
int fs_index_close(void);
// 1 while the working copy is open.
int fs_index_is_open(void);

// save 1: memory to file when anything changed; save 0: file to memory.
int fs_index_sync(int save);
// Raises the dirty counter so that the next save writes the file.
int fs_index_mark_dirty(void);
// CRC-32 of the whole index file (0 when empty).
int fs_index_file_crc(uint32_t *crc);
// The metakey read at open: 12307 without a row, 12297 when it was not 20
// characters (counted once, at open).
int fs_index_read_metakey(uint8_t out[FS_INDEX_METAKEY_LEN]);
// Last-write time and size of the index file; 12297 when missing.
int fs_index_file_info(uint32_t *mtime, uint32_t *size);
// Deletes the index file, its journal and its temporary file.
int fs_index_reset_file(void);
int fs_index_get_stats(fs_index_stats *out);
// The working copy, for the index's own helpers and tests.
int fs_index_memory_db(sqlite3 **out);

// One call per statement. Calls that change the index raise the dirty
// counter on success; look-ups without a row give 12307.
int fs_index_key_add(const uint8_t gcid[FS_INDEX_GCID_LEN], uint32_t *key);
int fs_index_key_get(const uint8_t gcid[FS_INDEX_GCID_LEN], uint32_t *key);
int fs_index_key_delete(const uint8_t gcid[FS_INDEX_GCID_LEN]);
int fs_index_key_gcid(uint32_t key, uint8_t gcid[FS_INDEX_GCID_LEN]);
// Calls fn for every gcid that has blocks, until fn returns non-zero.
int fs_index_gcid_list(int (*fn)(void *user, const uint8_t gcid[FS_INDEX_GCID_LEN]), void *user);

int fs_index_file_add(uint32_t fileindex, const char *filename, uint32_t filesize,
                      uint32_t freesize, uint32_t modifytime);
int fs_index_file_delete(uint32_t fileindex);
int fs_index_file_update(uint32_t fileindex, uint32_t freesize, uint32_t modifytime);
// Up to limit rows with fileindex >= first, in fileindex order.
int fs_index_file_page(uint32_t first, uint32_t limit, fs_index_file_row *rows, uint32_t *count);

int fs_index_inode_add(const fs_index_inode_row *row);
int fs_index_inode_delete(uint32_t fileindex, uint32_t inodeindex);
int fs_index_inode_delete_file(uint32_t fileindex);
int fs_index_inode_page(uint32_t fileindex, uint32_t first, uint32_t limit,
                        fs_index_inode_row *rows, uint32_t *count);
int fs_index_inode_get(uint32_t fileindex, uint32_t inodeindex, fs_index_inode_row *row);

// 1624 for an offset above INT64_MAX (SQLite integers are signed).
int fs_index_gcid_add(uint32_t key, const fs_index_gcid_row *row);
int fs_index_gcid_checked(uint32_t key, uint64_t offset, uint32_t datalen, uint32_t lastchecktime);
int fs_index_gcid_mark_file(uint32_t fileindex, int32_t need_check);
int fs_index_gcid_delete(uint32_t key, uint64_t offset, uint32_t datalen);
int fs_index_gcid_delete_file(uint32_t fileindex);
// Blocks of key overlapping [start, end) in offset order, up to limit;
// bounds above INT64_MAX are clamped to it.
int fs_index_gcid_query(uint32_t key, uint64_t start, uint64_t end, uint32_t limit,
                        fs_index_gcid_row *rows, uint32_t *count);
// Up to limit blocks stored in one run, with their keys (rows get offset
// and datalen).
int fs_index_gcid_by_run(uint32_t fileindex, uint32_t inodeindex, uint32_t limit, uint32_t *keys,
                         fs_index_gcid_row *rows, uint32_t *count);
