// attributes.db: the hidden/system/archive bits Linux files lack, one row per
// path (relative to the root), in SQLite so several programs share it safely.
#include <sqlite3.h>

#include "files_internal.h"
#include "kqwin32/errors.h"
#include "kqwin32/machine.h"

namespace compat::files {

namespace {

// Only these three bits live in the database; the read-only and folder bits come from the file
// itself.
constexpr DWORD kStoredBits =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

class Db {
  public:
    // Opens or creates attributes.db under the root; on any failure the connection is closed and
    // ok() stays false, so every caller must check it.
    Db() {
        auto path = root_file("attributes.db");
        if (!path ||
            sqlite3_open_v2(path->c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            close();
            return;
        }
        // Waits up to five seconds for a lock held by another program instead of failing at once.
        sqlite3_busy_timeout(db_, 5000);
        if (sqlite3_exec(db_,
                         "CREATE TABLE IF NOT EXISTS attributes("
                         "path TEXT PRIMARY KEY, bits INTEGER NOT NULL)",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            close();
        }
    }
    ~Db() { close(); }
    // Not copyable: the destructor closes the connection, so two copies would close it twice.
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    bool ok() const { return db_ != nullptr; }

    // Runs sql with text parameters (and an optional integer last); for a
    // query, *result receives the first column of the first row.
    bool run(const char *sql, std::initializer_list<std::string> texts, const int64_t *number,
             int64_t *result = nullptr) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            return false;
        }
        // Text parameters bind to ?1, ?2 in order and the integer to the next index;
        // SQLITE_TRANSIENT makes SQLite copy each string.
        int i = 1;
        for (const std::string &t : texts) {
            sqlite3_bind_text(stmt, i++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        }
        if (number != nullptr) {
            sqlite3_bind_int64(stmt, i, *number);
        }
        // Only one step is taken: a query yields its first row, other statements run to
        // completion.
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW && result != nullptr) {
            *result = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    }

  private:
    void close() {
        if (db_ != nullptr) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    sqlite3 *db_ = nullptr;
};

// The row key: the host path below the root. Paths outside (Z:) have none.
std::optional<std::string> key_of(const ResolvedPath &path) {
    auto root = machine_root();
    // Example: with root "/r", host "/r/a/b" gives key "a/b"; the root itself, paths outside it
    // and read-only paths get none.
    if (!root || path.read_only || path.host.compare(0, root->size() + 1, *root + "/") != 0) {
        return std::nullopt;
    }
    return path.host.substr(root->size() + 1);
}

// Rows strictly below a folder: keys between "k/" and "k0" ('0' follows '/').
const char *kBelow = "path > ?1 || '/' AND path < ?1 || '0'";

}  // namespace

DWORD stored_bits(const ResolvedPath &path, bool is_dir) {
    // Without a row, a file reports ARCHIVE and a folder nothing, as when there is no key or no
    // database.
    DWORD fallback = is_dir ? 0 : FILE_ATTRIBUTE_ARCHIVE;
    auto key = key_of(path);
    if (!key) {
        return fallback;
    }
    Db db;
    // Stays -1 when no row matches, which falls back below.
    int64_t bits = -1;
    if (!db.ok() ||
        !db.run("SELECT bits FROM attributes WHERE path = ?1", {*key}, nullptr, &bits) ||
        bits < 0) {
        return fallback;
    }
    return static_cast<DWORD>(bits) & kStoredBits;
}

bool store_bits(const ResolvedPath &path, DWORD bits) {
    auto key = key_of(path);
    if (!key) {
        // A path with no key has nothing to store, which is not a failure.
        return true;
    }
    Db db;
    int64_t value = bits & kStoredBits;
    if (!db.ok() ||
        !db.run("INSERT OR REPLACE INTO attributes(path, bits) VALUES(?1, ?2)", {*key}, &value)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

void forget_bits(const ResolvedPath &path) {
    auto key = key_of(path);
    if (!key) {
        return;
    }
    Db db;
    if (db.ok()) {
        // With key "a", the range matches "a/b" and "a/b/c" but not "ab" or "a.b", so the path and
        // its whole subtree go.
        std::string sql = std::string("DELETE FROM attributes WHERE path = ?1 OR (") + kBelow + ")";
        db.run(sql.c_str(), {*key}, nullptr);
    }
}

void move_bits(const ResolvedPath &from, const ResolvedPath &to) {
    auto old_key = key_of(from);
    auto new_key = key_of(to);
    if (!old_key || !new_key) {
        return;
    }
    Db db;
    if (!db.ok()) {
        return;
    }
    // The destination row is removed first, since path is the primary key and the rename below
    // would otherwise collide.
    db.run("DELETE FROM attributes WHERE path = ?1", {*new_key}, nullptr);
    db.run("UPDATE attributes SET path = ?2 WHERE path = ?1", {*old_key, *new_key}, nullptr);
    // Children keep their tail: moving "a" to "b" turns "a/c" into "b" plus "/c".
    std::string sql = std::string(
                          "UPDATE attributes SET path = ?2 || substr(path, length(?1) + 1)"
                          " WHERE ") +
                      kBelow;
    db.run(sql.c_str(), {*old_key, *new_key}, nullptr);
}

DWORD attributes_of(const ResolvedPath &path, const struct stat &st) {
    DWORD attributes = 0;
    bool is_dir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        // A link reports itself, and the folder bit when it points at a folder.
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target;
        // stat follows the link; a broken link keeps only the reparse bit.
        if (::stat(path.host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            is_dir = true;
        }
    }
    if (is_dir) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    if (is_read_only(st) || path.read_only) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    attributes |= stored_bits(path, is_dir);
    // FILE_ATTRIBUTE_NORMAL is reported only when no other bit is set, e.g. a writable file whose
    // stored row holds 0.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace compat::files
