// Row operations of the working copy, one per prepared statement. Values
// are bound, never spliced into the text.
#include <cmath>
#include <cstring>

#include "common/str_util.h"
#include "fs/fs_errors.h"
#include "fs/fs_index_internal.h"

// Two hex digits per gcid byte.
enum { GCID_TEXT_LEN = 2 * FS_INDEX_GCID_LEN, GCID_MASK = 0xAC };

// Hands out the prepared statement in slot id after a reset and clearing its bindings, so an
// unfinished run or old values from an earlier caller cannot carry over. Fails with FS_ERR_INDEX
// when the index is closed or the slot was never prepared.
static int statement(int id, sqlite3_stmt **out) {
    *out = nullptr;
    if (g_fs_index.db == nullptr || g_fs_index.stmt[id] == nullptr) {
        return FS_ERR_INDEX;
    }
    sqlite3_reset(g_fs_index.stmt[id]);
    sqlite3_clear_bindings(g_fs_index.stmt[id]);
    *out = g_fs_index.stmt[id];
    return VX_OK;
}

// Steps a statement that changes the index; dirty + 1 on success.
static int run_change(sqlite3_stmt *stmt) {
    int step = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (step != SQLITE_DONE) {
        return FS_ERR_INDEX;
    }
    g_fs_index.dirty++;
    return VX_OK;
}

// SQLite integers are signed: larger bounds mean "to the end".
static sqlite3_int64 clamp_u64(uint64_t value) {
    return value > (uint64_t)INT64_MAX ? INT64_MAX : (sqlite3_int64)value;
}

// Keeps the low 32 bits of the stored integer: -1 reads as 4294967295.
static uint32_t column_u32(sqlite3_stmt *stmt, int i) {
    return (uint32_t)sqlite3_column_int64(stmt, i);
}

// The stored form of a gcid: each byte XOR 0xAC, 40 upper-case hex digits.
static void gcid_to_text(const uint8_t gcid[FS_INDEX_GCID_LEN], char out[GCID_TEXT_LEN + 1]) {
    uint8_t masked[FS_INDEX_GCID_LEN];
    for (int i = 0; i < FS_INDEX_GCID_LEN; i++) {
        masked[i] = gcid[i] ^ GCID_MASK;
    }
    bytes_to_hex(out, masked, FS_INDEX_GCID_LEN, GCID_TEXT_LEN);
    out[GCID_TEXT_LEN] = '\0';
}

// 12307 for a text of another length or with a non-hex character.
static int gcid_from_text(const char *text, uint8_t gcid[FS_INDEX_GCID_LEN]) {
    // A strspn result equal to the length means every character is hex; lower case is accepted
    // too.
    if (text == nullptr || strlen(text) != GCID_TEXT_LEN ||
        strspn(text, "0123456789ABCDEFabcdef") != GCID_TEXT_LEN) {
        return FS_ERR_NOT_FOUND;
    }
    hex_to_bytes(GCID_TEXT_LEN, text, gcid, FS_INDEX_GCID_LEN);
    for (int i = 0; i < FS_INDEX_GCID_LEN; i++) {
        gcid[i] ^= GCID_MASK;
    }
    return VX_OK;
}

static int bind_gcid(sqlite3_stmt *stmt, const uint8_t gcid[FS_INDEX_GCID_LEN]) {
    char text[GCID_TEXT_LEN + 1];
    gcid_to_text(gcid, text);
    // SQLITE_TRANSIENT makes SQLite copy the text, which lives only in this stack frame.
    return sqlite3_bind_text(stmt, 1, text, GCID_TEXT_LEN, SQLITE_TRANSIENT);
}

int fs_index_key_add(const uint8_t gcid[FS_INDEX_GCID_LEN], uint32_t *key) {
    sqlite3_stmt *stmt = nullptr;
    int rc =
        gcid != nullptr && key != nullptr ? statement(FS_SQL_KEY_ADD, &stmt) : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    bind_gcid(stmt, gcid);
    rc = run_change(stmt);
    // The new row's rowid becomes the key, cut to 32 bits.
    if (rc == VX_OK) {
        *key = (uint32_t)sqlite3_last_insert_rowid(g_fs_index.db);
    }
    return rc;
}

int fs_index_key_get(const uint8_t gcid[FS_INDEX_GCID_LEN], uint32_t *key) {
    sqlite3_stmt *stmt = nullptr;
    int rc =
        gcid != nullptr && key != nullptr ? statement(FS_SQL_KEY_GET, &stmt) : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    bind_gcid(stmt, gcid);
    int step = sqlite3_step(stmt);
    // A missing gcid is FS_ERR_NOT_FOUND; any other step result is an index error.
    rc = step == SQLITE_ROW    ? (int)VX_OK
         : step == SQLITE_DONE ? (int)FS_ERR_NOT_FOUND
                               : (int)FS_ERR_INDEX;
    if (rc == VX_OK) {
        *key = column_u32(stmt, 0);
    }
    sqlite3_reset(stmt);
    return rc;
}

int fs_index_key_delete(const uint8_t gcid[FS_INDEX_GCID_LEN]) {
    sqlite3_stmt *stmt = nullptr;
    int rc = gcid != nullptr ? statement(FS_SQL_KEY_DELETE, &stmt) : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    bind_gcid(stmt, gcid);
    return run_change(stmt);
}

int fs_index_key_gcid(uint32_t key, uint8_t gcid[FS_INDEX_GCID_LEN]) {
    sqlite3_stmt *stmt = nullptr;
    int rc = gcid != nullptr ? statement(FS_SQL_KEY_GCID, &stmt) : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, key);
    int step = sqlite3_step(stmt);
    if (step == SQLITE_ROW) {
        // A stored text that does not parse back is reported as not found.
        rc = gcid_from_text((const char *)sqlite3_column_text(stmt, 0), gcid);
    } else {
        rc = step == SQLITE_DONE ? (int)FS_ERR_NOT_FOUND : (int)FS_ERR_INDEX;
    }
    sqlite3_reset(stmt);
    return rc;
}

// Walks every key from FS_SQL_KEYS and hands each readable gcid to fn; a non-zero return from fn
// stops the walk with VX_OK. The gcid look-up uses its own statement slot, so it does not reset
// this walk. fn must not reuse FS_SQL_KEYS, because statement() would reset it mid-walk.
int fs_index_gcid_list(int (*fn)(void *user, const uint8_t gcid[FS_INDEX_GCID_LEN]), void *user) {
    sqlite3_stmt *stmt = nullptr;
    int rc = fn != nullptr ? statement(FS_SQL_KEYS, &stmt) : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    int step = SQLITE_DONE;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        int64_t key = sqlite3_column_int64(stmt, 0);
        uint8_t gcid[FS_INDEX_GCID_LEN];
        // A key without a readable gcid names nothing: skip it.
        if (key < 0 || key > UINT32_MAX || fs_index_key_gcid((uint32_t)key, gcid) != VX_OK) {
            continue;
        }
        if (fn(user, gcid) != 0) {
            step = SQLITE_DONE;
            break;
        }
    }
    sqlite3_reset(stmt);
    return step == SQLITE_DONE ? (int)VX_OK : (int)FS_ERR_INDEX;
}

int fs_index_file_add(uint32_t fileindex, const char *filename, uint32_t filesize,
                      uint32_t freesize, uint32_t modifytime) {
    sqlite3_stmt *stmt = nullptr;
    int rc = filename != nullptr ? statement(FS_SQL_FILE_ADD, &stmt) : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    // Unsigned 32-bit values are bound as 64-bit integers so values above INT32_MAX stay positive.
    sqlite3_bind_int64(stmt, 1, fileindex);
    sqlite3_bind_text(stmt, 2, filename, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, filesize);
    sqlite3_bind_int64(stmt, 4, freesize);
    sqlite3_bind_int64(stmt, 5, modifytime);
    return run_change(stmt);
}

int fs_index_file_delete(uint32_t fileindex) {
    sqlite3_stmt *stmt = nullptr;
    int rc = statement(FS_SQL_FILE_DELETE, &stmt);
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, fileindex);
    return run_change(stmt);
}

int fs_index_file_update(uint32_t fileindex, uint32_t freesize, uint32_t modifytime) {
    sqlite3_stmt *stmt = nullptr;
    int rc = statement(FS_SQL_FILE_UPDATE, &stmt);
    if (rc != VX_OK) {
        return rc;
    }
    // Bound in the order of the statement's parameters, with fileindex third.
    sqlite3_bind_int64(stmt, 1, freesize);
    sqlite3_bind_int64(stmt, 2, modifytime);
    sqlite3_bind_int64(stmt, 3, fileindex);
    return run_change(stmt);
}

// Copies up to limit rows into rows, which must have room for limit entries; limit is also bound
// into the query. The filename in column 1 is not copied.
int fs_index_file_page(uint32_t first, uint32_t limit, fs_index_file_row *rows, uint32_t *count) {
    sqlite3_stmt *stmt = nullptr;
    int rc = rows != nullptr && count != nullptr ? statement(FS_SQL_FILE_PAGE, &stmt)
                                                 : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    *count = 0;
    sqlite3_bind_int64(stmt, 1, first);
    sqlite3_bind_int64(stmt, 2, limit);
    int step = SQLITE_DONE;
    while (*count < limit && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        fs_index_file_row *row = &rows[(*count)++];
        row->fileindex = column_u32(stmt, 0);
        row->filesize = column_u32(stmt, 2);
        row->freesize = column_u32(stmt, 3);
        row->modifytime = column_u32(stmt, 4);
    }
    // Succeeds when the page is full or the rows ran out. A failing step returns FS_ERR_INDEX,
    // with count still telling how many rows were copied. A limit of 0 copies nothing and
    // succeeds.
    rc = *count == limit || step == SQLITE_DONE ? (int)VX_OK : (int)FS_ERR_INDEX;
    sqlite3_reset(stmt);
    return rc;
}

int fs_index_inode_add(const fs_index_inode_row *row) {
    sqlite3_stmt *stmt = nullptr;
    int rc = row != nullptr ? statement(FS_SQL_INODE_ADD, &stmt) : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, row->fileindex);
    sqlite3_bind_int64(stmt, 2, row->inodeindex);
    sqlite3_bind_int64(stmt, 3, row->createtime);
    sqlite3_bind_int64(stmt, 4, row->pos);
    sqlite3_bind_int64(stmt, 5, row->datalen);
    return run_change(stmt);
}

int fs_index_inode_delete(uint32_t fileindex, uint32_t inodeindex) {
    sqlite3_stmt *stmt = nullptr;
    int rc = statement(FS_SQL_INODE_DELETE, &stmt);
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, fileindex);
    sqlite3_bind_int64(stmt, 2, inodeindex);
    return run_change(stmt);
}

int fs_index_inode_delete_file(uint32_t fileindex) {
    sqlite3_stmt *stmt = nullptr;
    int rc = statement(FS_SQL_INODE_DELETE_FILE, &stmt);
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, fileindex);
    return run_change(stmt);
}

// Same paging rules as fs_index_file_page, for one fileindex.
int fs_index_inode_page(uint32_t fileindex, uint32_t first, uint32_t limit,
                        fs_index_inode_row *rows, uint32_t *count) {
    sqlite3_stmt *stmt = nullptr;
    int rc = rows != nullptr && count != nullptr ? statement(FS_SQL_INODE_PAGE, &stmt)
                                                 : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    *count = 0;
    sqlite3_bind_int64(stmt, 1, fileindex);
    sqlite3_bind_int64(stmt, 2, first);
    sqlite3_bind_int64(stmt, 3, limit);
    int step = SQLITE_DONE;
    while (*count < limit && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        fs_index_inode_row *row = &rows[(*count)++];
        row->fileindex = column_u32(stmt, 0);
        row->inodeindex = column_u32(stmt, 1);
        row->createtime = column_u32(stmt, 2);
        row->pos = column_u32(stmt, 3);
        row->datalen = column_u32(stmt, 4);
    }
    rc = *count == limit || step == SQLITE_DONE ? (int)VX_OK : (int)FS_ERR_INDEX;
    sqlite3_reset(stmt);
    return rc;
}

int fs_index_inode_get(uint32_t fileindex, uint32_t inodeindex, fs_index_inode_row *row) {
    sqlite3_stmt *stmt = nullptr;
    int rc = row != nullptr ? statement(FS_SQL_INODE_GET, &stmt) : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, fileindex);
    sqlite3_bind_int64(stmt, 2, inodeindex);
    int step = sqlite3_step(stmt);
    rc = step == SQLITE_ROW    ? (int)VX_OK
         : step == SQLITE_DONE ? (int)FS_ERR_NOT_FOUND
                               : (int)FS_ERR_INDEX;
    if (rc == VX_OK) {
        // The key columns are not selected; they come from the arguments.
        row->fileindex = fileindex;
        row->inodeindex = inodeindex;
        row->createtime = column_u32(stmt, 0);
        row->pos = column_u32(stmt, 1);
        row->datalen = column_u32(stmt, 2);
    }
    sqlite3_reset(stmt);
    return rc;
}

int fs_index_gcid_add(uint32_t key, const fs_index_gcid_row *row) {
    // An offset past INT64_MAX is refused rather than clamped, so every stored offset is exact.
    if (row == nullptr || row->offset > (uint64_t)INT64_MAX) {
        return VX_ERR_BAD_ARGUMENT;
    }
    sqlite3_stmt *stmt = nullptr;
    int rc = statement(FS_SQL_GCID_ADD, &stmt);
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, key);
    sqlite3_bind_int64(stmt, 2, (sqlite3_int64)row->offset);
    sqlite3_bind_int64(stmt, 3, row->datalen);
    sqlite3_bind_int64(stmt, 4, row->fileindex);
    sqlite3_bind_int64(stmt, 5, row->inodeindex);
    sqlite3_bind_int64(stmt, 6, row->lastchecktime);
    sqlite3_bind_int64(stmt, 7, row->crc32);
    // Widened first: a bound too wide only costs a longer seek.
    fs_index_state *g = &g_fs_index;
    if (g->gcid_bounds_known) {
        // While the bounds are unknown nothing is tracked; the next query recomputes them from the
        // table.
        g->gcid_len_max = row->datalen > g->gcid_len_max ? row->datalen : g->gcid_len_max;
        g->gcid_len_min = row->datalen < g->gcid_len_min ? row->datalen : g->gcid_len_min;
    }
    return run_change(stmt);
}

int fs_index_gcid_checked(uint32_t key, uint64_t offset, uint32_t datalen, uint32_t lastchecktime) {
    sqlite3_stmt *stmt = nullptr;
    int rc = statement(FS_SQL_GCID_CHECKED, &stmt);
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, lastchecktime);
    sqlite3_bind_int64(stmt, 2, key);
    // clamp_u64 turns an offset past INT64_MAX into INT64_MAX, which no stored offset exceeds.
    sqlite3_bind_int64(stmt, 3, clamp_u64(offset));
    sqlite3_bind_int64(stmt, 4, datalen);
    return run_change(stmt);
}

int fs_index_gcid_mark_file(uint32_t fileindex, int32_t need_check) {
    sqlite3_stmt *stmt = nullptr;
    int rc = statement(FS_SQL_GCID_MARK, &stmt);
    if (rc != VX_OK) {
        return rc;
    }
    // need_check is bound with sqlite3_bind_int, the only 32-bit bind in these row calls.
    sqlite3_bind_int(stmt, 1, need_check);
    sqlite3_bind_int64(stmt, 2, fileindex);
    return run_change(stmt);
}

int fs_index_gcid_delete(uint32_t key, uint64_t offset, uint32_t datalen) {
    sqlite3_stmt *stmt = nullptr;
    int rc = statement(FS_SQL_GCID_DELETE, &stmt);
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, key);
    sqlite3_bind_int64(stmt, 2, clamp_u64(offset));
    sqlite3_bind_int64(stmt, 3, datalen);
    return run_change(stmt);
}

int fs_index_gcid_delete_file(uint32_t fileindex) {
    sqlite3_stmt *stmt = nullptr;
    int rc = statement(FS_SQL_GCID_DELETE_FILE, &stmt);
    if (rc != VX_OK) {
        return rc;
    }
    sqlite3_bind_int64(stmt, 1, fileindex);
    return run_change(stmt);
}

// A bound from an aggregate of tbl_gcid: integers as they are, reals
// rounded outwards, NULL (no row) as 0; false for text or a blob.
static bool bound_of(sqlite3_stmt *stmt, int column, bool upper, sqlite3_int64 *out) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            *out = sqlite3_column_int64(stmt, column);
            return true;
        case SQLITE_FLOAT: {
            double v = upper ? ceil(sqlite3_column_double(stmt, column))
                             : floor(sqlite3_column_double(stmt, column));
            *out = v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : (sqlite3_int64)v;
            return true;
        }
        case SQLITE_NULL:
            *out = 0;
            return true;
        default:
            return false;
    }
}

// Computes the datalen and offset bounds in one aggregate pass over tbl_gcid. gcid_bounds_known is
// cleared first, so a failed prepare or step leaves the bounds unknown and the next query tries
// again.
int fs_index_gcid_bounds(void) {
    fs_index_state *g = &g_fs_index;
    sqlite3_stmt *stmt = nullptr;
    g->gcid_bounds_known = 0;
    if (g->db == nullptr || sqlite3_prepare_v2(g->db,
                                               "SELECT max(datalen), min(datalen), max(offset) "
                                               "FROM tbl_gcid",
                                               -1, &stmt, nullptr) != SQLITE_OK) {
        return FS_ERR_INDEX;
    }
    int rc = FS_ERR_INDEX;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        // Text or a blob sorts above every number, so the maximum shows one.
        sqlite3_int64 top_offset = 0;
        // The || stops at the first text or blob column and leaves later bounds unread. gcid_odd
        // then switches fs_index_gcid_query to the full scan, so those bounds are never used.
        // top_offset serves only this type check.
        g->gcid_odd = !bound_of(stmt, 0, true, &g->gcid_len_max) ||
                      !bound_of(stmt, 1, false, &g->gcid_len_min) ||
                      !bound_of(stmt, 2, true, &top_offset);
        g->gcid_bounds_known = 1;
        rc = VX_OK;
    }
    sqlite3_finalize(stmt);
    return rc;
}

// The next fs_index_gcid_query takes the bounds again.
void fs_index_gcid_forget_bounds(void) {
    g_fs_index.gcid_bounds_known = 0;
}

// a - b within SQLite's integers.
static sqlite3_int64 sub_sat(sqlite3_int64 a, sqlite3_int64 b) {
    sqlite3_int64 r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b > 0 ? INT64_MIN : INT64_MAX;
    }
    return r;
}

// Copies up to limit matching rows of key into rows, with the paging rules of fs_index_file_page.
// Both statements take key, start, end and limit; the seek statement also takes an offset window
// derived from the datalen bounds.
int fs_index_gcid_query(uint32_t key, uint64_t start, uint64_t end, uint32_t limit,
                        fs_index_gcid_row *rows, uint32_t *count) {
    fs_index_state *g = &g_fs_index;
    // Taken at the first look-up after the working copy was filled, so that
    // opening and loading do not pay a pass over every block.
    if (!g->gcid_bounds_known && g->db != nullptr) {
        fs_index_gcid_bounds();
    }
    // Seeking needs bounds that are known and purely numeric; otherwise FS_SQL_GCID_SCAN runs
    // without the offset window.
    bool seek = g->gcid_bounds_known && !g->gcid_odd;
    sqlite3_stmt *stmt = nullptr;
    int rc = rows != nullptr && count != nullptr
                 ? statement(seek ? FS_SQL_GCID_QUERY : FS_SQL_GCID_SCAN, &stmt)
                 : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    *count = 0;
    sqlite3_int64 s = clamp_u64(start), e = clamp_u64(end);
    sqlite3_bind_int64(stmt, 1, key);
    sqlite3_bind_int64(stmt, 2, s);
    sqlite3_bind_int64(stmt, 3, e);
    sqlite3_bind_int64(stmt, 4, limit);
    if (seek) {
        // A row matches only when it starts in [s, e), ends in (s, e) or
        // covers [s, e]: its offset lies in [min(s, e) - max datalen,
        // max(s, e) - min datalen] (min datalen taken as at most 0).
        sqlite3_int64 len_max = g->gcid_len_max > 0 ? g->gcid_len_max : 0;
        sqlite3_int64 len_min = g->gcid_len_min < 0 ? g->gcid_len_min : 0;
        // Example: s = 100, e = 200, max datalen 50 and min datalen 10 (taken as 0) give the
        // window [50, 200].
        sqlite3_bind_int64(stmt, 5, sub_sat(s < e ? s : e, len_max));
        sqlite3_bind_int64(stmt, 6, sub_sat(s > e ? s : e, len_min));
    }
    int step = SQLITE_DONE;
    while (*count < limit && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        fs_index_gcid_row *row = &rows[(*count)++];
        sqlite3_int64 offset = sqlite3_column_int64(stmt, 0);
        // Negative stored offsets read as 0.
        row->offset = offset < 0 ? 0 : (uint64_t)offset;
        row->datalen = column_u32(stmt, 1);
        row->fileindex = column_u32(stmt, 2);
        row->inodeindex = column_u32(stmt, 3);
        row->lastchecktime = column_u32(stmt, 4);
        row->crc32 = column_u32(stmt, 5);
        row->need_check = column_u32(stmt, 6);
    }
    rc = *count == limit || step == SQLITE_DONE ? (int)VX_OK : (int)FS_ERR_INDEX;
    sqlite3_reset(stmt);
    return rc;
}

// Lists the blocks of one fileindex and inodeindex pair. keys[i] receives the key of rows[i], so
// both arrays need room for limit entries. Each row is zeroed first, so lastchecktime, crc32 and
// need_check come back as 0; the paging rules are those of fs_index_file_page.
int fs_index_gcid_by_run(uint32_t fileindex, uint32_t inodeindex, uint32_t limit, uint32_t *keys,
                         fs_index_gcid_row *rows, uint32_t *count) {
    sqlite3_stmt *stmt = nullptr;
    int rc = keys != nullptr && rows != nullptr && count != nullptr
                 ? statement(FS_SQL_GCID_BY_RUN, &stmt)
                 : VX_ERR_BAD_ARGUMENT;
    if (rc != VX_OK) {
        return rc;
    }
    *count = 0;
    sqlite3_bind_int64(stmt, 1, fileindex);
    sqlite3_bind_int64(stmt, 2, inodeindex);
    sqlite3_bind_int64(stmt, 3, limit);
    int step = SQLITE_DONE;
    while (*count < limit && (step = sqlite3_step(stmt)) == SQLITE_ROW) {
        fs_index_gcid_row *row = &rows[*count];
        memset(row, 0, sizeof(*row));
        keys[*count] = column_u32(stmt, 0);
        sqlite3_int64 offset = sqlite3_column_int64(stmt, 1);
        row->offset = offset < 0 ? 0 : (uint64_t)offset;
        row->datalen = column_u32(stmt, 2);
        row->fileindex = fileindex;
        row->inodeindex = inodeindex;
        (*count)++;
    }
    rc = *count == limit || step == SQLITE_DONE ? (int)VX_OK : (int)FS_ERR_INDEX;
    sqlite3_reset(stmt);
    return rc;
}
