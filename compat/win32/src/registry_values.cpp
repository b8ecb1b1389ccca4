// Values: set, query, delete and enumerate, the shell's one-call forms, and
// the pending-rename list of delayed moves.
#include <cstring>

#include "kqwin32/errors.h"
#include "kqwin32/text.h"
#include "registry_store.h"

namespace compat::reg {

namespace {

// The data column of a row, refused when larger than any value can be (the
// file was altered behind our back).
LSTATUS row_data(Statement &s, int column, Value *value) {
    // The size is checked before the bytes are copied, so an oversized row never reaches
    // value->data and leaves it as it was.
    std::string_view data = s.column_bytes(column);
    if (data.size() > KQ_REG_MAX_DATA) {
        return ERROR_REGISTRY_CORRUPT;
    }
    value->data.assign(data);
    return ERROR_SUCCESS;
}

// Deletes one value of key by case-folded name inside the caller's transaction; 2 when no such
// value exists.
LSTATUS delete_value(sqlite3 *db, const Key &key, std::u16string_view name) {
    // Key rows have a NULL name_fold, and "=" never matches NULL, so this statement can only
    // remove value rows, never the key itself.
    Statement s(db, "DELETE FROM registry WHERE hive=?1 AND key_fold=?2 AND name_fold=?3");
    s.bind(1, key.hive).bind(2, key.fold).bind(3, to_utf8(fold_case(name)));
    s.step();
    if (s.status() != ERROR_SUCCESS) {
        return s.status();
    }
    // sqlite3_changes counts the rows the DELETE just removed; 0 means the name was not there,
    // which becomes ERROR_FILE_NOT_FOUND.
    return sqlite3_changes(db) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *count characters; 234 with the
// characters needed (terminator included) when it does not fit.
LSTATUS copy_name(std::u16string_view name, LPWSTR buffer, LPDWORD count) {
    // Example: "abc" with *count 3 needs 4 units, so *count becomes 4 and 234 is returned with
    // buffer untouched; with *count 4 it copies "abc" plus the terminator.
    if (name.size() + 1 > *count) {
        *count = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = 0;
    *count = static_cast<DWORD>(name.size());
    // On success *count excludes the terminator (3 for "abc"), unlike the 234 case, which includes
    // it.
    return ERROR_SUCCESS;
}

// Appends each UTF-16 unit low byte first: u'A' (0x0041) becomes 0x41, 0x00.
void append_utf16le(std::string *bytes, std::u16string_view text) {
    for (char16_t c : text) {
        bytes->push_back(static_cast<char>(c & 0xFF));
        bytes->push_back(static_cast<char>(c >> 8));
    }
}

}  // namespace

// A NULL name is the default value, stored as the empty name.
LSTATUS value_name(const char16_t *name, std::u16string *out) {
    if (name == nullptr) {
        out->clear();
        return ERROR_SUCCESS;
    }
    // The scan stops at KQ_REG_MAX_VALUE_NAME + 1 units, so an unterminated or overlong name is
    // never read further; exactly the maximum passes, one more gives 87.
    size_t length = u16nlen(name, KQ_REG_MAX_VALUE_NAME + 1);
    if (length > KQ_REG_MAX_VALUE_NAME) {
        return ERROR_INVALID_PARAMETER;
    }
    out->assign(name, length);
    return ERROR_SUCCESS;
}

LSTATUS read_value(sqlite3 *db, const Key &key, std::u16string_view name, Value *value) {
    Statement s(db,
                "SELECT type, data FROM registry WHERE hive=?1 AND key_fold=?2 AND name_fold=?3");
    s.bind(1, key.hive).bind(2, key.fold).bind(3, to_utf8(fold_case(name)));
    // No row with a clean status means the value is absent (2); a failed step passes its registry
    // error through.
    if (!s.step()) {
        return s.status() != ERROR_SUCCESS ? s.status() : ERROR_FILE_NOT_FOUND;
    }
    value->type = static_cast<DWORD>(s.column_int(0));
    return row_data(s, 1, value);
}

LSTATUS write_value(sqlite3 *db, const Key &key, std::u16string_view name, DWORD type,
                    std::string_view data) {
    // An existing value keeps its name as first written and its place in the
    // enumeration order.
    Statement s(db,
                "INSERT INTO registry(hive, key, key_fold, name, name_fold, type, data)"
                " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                " ON CONFLICT(hive, key_fold, name_fold)"
                " DO UPDATE SET type=excluded.type, data=excluded.data");
    // The key columns come from the handle's Key; the name is bound twice, as spelled for display
    // and folded for the UNIQUE match.
    s.bind(1, key.hive).bind(2, key.path).bind(3, key.fold);
    s.bind(4, to_utf8(name)).bind(5, to_utf8(fold_case(name))).bind(6, int64_t{type});
    s.bind_blob(7, data.data(), data.size());
    s.step();
    return s.status();
}

// Only the listed types are kept; DWORD must be exactly 4 bytes and QWORD 8, e.g. REG_DWORD with
// size 3 gives 87.
LSTATUS check_value_data(DWORD type, const void *data, DWORD size) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_BINARY:
        case REG_MULTI_SZ:
            break;
        case REG_DWORD:
            if (size != 4) {
                return ERROR_INVALID_PARAMETER;
            }
            break;
        case REG_QWORD:
            if (size != 8) {
                return ERROR_INVALID_PARAMETER;
            }
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    // The size and NULL checks run for every accepted type, after the type checks.
    if (size > KQ_REG_MAX_DATA || (data == nullptr && size != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// Follows the query rules: with no size pointer the caller wants no data, so only a NULL buffer is
// accepted.
LSTATUS copy_out(std::string_view data, LPBYTE buffer, LPDWORD size) {
    if (size == nullptr) {
        return buffer == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }
    DWORD needed = static_cast<DWORD>(data.size());
    // Example: 10 bytes of data and *size 4 with a buffer give *size 10 and 234, nothing copied;
    // with a NULL buffer *size becomes 10 and the call succeeds, reporting the size only.
    if (buffer != nullptr && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (buffer != nullptr && needed != 0) {
        std::memcpy(buffer, data.data(), needed);
    }
    *size = needed;
    return ERROR_SUCCESS;
}

}  // namespace compat::reg

using namespace compat::reg;

namespace {

// The body of the one-call forms on hkey\subkey: `then` runs on the key inside
// the same transaction.
LSTATUS on_subkey(Mode mode, HKEY hkey, LPCWSTR subkey, bool create,
                  const std::function<LSTATUS(sqlite3 *, const Key &)> &then) {
    Key parent;
    // Access 0 checks only that the handle is valid; this lookup happens before any transaction
    // opens.
    LSTATUS r = handle_key(hkey, 0, &parent);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    // A non-zero result from open_subkey or then rolls a write transaction back, so keys created
    // on the way are undone.
    return transact(mode, [&](sqlite3 *db) -> LSTATUS {
        Key key;
        LSTATUS s = open_subkey(db, parent, subkey, create, &key);
        return s == ERROR_SUCCESS ? then(db, key) : s;
    });
}

// The body of the handle forms: the handle's key, checked alive.
LSTATUS on_handle(Mode mode, HKEY hKey, REGSAM need,
                  const std::function<LSTATUS(sqlite3 *, const Key &)> &then) {
    Key key;
    LSTATUS r = handle_key(hKey, need, &key);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    return transact(mode, [&](sqlite3 *db) -> LSTATUS {
        // A key deleted since its handle was opened fails here with 1018 before then runs.
        LSTATUS s = check_alive(db, key);
        return s == ERROR_SUCCESS ? then(db, key) : s;
    });
}

// Reads a value and hands it out as RegQueryValueExW and SHGetValueW do.
LSTATUS query_into(sqlite3 *db, const Key &key, std::u16string_view name, LPDWORD type, LPBYTE data,
                   LPDWORD size) {
    Value value;
    LSTATUS r = read_value(db, key, name, &value);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    // The type is stored before copy_out, so the caller gets it even when the data buffer is too
    // small.
    if (type != nullptr) {
        *type = value.type;
    }
    return copy_out(value.data, data, size);
}

// Size 0 gives an empty view, so a NULL data pointer is never wrapped; check_value_data has
// already refused NULL with a non-zero size.
std::string_view bytes_of(const void *data, DWORD size) {
    return size == 0 ? std::string_view() : std::string_view(static_cast<const char *>(data), size);
}

}  // namespace

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE *lpData, DWORD cbData) {
    std::u16string name;
    LSTATUS r = value_name(lpValueName, &name);
    // All argument checks run before the handle lookup and the database, so bad input never opens
    // a transaction.
    if (r == ERROR_SUCCESS && Reserved != 0) {
        r = ERROR_INVALID_PARAMETER;
    }
    if (r == ERROR_SUCCESS) {
        r = check_value_data(dwType, lpData, cbData);
    }
    if (r != ERROR_SUCCESS) {
        return r;
    }
    return on_handle(Mode::write, hKey, KEY_SET_VALUE, [&](sqlite3 *db, const Key &key) -> LSTATUS {
        return write_value(db, key, name, dwType, bytes_of(lpData, cbData));
    });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
    std::u16string name;
    LSTATUS r = value_name(lpValueName, &name);
    // A data buffer without a size to say how large it is is refused.
    if (r == ERROR_SUCCESS && (lpReserved != nullptr || (lpData != nullptr && !lpcbData))) {
        r = ERROR_INVALID_PARAMETER;
    }
    if (r != ERROR_SUCCESS) {
        return r;
    }
    return on_handle(Mode::read, hKey, KEY_QUERY_VALUE,
                     [&](sqlite3 *db, const Key &key) -> LSTATUS {
                         return query_into(db, key, name, lpType, lpData, lpcbData);
                     });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    std::u16string name;
    LSTATUS r = value_name(lpValueName, &name);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    // Deleting needs KEY_SET_VALUE, the same right as setting.
    return on_handle(Mode::write, hKey, KEY_SET_VALUE, [&](sqlite3 *db, const Key &key) -> LSTATUS {
        return delete_value(db, key, name);
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return on_handle(
        Mode::read, hKey, KEY_QUERY_VALUE, [&](sqlite3 *db, const Key &key) -> LSTATUS {
            // Values are listed in insertion order by id, so index 0 is the oldest; "name IS NOT
            // NULL" leaves out the key row. Each call is its own transaction, so writes between
            // calls can shift the indices.
            Statement s(db,
                        "SELECT name, type, data FROM registry WHERE hive=?1 AND key_fold=?2 AND"
                        " name IS NOT NULL ORDER BY id LIMIT 1 OFFSET ?3");
            s.bind(1, key.hive).bind(2, key.fold).bind(3, int64_t{dwIndex});
            // An index past the last value gives ERROR_NO_MORE_ITEMS.
            if (!s.step()) {
                return s.status() != ERROR_SUCCESS ? s.status() : ERROR_NO_MORE_ITEMS;
            }
            Value value;
            value.type = static_cast<DWORD>(s.column_int(1));
            // The stored data is checked before the name is copied; a name that does not fit
            // returns 234 before lpType or the data buffer is touched.
            LSTATUS r = row_data(s, 2, &value);
            if (r == ERROR_SUCCESS) {
                r = copy_name(compat::to_utf16(s.column_bytes(0)), lpValueName, lpcchValueName);
            }
            if (r != ERROR_SUCCESS) {
                return r;
            }
            if (lpType != nullptr) {
                *lpType = value.type;
            }
            return copy_out(value.data, lpData, lpcbData);
        });
}

LSTATUS SHSetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD dwType, LPCVOID pvData,
                    DWORD cbData) {
    std::u16string name;
    LSTATUS r = value_name(pszValue, &name);
    if (r == ERROR_SUCCESS) {
        r = check_value_data(dwType, pvData, cbData);
    }
    if (r != ERROR_SUCCESS) {
        return r;
    }
    // create is true: missing keys along pszSubKey are made as spelled, in the same transaction as
    // the write.
    return on_subkey(Mode::write, hkey, pszSubKey, true,
                     [&](sqlite3 *db, const Key &key) -> LSTATUS {
                         return write_value(db, key, name, dwType, bytes_of(pvData, cbData));
                     });
}

LSTATUS SHGetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD *pdwType, void *pvData,
                    DWORD *pcbData) {
    std::u16string name;
    LSTATUS r = value_name(pszValue, &name);
    if (r == ERROR_SUCCESS && pvData != nullptr && pcbData == nullptr) {
        r = ERROR_INVALID_PARAMETER;
    }
    if (r != ERROR_SUCCESS) {
        return r;
    }
    // create is false: a missing subkey fails in open_subkey and nothing is written.
    return on_subkey(
        Mode::read, hkey, pszSubKey, false, [&](sqlite3 *db, const Key &key) -> LSTATUS {
            return query_into(db, key, name, pdwType, static_cast<LPBYTE>(pvData), pcbData);
        });
}

LSTATUS SHDeleteValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue) {
    std::u16string name;
    LSTATUS r = value_name(pszValue, &name);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    return on_subkey(
        Mode::write, hkey, pszSubKey, false,
        [&](sqlite3 *db, const Key &key) -> LSTATUS { return delete_value(db, key, name); });
}

namespace compat {

// Adds one source/target pair to the REG_MULTI_SZ list of pending renames, creating the key when
// missing; both happen in one write transaction.
LSTATUS registry_append_pending_rename(std::u16string_view source, std::u16string_view target) {
    static const char16_t kSessionManager[] =
        u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    static const char16_t kValue[] = u"PendingFileRenameOperations";
    return on_subkey(Mode::write, HKEY_LOCAL_MACHINE, kSessionManager, true,
                     [&](sqlite3 *db, const Key &key) -> LSTATUS {
                         Value old;
                         LSTATUS r = read_value(db, key, kValue, &old);
                         if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
                             return r;
                         }
                         std::string list;
                         // A value of another type is discarded and replaced by a fresh list; an
                         // odd trailing byte is cut so the list holds whole UTF-16 units.
                         if (r == ERROR_SUCCESS && old.type == REG_MULTI_SZ) {
                             list = old.data.substr(0, old.data.size() & ~size_t{1});
                             // Drop the list's closing NUL, or close an unterminated last string.
                             size_t n = list.size();
                             auto nul_at = [&](size_t unit_from_end) {
                                 return n >= 2 * unit_from_end &&
                                        list[n - 2 * unit_from_end] == 0 &&
                                        list[n - 2 * unit_from_end + 1] == 0;
                             };
                             // Example: "a",0,0 in UTF-16 is 6 bytes; units 2 and 3 from the end
                             // are both NUL, so it is cut to 4 bytes, "a",0, ready for the next
                             // string. A lone NUL (2 bytes) is an empty list; a list ending in one
                             // NUL is kept as is.
                             if (n == 2 && nul_at(1)) {
                                 list.clear();
                             } else if (nul_at(1) && nul_at(2)) {
                                 list.resize(n - 2);
                             } else if (n != 0 && !nul_at(1)) {
                                 list.append(2, '\0');
                             }
                         }
                         // The prefix goes on source only; target is appended as given.
                         append_utf16le(&list, u"\\??\\");
                         append_utf16le(&list, source);
                         list.append(2, '\0');
                         append_utf16le(&list, target);
                         // Four zero bytes are two UTF-16 NULs: one ends target, the other ends
                         // the list.
                         list.append(4, '\0');
                         // A list grown past the data limit is refused with 87, and the
                         // transaction rolls back, so the stored list stays as it was.
                         if (list.size() > KQ_REG_MAX_DATA) {
                             return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
                         }
                         return write_value(db, key, kValue, REG_MULTI_SZ, list);
                     });
}

}  // namespace compat
