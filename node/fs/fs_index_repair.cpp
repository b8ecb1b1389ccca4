// Repair of a damaged index file: dump schema and rows as SQL text the way
// SQLite's shell does, then replay the text into a new file. Indexes are
// rebuilt from their CREATE statements; table rows come back as far as they
// can be read.
#include "fs/fs_index_repair.h"

#include <cstdarg>
#include <cstring>

#include "common/mempool.h"
#include "common/vx_log_hook.h"
#include "fs/fs_errors.h"
#include "fs/fs_index_codec.h"
#include "fs/fs_index_internal.h"

// Both opens may create the file; restore relies on this after the old file is reset.
static const int k_file_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Growable text buffer. len counts bytes without the terminating NUL, and cap is the allocated
// size. Once failed is set, every later append does nothing, so the text stays a complete prefix.
typedef struct dump_text {
    char *data;
    uint32_t len;
    uint32_t cap;
    int failed;  // out of memory: the dump is incomplete
} dump_text;

// errors counts failures that could not be worked around. writable_schema records that the dump
// text has already switched writable_schema on, so the switch is written once and closed at the
// end.
typedef struct dump_ctx {
    sqlite3 *db;
    dump_text out;
    int errors;
    int writable_schema;
} dump_ctx;

static void append(dump_text *t, const char *s, size_t n) {
    if (t->failed) {
        return;
    }
    // Grows from the current capacity (4096 when empty) by doubling until len + n + 1 fits: len
    // 4000, n 200, cap 4096 needs 4201, so cap becomes 8192.
    if ((uint64_t)t->len + n + 1 > t->cap) {
        uint64_t cap = t->cap > 0 ? t->cap : 4096;
        while (cap < (uint64_t)t->len + n + 1) {
            cap *= 2;
        }
        char *grown = nullptr;
        // len and cap are 32-bit, so a capacity past UINT32_MAX is treated like a failed
        // allocation.
        if (cap > UINT32_MAX || vx_malloc((uint32_t)cap, &grown) != VX_OK) {
            t->failed = 1;
            return;
        }
        if (t->len > 0) {
            memcpy(grown, t->data, t->len);
        }
        vx_free(t->data);
        t->data = grown;
        t->cap = (uint32_t)cap;
    }
    memcpy(t->data + t->len, s, n);
    t->len += (uint32_t)n;
    t->data[t->len] = '\0';
}

static void append_str(dump_text *t, const char *s) {
    append(t, s, strlen(s));
}

// Appends text formatted by SQLite (%q, %w, %Q available).
static void append_fmt(dump_text *t, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *s = sqlite3_vmprintf(fmt, args);
    va_end(args);
    // A null result means SQLite could not allocate the string; the dump is then marked
    // incomplete.
    if (s == nullptr) {
        t->failed = 1;
        return;
    }
    append_str(t, s);
    sqlite3_free(s);
}

// Runs a query whose rows are SQL text: column 0, then ",col" for the rest,
// each row closed by ";\n" (by "\n;\n" when it holds a comment marker).
static int run_table_dump_query(dump_ctx *ctx, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(ctx->db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr) {
        append_fmt(&ctx->out, "/**** ERROR: (%d) %s *****/\n", rc, sqlite3_errmsg(ctx->db));
        // Corruption is left uncounted here because dump_rows retries such a table in reverse
        // order and counts only a second failure.
        if ((rc & 0xff) != SQLITE_CORRUPT) {
            ctx->errors++;
        }
        return rc;
    }
    int columns = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const char *first = (const char *)sqlite3_column_text(stmt, 0);
        append_str(&ctx->out, first != nullptr ? first : "");
        for (int i = 1; i < columns; i++) {
            const char *col = (const char *)sqlite3_column_text(stmt, i);
            append_fmt(&ctx->out, ",%s", col != nullptr ? col : "");
        }
        // A '--' in the row starts an SQL comment that runs to the line end, so the closing ';'
        // goes on its own line to keep it out of the comment.
        append_str(&ctx->out, first != nullptr && strstr(first, "--") != nullptr ? "\n;\n" : ";\n");
    }
    rc = sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
        append_fmt(&ctx->out, "/**** ERROR: (%d) %s *****/\n", rc, sqlite3_errmsg(ctx->db));
        if ((rc & 0xff) != SQLITE_CORRUPT) {
            ctx->errors++;
        }
    }
    return rc;
}

// The query that turns every row of a table into an INSERT statement.
static int dump_rows(dump_ctx *ctx, const char *table) {
    // Builds a query with one result column per table column. For t(a, b) it is SELECT 'INSERT
    // INTO ' || '"t"' || ' VALUES(' || quote("a"), quote("b") || ')' FROM "t". The row (1, 'x')
    // then comes back as two columns that run_table_dump_query joins into INSERT INTO "t"
    // VALUES(1,'x');.
    dump_text select = {};
    char *info_sql = sqlite3_mprintf("PRAGMA table_info(\"%w\");", table);
    char *quoted = sqlite3_mprintf("\"%w\"", table);
    sqlite3_stmt *info = nullptr;
    if (info_sql == nullptr || quoted == nullptr ||
        sqlite3_prepare_v2(ctx->db, info_sql, -1, &info, nullptr) != SQLITE_OK) {
        sqlite3_free(info_sql);
        sqlite3_free(quoted);
        sqlite3_finalize(info);
        return SQLITE_ERROR;
    }
    append_str(&select, "SELECT 'INSERT INTO ' || ");
    append_fmt(&select, "%Q", quoted);
    append_str(&select, " || ' VALUES(' || ");
    int step = sqlite3_step(info);
    while (step == SQLITE_ROW) {
        const char *column = (const char *)sqlite3_column_text(info, 1);
        // %w doubles any double quote inside the column name so it stays one identifier.
        append_fmt(&select, "quote(\"%w\")", column != nullptr ? column : "");
        step = sqlite3_step(info);
        append_str(&select, step == SQLITE_ROW ? ", " : " ");
    }
    sqlite3_finalize(info);
    append_str(&select, "|| ')' FROM  ");
    append_str(&select, quoted);
    sqlite3_free(info_sql);
    sqlite3_free(quoted);
    if (select.failed) {
        vx_free(select.data);
        return SQLITE_NOMEM;
    }
    int rc = run_table_dump_query(ctx, select.data);
    if ((rc & 0xff) == SQLITE_CORRUPT) {
        // Read from the other end: rows behind a damaged page come back too.
        // When that fails as well, the table cannot be restored whole.
        append_str(&select, " ORDER BY rowid DESC");
        if (run_table_dump_query(ctx, select.data) != SQLITE_OK) {
            ctx->errors++;
        }
    }
    vx_free(select.data);
    // Rows lost to damage are counted in ctx->errors, not in the result.
    return SQLITE_OK;
}

// Callback of sqlite3_exec for each schema row (name, type, sql); returning 0 lets the scan go on.
// sqlite_sequence is emptied and then refilled from its rows, and ANALYZE sqlite_master is written
// before a stats table's rows. Other internal tables are skipped, and a virtual table is written
// straight into sqlite_master with no rows. Anything else is replayed from its CREATE text, and
// every table then gets its rows dumped.
static int dump_schema_row(void *arg, int n, char **values, char **names) {
    (void)names;
    dump_ctx *ctx = (dump_ctx *)arg;
    if (n != 3 || values[0] == nullptr || values[1] == nullptr || values[2] == nullptr) {
        return 0;
    }
    const char *name = values[0], *type = values[1], *sql = values[2];
    if (strcmp(name, "sqlite_sequence") == 0) {
        append_str(&ctx->out, "DELETE FROM sqlite_sequence;\n");
    } else if (sqlite3_strglob("sqlite_stat?", name) == 0) {
        append_str(&ctx->out, "ANALYZE sqlite_master;\n");
    } else if (strncmp(name, "sqlite_", 7) == 0) {
        return 0;
    } else if (strncmp(sql, "CREATE VIRTUAL TABLE", 20) == 0) {
        if (!ctx->writable_schema) {
            append_str(&ctx->out, "PRAGMA writable_schema=ON;\n");
            ctx->writable_schema = 1;
        }
        append_fmt(&ctx->out,
                   "INSERT INTO sqlite_master(type,name,tbl_name,rootpage,sql)"
                   "VALUES('table','%q','%q',0,'%q');",
                   name, name, sql);
        return 0;
    } else {
        append_fmt(&ctx->out, "%s;\n", sql);
    }
    if (strcmp(type, "table") == 0) {
        dump_rows(ctx, name);
    }
    return 0;
}

static int run_schema_dump_query(dump_ctx *ctx, const char *query) {
    char *err = nullptr;
    int rc = sqlite3_exec(ctx->db, query, dump_schema_row, ctx, &err);
    // On corruption the schema scan is retried from the highest rowid down, so entries behind the
    // damaged page are still reached; only a failed retry counts as an error.
    if ((rc & 0xff) == SQLITE_CORRUPT) {
        append_str(&ctx->out, "/****** CORRUPTION ERROR *******/\n");
        if (err != nullptr) {
            append_fmt(&ctx->out, "/****** %s ******/\n", err);
            sqlite3_free(err);
            err = nullptr;
        }
        char *again = sqlite3_mprintf("%s ORDER BY rowid DESC", query);
        rc = again != nullptr ? sqlite3_exec(ctx->db, again, dump_schema_row, ctx, &err)
                              : SQLITE_NOMEM;
        sqlite3_free(again);
        if (rc != SQLITE_OK) {
            append_fmt(&ctx->out, "/****** ERROR: %s ******/\n", err != nullptr ? err : "");
            ctx->errors++;
        }
    } else if (rc != SQLITE_OK) {
        append_fmt(&ctx->out, "/**** ERROR: (%d) %s *****/\n", rc, err != nullptr ? err : "");
        ctx->errors++;
    }
    sqlite3_free(err);
    return rc;
}

// Reads everything inside a savepoint on the source file and collects the SQL text in ctx.out. The
// order of the three scans matters on replay: ordinary tables and their rows come first.
// sqlite_sequence follows, since SQLite creates it only with an AUTOINCREMENT table. Indexes,
// triggers and views come last, after the rows are in place.
int fs_index_dump(const char *path, uint64_t size_hint, char **text, uint32_t *text_len) {
    *text = nullptr;
    *text_len = 0;
    dump_ctx ctx = {};
    if (fs_index_open_file(path, k_file_flags, &ctx.db) != SQLITE_OK) {
        return 1;
    }
    // The first buffer is sized from the file size, capped at 16 MiB; when that allocation fails,
    // append starts from 4096 bytes instead.
    uint32_t initial = size_hint > 0x1000000 ? 0x1000000 : (uint32_t)size_hint;
    if (initial > 0 && vx_malloc(initial, &ctx.out.data) == VX_OK) {
        ctx.out.cap = initial;
        ctx.out.data[0] = '\0';
    }
    fs_index_exec(ctx.db, "SAVEPOINT dump; PRAGMA writable_schema=ON");
    run_schema_dump_query(&ctx,
                          "SELECT name, type, sql FROM sqlite_master WHERE sql NOT NULL AND "
                          "type=='table' AND name!='sqlite_sequence'");
    run_schema_dump_query(&ctx,
                          "SELECT name, type, sql FROM sqlite_master WHERE "
                          "name=='sqlite_sequence'");
    run_table_dump_query(&ctx,
                         "SELECT sql FROM sqlite_master WHERE sql NOT NULL AND type IN "
                         "('index','trigger','view')");
    if (ctx.writable_schema) {
        append_str(&ctx.out, "PRAGMA writable_schema=OFF;\n");
    }
    fs_index_exec(ctx.db, "PRAGMA writable_schema=OFF;");
    fs_index_exec(ctx.db, "RELEASE dump;");
    // Running out of memory makes the dump an error, so the text is dropped and no caller replays
    // an incomplete dump.
    if (ctx.out.failed) {
        ctx.errors++;
    }
    append_str(&ctx.out, ctx.errors == 0 ? "COMMIT;\n" : "ROLLBACK; -- due to errors\n");
    sqlite3_close(ctx.db);
    if (ctx.out.failed) {
        vx_free(ctx.out.data);
        return ctx.errors;
    }
    *text = ctx.out.data;
    *text_len = ctx.out.len;
    return ctx.errors;
}

int fs_index_restore(const char *path, const char *text) {
    sqlite3 *db = nullptr;
    int rc = fs_index_open_file(path, k_file_flags, &db);
    if (rc != SQLITE_OK) {
        return rc;
    }
    rc = fs_index_exec(db, "BEGIN;");
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return rc;
    }
    // Statement by statement with SQLite's own tokenizer: a value holding a
    // line break stays one statement. Results are not needed.
    const char *sql = text;
    while (sql != nullptr && *sql != '\0') {
        sqlite3_stmt *stmt = nullptr;
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, &tail) == SQLITE_OK && stmt != nullptr) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
            }
        }
        sqlite3_finalize(stmt);
        // Prepare failed without advancing, so the replay skips to the next line: from
        // "junk;\nINSERT ..." it resumes at INSERT. With no line end left, the loop stops.
        if (tail == nullptr || tail <= sql) {
            // Not parsed: go on after the next line end.
            tail = strchr(sql, '\n');
            tail = tail != nullptr ? tail + 1 : nullptr;
        }
        sql = tail;
    }
    sqlite3_close(db);
    return SQLITE_OK;
}

// Order matters. The dump reads the old file before fs_index_reset_file, and the restore runs only
// after an error-free dump, so a partial dump never replaces the file. The text is freed on both
// paths.
int fs_index_repair(uint64_t file_size) {
    fs_index_state *g = &g_fs_index;
    char *text = nullptr;
    uint32_t len = 0;
    int errors = fs_index_dump(g->path, file_size, &text, &len);
    int rc = errors;
    if (errors == 0) {
        fs_index_reset_file();
        rc = fs_index_restore(g->path, text);
    } else {
        fs_index_log(VX_LOG_ERROR, "fs_index_repair", "index dump errors: %d", errors);
    }
    vx_free(text);
    return rc;
}
