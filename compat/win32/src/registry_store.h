// Inside the registry: the database of the root, its statements, key handles
// and the key and value operations every registry call is built from.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kqwin32/registry.h"

namespace compat::reg {

// A key as a handle sees it: hive (the low bits of the predefined key), the
// key row's id (0 for a hive root) and its path as stored, folded beside it.
struct Key {
    int hive = 0;
    int64_t id = 0;
    std::string path;  // UTF-8, components joined by '\', "" for a hive root
    std::string fold;  // fold_case of path
};

enum class Mode { read, write };

// Runs body in one transaction on the root's registry.db: committed when body
// gives 0, else rolled back. Gives body's result, 21 without a root, 1015 when
// the database is unreadable (it is left as it is), 1016 when it stays busy
// past the 5 s timeout or cannot be written.
LSTATUS transact(Mode mode, const std::function<LSTATUS(sqlite3 *)> &body);

// One prepared statement; finalised at the end of its scope.
class Statement {
  public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Binds parameter i (from 1); each returns *this for chaining.
    Statement &bind(int i, int64_t value);
    Statement &bind(int i, std::string_view text);
    Statement &bind_blob(int i, const void *data, size_t size);
    Statement &bind_null(int i);

    // true for a row; false when done or failed (then status() is the result).
    bool step();
    // 0 while everything went well, else the registry result of the failure.
    LSTATUS status() const { return status_; }

    int64_t column_int(int i);
    std::string column_text(int i);
    bool column_is_null(int i);
    // Data of column i (blob or text bytes); pointer valid until the next step.
    std::string_view column_bytes(int i);

  private:
    sqlite3_stmt *stmt_ = nullptr;
    LSTATUS status_ = 0;
};

// Maps an SQLite result onto the registry's: 1016 for busy, locked, I/O and
// full, 8 for memory, 1015 for everything else (corrupt, not a database, a
// foreign schema).
LSTATUS registry_error(int sqlite_result);

// --- Handles (registry_handles.cpp) ---
// Resolves a handle into its key, checking that it grants `need`. 6 for a
// forged or closed handle, 5 when the access is missing.
LSTATUS handle_key(HKEY handle, REGSAM need, Key *key);
HKEY insert_handle(const Key &key, REGSAM access);
bool remove_handle(HKEY handle);
// 87 for access bits this registry does not know.
LSTATUS check_access_mask(REGSAM sam);

// --- Keys (registry_keys.cpp), inside a transaction ---
// 1018 when the handle's key was deleted since it was opened.
LSTATUS check_alive(sqlite3 *db, const Key &key);
// Splits a sub-key path at '\' (empty components are skipped). 87 for a
// component over 255 characters.
LSTATUS split_subkey(const char16_t *subkey, std::vector<std::u16string> *parts);
// The key below `parent` named by parts; 2 when missing.
LSTATUS find_key(sqlite3 *db, const Key &parent, const std::vector<std::u16string> &parts,
                 Key *found);
// As find_key, creating missing keys as spelled. *created tells whether the
// last one was new.
LSTATUS create_key(sqlite3 *db, const Key &parent, const std::vector<std::u16string> &parts,
                   Key *found, bool *created);
// Opens parent + subkey (alive check included) for the one-call shell forms.
LSTATUS open_subkey(sqlite3 *db, const Key &parent, const char16_t *subkey, bool create,
                    Key *found);

// --- Values (registry_values.cpp), inside a transaction ---
struct Value {
    DWORD type = 0;
    std::string data;
};
// Value names: NULL and "" are the default value. 87 beyond 16383 characters.
LSTATUS value_name(const char16_t *name, std::u16string *out);
LSTATUS read_value(sqlite3 *db, const Key &key, std::u16string_view name, Value *value);
LSTATUS write_value(sqlite3 *db, const Key &key, std::u16string_view name, DWORD type,
                    std::string_view data);
// 87 for a type this registry does not keep, a DWORD that is not 4 bytes, a
// QWORD that is not 8, data beyond 1 MiB or NULL data with a size.
LSTATUS check_value_data(DWORD type, const void *data, DWORD size);
// Copies data into a caller's buffer with the NULL-buffer and 234 rules.
LSTATUS copy_out(std::string_view data, LPBYTE buffer, LPDWORD size);

}  // namespace compat::reg
