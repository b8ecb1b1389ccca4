// registry.db: one connection per process, one transaction per call.
//
// The file is shared by every program of the root, so it runs in WAL mode with
// a 5 s busy timeout. A file that is not our registry (garbage, another
// schema) is never written: the schema is checked with reads before anything
// that could change the file.
#include <unistd.h>

#include <mutex>
#include <optional>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "registry_store.h"

namespace compat::reg {

namespace {

// Marks a database as ours; a file with any other version is left alone.
constexpr int kSchemaVersion = 0x4B515247;
constexpr int kBusyTimeoutMs = 5000;
// Rows hold at most 1 MiB of data plus names; anything larger is a corrupt file.
constexpr int kMaxLength = 4 << 20;

const char kSchema[] =
    "CREATE TABLE registry("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " hive INTEGER NOT NULL,"
    " key TEXT NOT NULL,"
    " key_fold TEXT NOT NULL,"
    " name TEXT,"       // NULL: the row is the key itself
    " name_fold TEXT,"  // NULL with name
    " type INTEGER,"
    " data BLOB,"
    " UNIQUE(hive, key_fold, name_fold));"
    // Value rows are unique through the table constraint; key rows (NULL
    // names, which UNIQUE does not compare) through this index.
    "CREATE UNIQUE INDEX registry_keys ON registry(hive, key_fold) WHERE name IS NULL;";

struct Connection {
    std::mutex mutex;
    sqlite3 *db = nullptr;
    std::string path;
    pid_t pid = 0;
};

Connection &connection() {
    static Connection *c = new Connection;  // never destroyed: used from exit paths
    return *c;
}

// Drops the connection. One inherited through fork() belongs to the parent:
// closing it here could disturb the parent's locks, so it is abandoned.
void drop(Connection &c) {
    if (c.db != nullptr && c.pid == ::getpid()) {
        sqlite3_close_v2(c.db);
    }
    c.db = nullptr;
    c.path.clear();
}

void reset_hook() {
    Connection &c = connection();
    std::lock_guard<std::mutex> lock(c.mutex);
    drop(c);
}

[[maybe_unused]] const bool kHookRegistered = (register_reset_hook(reset_hook), true);

LSTATUS exec(sqlite3 *db, const char *sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? ERROR_SUCCESS : registry_error(rc);
}

// Reads user_version and the number of schema entries.
LSTATUS read_schema(sqlite3 *db, int64_t *version, int64_t *entries) {
    Statement v(db, "PRAGMA user_version");
    if (!v.step()) {
        return v.status() != 0 ? v.status() : ERROR_REGISTRY_CORRUPT;
    }
    *version = v.column_int(0);
    Statement n(db, "SELECT count(*) FROM sqlite_master");
    if (!n.step()) {
        return n.status() != 0 ? n.status() : ERROR_REGISTRY_CORRUPT;
    }
    *entries = n.column_int(0);
    return ERROR_SUCCESS;
}

// Makes a fresh file ours, or accepts one that already is.
LSTATUS prepare_schema(sqlite3 *db) {
    int64_t version = 0;
    int64_t entries = 0;
    LSTATUS r = read_schema(db, &version, &entries);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    bool fresh = version == 0 && entries == 0;
    if (!fresh && version != kSchemaVersion) {
        return ERROR_REGISTRY_CORRUPT;
    }
    // Only now, with the file known to be ours or empty, may anything write.
    r = exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
    if (r != ERROR_SUCCESS || !fresh) {
        return r;
    }
    if ((r = exec(db, "BEGIN IMMEDIATE")) != ERROR_SUCCESS) {
        return r;
    }
    // Another process may have made it ours while this one waited.
    r = read_schema(db, &version, &entries);
    if (r == ERROR_SUCCESS && version == 0 && entries == 0) {
        r = exec(db, kSchema);
        if (r == ERROR_SUCCESS) {
            std::string pragma = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
            r = exec(db, pragma.c_str());
        }
    } else if (r == ERROR_SUCCESS && version != kSchemaVersion) {
        r = ERROR_REGISTRY_CORRUPT;
    }
    if (r == ERROR_SUCCESS) {
        r = exec(db, "COMMIT");
    }
    if (r != ERROR_SUCCESS) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return r;
}

// The open connection for the current root, opened on first use.
LSTATUS open_database(Connection &c, sqlite3 **out) {
    auto path = root_file("registry.db");
    if (!path) {
        return ERROR_NOT_READY;
    }
    if (c.db != nullptr && (c.path != *path || c.pid != ::getpid())) {
        drop(c);
    }
    if (c.db == nullptr) {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_close_v2(db);
            return rc == SQLITE_NOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_REGISTRY_CORRUPT;
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxLength);
        LSTATUS r = prepare_schema(db);
        if (r != ERROR_SUCCESS) {
            sqlite3_close_v2(db);
            return r;
        }
        c.db = db;
        c.path = *path;
        c.pid = ::getpid();
    }
    *out = c.db;
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS registry_error(int sqlite_result) {
    switch (sqlite_result & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
            return ERROR_REGISTRY_IO_FAILED;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_REGISTRY_CORRUPT;
    }
}

LSTATUS transact(Mode mode, const std::function<LSTATUS(sqlite3 *)> &body) {
    Connection &c = connection();
    std::lock_guard<std::mutex> lock(c.mutex);
    sqlite3 *db = nullptr;
    LSTATUS r = open_database(c, &db);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    r = exec(db, mode == Mode::write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (r == ERROR_SUCCESS) {
        r = body(db);
        if (r == ERROR_SUCCESS || mode == Mode::read) {
            LSTATUS committed = exec(db, "COMMIT");
            if (r == ERROR_SUCCESS) {
                r = committed;
            }
        }
        if (sqlite3_get_autocommit(db) == 0) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    // A file found corrupt mid-session is opened afresh next time.
    if (r == ERROR_REGISTRY_CORRUPT) {
        drop(c);
    }
    return r;
}

Statement::Statement(sqlite3 *db, const char *sql) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        status_ = registry_error(rc);
        if (status_ == ERROR_SUCCESS) {
            status_ = ERROR_REGISTRY_CORRUPT;
        }
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement &Statement::bind(int i, int64_t value) {
    if (status_ == ERROR_SUCCESS) {
        status_ = registry_error(sqlite3_bind_int64(stmt_, i, value));
    }
    return *this;
}

Statement &Statement::bind(int i, std::string_view text) {
    if (status_ == ERROR_SUCCESS) {
        status_ = registry_error(
            sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    return *this;
}

Statement &Statement::bind_blob(int i, const void *data, size_t size) {
    if (status_ == ERROR_SUCCESS) {
        // A zero-length blob, not NULL, for empty data.
        static const char kEmpty = 0;
        status_ = registry_error(
            sqlite3_bind_blob64(stmt_, i, size != 0 ? data : &kEmpty, size, SQLITE_TRANSIENT));
    }
    return *this;
}

Statement &Statement::bind_null(int i) {
    if (status_ == ERROR_SUCCESS) {
        status_ = registry_error(sqlite3_bind_null(stmt_, i));
    }
    return *this;
}

bool Statement::step() {
    if (status_ != ERROR_SUCCESS) {
        return false;
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc != SQLITE_DONE) {
        status_ = registry_error(rc);
    }
    return false;
}

int64_t Statement::column_int(int i) {
    return sqlite3_column_int64(stmt_, i);
}

bool Statement::column_is_null(int i) {
    return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

std::string Statement::column_text(int i) {
    return std::string(column_bytes(i));
}

std::string_view Statement::column_bytes(int i) {
    const void *p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    if (p == nullptr || n <= 0) {
        return {};
    }
    return std::string_view(static_cast<const char *>(p), static_cast<size_t>(n));
}

}  // namespace compat::reg
