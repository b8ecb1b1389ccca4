// Opening and closing the index, its counters and the cached metakey.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/vx_log_hook.h"
#include "fs/fs_errors.h"
#include "fs/fs_index_codec.h"
#include "fs/fs_index_internal.h"
#include "fs/fs_index_os.h"
#include "fs/fs_index_setting.h"

// Global state of the index: the in-memory database, its prepared statements, the paths, the
// cached metakey and the counters.
fs_index_state g_fs_index;

// tbl_key's INTEGER PRIMARY KEY lets an insert of a gcid assign the next key. tbl_check holds one
// row per index with the check string, metakey, version and product id.
const char *const k_fs_index_tables[5] = {
    "CREATE TABLE IF NOT EXISTS tbl_file(fileindex INTEGER ,filename TEXT,filesize "
    "INTEGER,freesize INTEGER,modifytime INTEGER)",
    "CREATE TABLE IF NOT EXISTS tbl_inode(fileindex INTEGER ,inodeindex INTEGER,createtime "
    "INTEGER,pos INTEGER,datalen INTEGER)",
    "CREATE TABLE IF NOT EXISTS tbl_gcid(key INTEGER ,offset INTEGER,datalen "
    "INTEGER,lastchecktime INTEGER,fileindex INTEGER,inodeindex INTEGER,crc32 "
    "INTEGER,need_check INTEGER)",
    "CREATE TABLE IF NOT EXISTS tbl_key(key INTEGER PRIMARY KEY, gcid TEXT)",
    "CREATE TABLE IF NOT EXISTS tbl_check(checkstr TEXT,metakey TEXT,version INTEGER,product_id "
    "INTEGER)",
};

// Run only by make_fresh: without IF NOT EXISTS they would fail on a loaded copy that already has
// them.
const char *const k_fs_index_indexes[2] = {
    "CREATE INDEX gcidindex ON tbl_gcid(key, offset)",
    "CREATE INDEX inodeindex ON tbl_inode(fileindex, inodeindex)",
};

// Each entry is prepared into g_fs_index.stmt at the same position, so its position in this array
// is its identifier.
const char *const k_fs_index_statements[FS_SQL_COUNT] = {
    "INSERT INTO tbl_key(gcid) VALUES(?)",
    "SELECT key FROM tbl_key WHERE gcid=?",
    "DELETE FROM tbl_key WHERE gcid = ?",
    "SELECT gcid FROM tbl_key WHERE key = ?",
    "SELECT DISTINCT key FROM  tbl_gcid",
    "INSERT INTO tbl_file(fileindex,filename,filesize,freesize,modifytime) VALUES(?,?,?,?,?)",
    "DELETE FROM tbl_file WHERE fileindex = ?",
    "UPDATE tbl_file SET freesize=?,modifytime=? WHERE fileindex = ?",
    "SELECT fileindex,filename,filesize,freesize,modifytime FROM  tbl_file WHERE fileindex >= ? "
    "ORDER BY fileindex LIMIT ?",
    "INSERT INTO tbl_inode(fileindex,inodeindex,createtime,pos,datalen) VALUES(?,?,?,?,?)",
    "DELETE FROM tbl_inode WHERE fileindex = ? AND inodeindex = ? ",
    "DELETE FROM tbl_inode WHERE fileindex = ? ",
    "SELECT fileindex,inodeindex,createtime,pos,datalen FROM  tbl_inode WHERE fileindex = ? AND "
    "inodeindex>= ? ORDER BY inodeindex LIMIT ?",
    "SELECT createtime,pos,datalen FROM  tbl_inode WHERE fileindex = ? AND inodeindex= ?",
    "INSERT INTO "
    "tbl_gcid(key,offset,datalen,fileindex,inodeindex,lastchecktime,crc32,need_check) "
    "VALUES(?,?,?,?,?,?,?,0)",
    "UPDATE tbl_gcid SET  lastchecktime = ?, need_check = 0 WHERE key = ? AND offset = ? AND "
    "datalen = ?",
    "UPDATE tbl_gcid SET need_check = ? WHERE fileindex = ?",
    "DELETE FROM tbl_gcid WHERE key = ? AND offset=? AND  datalen=?",
    "DELETE FROM tbl_gcid WHERE fileindex = ? ",
    // The overlap query, kept to offsets that can overlap (?5..?6) so that it
    // seeks in gcidindex instead of walking the content from its start.
    "SELECT offset,datalen,fileindex,inodeindex,lastchecktime,crc32,need_check FROM  tbl_gcid "
    "WHERE key = ?1 AND offset >= ?5 AND offset <= ?6 AND ( (offset >= ?2 AND offset < ?3) OR "
    "(offset+datalen > ?2 and offset+datalen <?3) OR(offset <= ?2 and offset+datalen >= ?3) "
    ")ORDER BY offset LIMIT ?4",
    "SELECT offset,datalen,fileindex,inodeindex,lastchecktime,crc32,need_check FROM  tbl_gcid "
    "WHERE key = ?1 AND ( (offset >= ?2 AND offset < ?3) OR (offset+datalen > ?2 and "
    "offset+datalen <?3) OR(offset <= ?2 and offset+datalen >= ?3) )ORDER BY offset LIMIT ?4",
    "SELECT key,offset,datalen FROM tbl_gcid WHERE fileindex = ? AND inodeindex = ? LIMIT ?",
};

// Relaxed atomics let other threads read the counters without torn values, but they give no
// ordering.
void fs_index_stat_set(uint32_t *field, uint32_t value) {
    std::atomic_ref<uint32_t>(*field).store(value, std::memory_order_relaxed);
}

void fs_index_stat_add(uint32_t *field) {
    std::atomic_ref<uint32_t>(*field).fetch_add(1, std::memory_order_relaxed);
}

// Each field is loaded separately, so the copy is not one consistent snapshot. check_index_result
// is signed and goes through a uint32 cast both ways.
int fs_index_get_stats(fs_index_stats *out) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    fs_index_stats *s = &g_fs_index.stats;
    auto load = [](uint32_t *f) {
        return std::atomic_ref<uint32_t>(*f).load(std::memory_order_relaxed);
    };
    out->is_index_exist = load(&s->is_index_exist);
    out->check_index_result = (int32_t)load((uint32_t *)&s->check_index_result);
    out->runtime_index_broken_cnt = load(&s->runtime_index_broken_cnt);
    out->meta_key_error_cnt = load(&s->meta_key_error_cnt);
    out->index_file_reset_cnt = load(&s->index_file_reset_cnt);
    out->calc_crc_cnt = load(&s->calc_crc_cnt);
    out->current_index_crc = load(&s->current_index_crc);
    out->index_create_timestamp = load(&s->index_create_timestamp);
    return VX_OK;
}

// The message is cut to 1023 characters. __LINE__ is this line, the same for every message; func
// tells them apart.
void fs_index_log(int level, const char *func, const char *fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    vx_log_hook_write(level, __LINE__, func, FS_LOGID, "%s", line);
}

// Returns the raw SQLite code, so callers compare it with SQLITE_OK rather than VX_OK.
int fs_index_exec(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// sql must take the check string as its only parameter. Reads the first column of the first row,
// narrowed to 32 bits. Returns FS_ERR_NOT_FOUND when there is no row and FS_ERR_INDEX on a prepare
// or step error.
int fs_index_check_value(sqlite3 *db, const char *sql, uint32_t *value) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        return FS_ERR_INDEX;
    }
    int rc = FS_ERR_INDEX;
    sqlite3_bind_text(stmt, 1, FS_INDEX_CHECKSTR, -1, SQLITE_STATIC);
    int step = sqlite3_step(stmt);
    if (step == SQLITE_ROW) {
        *value = (uint32_t)sqlite3_column_int64(stmt, 0);
        rc = VX_OK;
    } else if (step == SQLITE_DONE) {
        rc = FS_ERR_NOT_FOUND;
    }
    sqlite3_finalize(stmt);
    return rc;
}

// Builds the same name pattern fs_dm_scan_files uses. VX_ERR_BUFFER_TOO_SMALL when the name would
// be cut.
int fs_index_datafile_path(uint32_t fileindex, char *out, uint32_t out_size) {
    int n = snprintf(out, out_size, "%s/zeph_kernel_fv1-%d", g_fs_index.store_dir, (int)fileindex);
    return n > 0 && (uint32_t)n < out_size ? VX_OK : VX_ERR_BUFFER_TOO_SMALL;
}

int fs_index_memory_db(sqlite3 **out) {
    *out = g_fs_index.db;
    // This is the in-memory working copy opened by open_memory, not the file on disk.
    return g_fs_index.db != nullptr ? (int)VX_OK : (int)FS_ERR_INDEX;
}

int fs_index_is_open(void) {
    return g_fs_index.db != nullptr ? 1 : 0;
}

// A count, not a flag: every change adds one.
int fs_index_mark_dirty(void) {
    g_fs_index.dirty++;
    return VX_OK;
}

// Every statement is finalized before the database is closed. SQLite treats NULL handles as
// no-ops, so closing twice is harmless, which fs_index_open relies on.
int fs_index_close(void) {
    for (sqlite3_stmt *&stmt : g_fs_index.stmt) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    sqlite3_close(g_fs_index.db);
    g_fs_index.db = nullptr;
    return VX_OK;
}

// 20 characters of "0123456789ABCDEF" from a generator of our own, seeded
// with the time: the process-wide rand belongs to others.
static void make_metakey(char out[2 * FS_INDEX_METAKEY_LEN + 1]) {
    static const char digits[] = "0123456789ABCDEF";
    uint32_t now = 0;
    fs_os_time_now(&now);
    // Mixing in the buffer's address makes two keys made in the same second from different buffers
    // differ. Each character takes bits 16 to 19 of the state.
    uint32_t state = now ^ (uint32_t)(uintptr_t)out;
    for (int i = 0; i < 2 * FS_INDEX_METAKEY_LEN; i++) {
        state = state * 214013u + 2531011u;
        out[i] = digits[(state >> 16) & 0xF];
    }
    out[2 * FS_INDEX_METAKEY_LEN] = '\0';
}

// Runs only for a new index: indexes, then the tbl_check row with the current version and product
// id. Marking it dirty makes the next sync write the file, and the creation time is recorded.
static int make_fresh(sqlite3 *db) {
    for (const char *sql : k_fs_index_indexes) {
        if (fs_index_exec(db, sql) != SQLITE_OK) {
            return FS_ERR_INDEX;
        }
    }
    char metakey[2 * FS_INDEX_METAKEY_LEN + 1];
    make_metakey(metakey);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO tbl_check(checkstr,metakey,version,product_id) VALUES(?, "
                           "?, ?, ?)",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        return FS_ERR_INDEX;
    }
    sqlite3_bind_text(stmt, 1, FS_INDEX_CHECKSTR, -1, SQLITE_STATIC);
    // SQLITE_STATIC is enough because the statement is stepped and finalized while metakey is
    // still in scope.
    sqlite3_bind_text(stmt, 2, metakey, -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 3, FS_INDEX_VERSION);
    sqlite3_bind_int64(stmt, 4, g_fs_index.product_id);
    int step = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) {
        return FS_ERR_INDEX;
    }
    g_fs_index.dirty++;
    uint32_t now = 0;
    fs_os_time_now(&now);
    fs_index_setting_set_create_timestamp(now);
    return VX_OK;
}

// Read once here: later readers on other threads get the cached bytes.
static void cache_metakey(sqlite3 *db) {
    // The cached bytes are zeroed first, so any failure leaves zeros. The result stays
    // FS_ERR_INDEX on a prepare or step error and becomes FS_ERR_NOT_FOUND when there is no row.
    fs_index_state *g = &g_fs_index;
    memset(g->metakey, 0, sizeof(g->metakey));
    g->metakey_result = FS_ERR_INDEX;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT metakey FROM tbl_check WHERE checkstr=?", -1, &stmt,
                           nullptr) != SQLITE_OK) {
        return;
    }
    sqlite3_bind_text(stmt, 1, FS_INDEX_CHECKSTR, -1, SQLITE_STATIC);
    int step = sqlite3_step(stmt);
    if (step == SQLITE_DONE) {
        g->metakey_result = FS_ERR_NOT_FOUND;
    } else if (step == SQLITE_ROW) {
        const char *text = (const char *)sqlite3_column_text(stmt, 0);
        // Text of the wrong length is counted and logged, and the result stays FS_ERR_INDEX. Only
        // the first FS_INDEX_METAKEY_LEN decoded bytes are kept.
        if (text != nullptr && strlen(text) == 2 * FS_INDEX_METAKEY_LEN) {
            uint8_t bytes[INDEX_CODEC_KEY_LEN];
            index_codec_key_from_text(text, 2 * FS_INDEX_METAKEY_LEN, bytes);
            memcpy(g->metakey, bytes, FS_INDEX_METAKEY_LEN);
            g->metakey_result = VX_OK;
        } else {
            fs_index_stat_add(&g->stats.meta_key_error_cnt);
            fs_index_log(VX_LOG_ERROR, "fs_index_read_metakey", "index metakey damaged");
        }
    }
    sqlite3_finalize(stmt);
}

// The bytes are copied even when the result is an error, and are zeros in that case.
int fs_index_read_metakey(uint8_t out[FS_INDEX_METAKEY_LEN]) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (g_fs_index.db == nullptr) {
        return FS_ERR_INDEX;
    }
    memcpy(out, g_fs_index.metakey, FS_INDEX_METAKEY_LEN);
    return g_fs_index.metakey_result;
}

// SQLite can hand back a handle even when opening fails, so it is closed and cleared here.
static int open_memory(sqlite3 **db) {
    if (sqlite3_open_v2(":memory:", db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(*db);
        *db = nullptr;
        return FS_ERR_INDEX;
    }
    return VX_OK;
}

// Loads a checked file; a load that fails leaves no half copy behind: the
// file goes and the index starts fresh. Returns 1 when it must be fresh.
static int load_checked_file(void) {
    // Returns 0 when the file loaded, 1 when a fresh copy must be built, and -1 when not even an
    // empty memory database can be opened. Closing the database drops any tables a failed load
    // left in it.
    fs_index_state *g = &g_fs_index;
    int rc = fs_index_sync(0);
    if (rc == VX_OK) {
        return 0;
    }
    fs_index_log(VX_LOG_ERROR, "fs_index_open", "index file load error, ret = %d.", rc);
    fs_index_stat_set((uint32_t *)&g->stats.check_index_result, (uint32_t)rc);
    fs_index_reset_file();
    sqlite3_close(g->db);
    g->db = nullptr;
    return open_memory(&g->db) == VX_OK ? 1 : -1;
}

// Order matters. The file is checked and loaded first, the page size is set while the database is
// still empty, the tables are ensured, fresh contents are made, the product id is compared, and
// the statements are prepared last because they need the tables.
static int open_steps(void) {
    fs_index_state *g = &g_fs_index;
    if (open_memory(&g->db) != VX_OK) {
        return FS_ERR_INDEX;
    }
    int exists = fs_os_exists(g->path);
    fs_index_stat_set(&g->stats.is_index_exist, (uint32_t)exists);
    int fresh = 1;
    if (exists) {
        int check = fs_check_indexfile();
        fs_index_stat_set((uint32_t *)&g->stats.check_index_result, (uint32_t)check);
        if (check != VX_OK) {
            // A file that fails its check is reset only if the check has not already removed it,
            // and the index then starts fresh.
            if (fs_os_exists(g->path)) {
                fs_index_reset_file();
            }
        } else {
            fresh = load_checked_file();
            if (fresh < 0) {
                return FS_ERR_INDEX;
            }
        }
    }
    // The file keeps the page size of the working copy it was saved from.
    if (fresh && fs_index_exec(g->db, "PRAGMA page_size=1024") != SQLITE_OK) {
        return FS_ERR_INDEX;
    }
    for (const char *sql : k_fs_index_tables) {
        if (fs_index_exec(g->db, sql) != SQLITE_OK) {
            return FS_ERR_INDEX;
        }
    }
    if (fresh && make_fresh(g->db) != VX_OK) {
        return FS_ERR_INDEX;
    }
    uint32_t product_id = 0;
    int rc = fs_index_check_value(g->db, "SELECT product_id FROM tbl_check WHERE checkstr=?",
                                  &product_id);
    if (rc != VX_OK && rc != FS_ERR_NOT_FOUND) {
        return rc;
    }
    // A missing check row leaves product_id at 0, which matches only a node whose product id is 0.
    if (product_id != g->product_id) {
        fs_index_log(VX_LOG_ERROR, "fs_index_open", "index product id %u, node product id %u",
                     product_id, g->product_id);
        return FS_ERR_INDEX_PRODUCT;
    }
    uint32_t created = 0;
    fs_index_setting_get_create_timestamp(&created);
    fs_index_stat_set(&g->stats.index_create_timestamp, created);
    cache_metakey(g->db);
    // Cached bounds belong to the previous contents, so they are cleared once the final copy is in
    // place.
    fs_index_gcid_forget_bounds();
    for (int i = 0; i < FS_SQL_COUNT; i++) {
        if (sqlite3_prepare_v2(g->db, k_fs_index_statements[i], -1, &g->stmt[i], nullptr) !=
            SQLITE_OK) {
            return FS_ERR_INDEX;
        }
    }
    return VX_OK;
}

int fs_index_open(const char *store_dir, uint32_t product_id) {
    // Any index already open is closed first. Every counter is reset before the steps, so the
    // figures describe this open only. A failed open closes again, so fs_index_is_open then
    // reports 0.
    if (store_dir == nullptr || store_dir[0] == '\0') {
        return VX_ERR_BAD_ARGUMENT;
    }
    fs_index_state *g = &g_fs_index;
    fs_index_close();
    int n = snprintf(g->path, sizeof(g->path), "%s/%s", store_dir, FS_INDEX_FILE_NAME);
    if (n < 0 || (size_t)n >= sizeof(g->path)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    snprintf(g->store_dir, sizeof(g->store_dir), "%s", store_dir);
    g->product_id = product_id;
    g->dirty = 0;
    g->file_crc = 0;
    g->metakey_result = FS_ERR_INDEX;
    fs_index_stats *s = &g->stats;
    uint32_t *fields[] = {&s->is_index_exist,           (uint32_t *)&s->check_index_result,
                          &s->runtime_index_broken_cnt, &s->meta_key_error_cnt,
                          &s->index_file_reset_cnt,     &s->calc_crc_cnt,
                          &s->current_index_crc,        &s->index_create_timestamp};
    for (uint32_t *field : fields) {
        fs_index_stat_set(field, 0);
    }
    int rc = open_steps();
    if (rc != VX_OK) {
        fs_index_close();
    }
    return rc;
}
