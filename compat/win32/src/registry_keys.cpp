// Keys: open, create, close, delete (alone or with everything below), and
// enumeration of sub-keys.
//
// Every key has a row whose value name is NULL; its values are rows with the
// same key. A sub-tree of K is K itself and every key_fold in [K + "\", K + "]"):
// '\' and ']' are neighbours in byte order, so that range is exactly the keys
// starting with K + "\". LIKE would take '%' and '_' in names as patterns.
#include "kqwin32/errors.h"
#include "kqwin32/paths.h"
#include "kqwin32/text.h"
#include "registry_store.h"

namespace compat::reg {

namespace {

// An empty parent path means the hive root, so no leading backslash is added.
std::string join(const std::string &parent, std::string_view name) {
    return parent.empty() ? std::string(name) : parent + "\\" + std::string(name);
}

// The key row of (hive, fold), or 2.
LSTATUS lookup(sqlite3 *db, int hive, const std::string &fold, Key *found) {
    // The key's own row is the one with a NULL value name; value rows share its key but carry a
    // name.
    Statement s(db, "SELECT id, key FROM registry WHERE hive=?1 AND key_fold=?2 AND name IS NULL");
    s.bind(1, hive).bind(2, fold);
    if (!s.step()) {
        return s.status() != ERROR_SUCCESS ? s.status() : ERROR_FILE_NOT_FOUND;
    }
    *found = Key{hive, s.column_int(0), s.column_text(1), fold};
    return ERROR_SUCCESS;
}

bool has_subkeys(sqlite3 *db, const Key &key, LSTATUS *status) {
    Statement s(db,
                "SELECT 1 FROM registry WHERE hive=?1 AND key_fold>=?2 AND key_fold<?3 LIMIT 1");
    // For fold "software" the range is ["software\\", "software]"), which takes in every
    // descendant but not "software2".
    s.bind(1, key.hive).bind(2, key.fold + "\\").bind(3, key.fold + "]");
    bool any = s.step();
    *status = s.status();
    return any;
}

LSTATUS delete_rows(sqlite3 *db, const Key &key, bool subtree) {
    // With subtree, the key's rows and all rows of every descendant are removed in one statement,
    // values included.
    Statement s(db, subtree ? "DELETE FROM registry WHERE hive=?1 AND (key_fold=?2 OR"
                              " (key_fold>=?3 AND key_fold<?4))"
                            : "DELETE FROM registry WHERE hive=?1 AND key_fold=?2");
    s.bind(1, key.hive).bind(2, key.fold);
    if (subtree) {
        s.bind(3, key.fold + "\\").bind(4, key.fold + "]");
    }
    s.step();
    return s.status();
}

// Deletes parent\subkey; with subtree everything below it too, else 5 while
// it has sub-keys.
LSTATUS delete_key(HKEY hKey, LPCWSTR lpSubKey, bool subtree) {
    Key parent;
    // Deletion asks no access right of the parent handle.
    LSTATUS r = handle_key(hKey, 0, &parent);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    std::vector<std::u16string> parts;
    if ((r = split_subkey(lpSubKey, &parts)) != ERROR_SUCCESS) {
        return r;
    }
    if (parts.empty()) {
        return ERROR_INVALID_PARAMETER;  // a hive, or the handle's own key: never
    }
    return transact(Mode::write, [&](sqlite3 *db) -> LSTATUS {
        Key key;
        LSTATUS s = check_alive(db, parent);
        if (s == ERROR_SUCCESS) {
            s = find_key(db, parent, parts, &key);
        }
        // has_subkeys sets s itself, so a query error takes precedence over the access-denied
        // result.
        if (s == ERROR_SUCCESS && !subtree && has_subkeys(db, key, &s) && s == ERROR_SUCCESS) {
            s = ERROR_ACCESS_DENIED;
        }
        return s == ERROR_SUCCESS ? delete_rows(db, key, subtree) : s;
    });
}

}  // namespace

LSTATUS check_alive(sqlite3 *db, const Key &key) {
    // Hive roots have id 0 and no row, so they can never be reported as deleted.
    if (key.id == 0) {
        return ERROR_SUCCESS;  // hive roots always exist
    }
    Statement s(db, "SELECT 1 FROM registry WHERE id=?1 AND name IS NULL");
    s.bind(1, key.id);
    if (s.step()) {
        return ERROR_SUCCESS;
    }
    // A handle whose key row has been removed by a delete gets ERROR_KEY_DELETED rather than
    // not-found.
    return s.status() != ERROR_SUCCESS ? s.status() : ERROR_KEY_DELETED;
}

LSTATUS split_subkey(const char16_t *subkey, std::vector<std::u16string> *parts) {
    parts->clear();
    if (subkey == nullptr) {
        return ERROR_SUCCESS;
    }
    // Reading stops one unit past the limit, so an overlong string is detected without reading to
    // its end.
    size_t length = u16nlen(subkey, KQ_MAX_LONG_PATH + 1);
    if (length > KQ_MAX_LONG_PATH) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string_view rest(subkey, length);
    while (!rest.empty()) {
        size_t cut = rest.find(u'\\');
        std::u16string_view part = rest.substr(0, cut);
        if (part.size() > KQ_REG_MAX_KEY_NAME) {
            return ERROR_INVALID_PARAMETER;
        }
        // Empty parts are skipped, so "a\\\\b\\" and "a\\b" both give [a, b], and a null or empty
        // string gives no parts.
        if (!part.empty()) {
            parts->emplace_back(part);
        }
        rest = cut == std::u16string_view::npos ? std::u16string_view() : rest.substr(cut + 1);
    }
    return ERROR_SUCCESS;
}

LSTATUS find_key(sqlite3 *db, const Key &parent, const std::vector<std::u16string> &parts,
                 Key *found) {
    // No parts means the parent itself, with no database lookup.
    if (parts.empty()) {
        *found = parent;
        return ERROR_SUCCESS;
    }
    std::string fold = parent.fold;
    for (const auto &part : parts) {
        // Each part is case-folded before joining, so lookups ignore case while the stored key
        // keeps its original spelling.
        fold = join(fold, to_utf8(fold_case(part)));
    }
    return lookup(db, parent.hive, fold, found);
}

LSTATUS create_key(sqlite3 *db, const Key &parent, const std::vector<std::u16string> &parts,
                   Key *found, bool *created) {
    Key current = parent;
    *created = false;
    for (const auto &part : parts) {
        std::string fold = join(current.fold, to_utf8(fold_case(part)));
        Key next;
        LSTATUS r = lookup(db, current.hive, fold, &next);
        *created = r == ERROR_FILE_NOT_FOUND;
        if (*created) {
            // id 0 is only a placeholder until the insert succeeds and the row id is read back.
            next = Key{current.hive, 0, join(current.path, to_utf8(part)), fold};
            Statement s(db, "INSERT INTO registry(hive, key, key_fold) VALUES(?1, ?2, ?3)");
            s.bind(1, next.hive).bind(2, next.path).bind(3, next.fold);
            s.step();
            if ((r = s.status()) == ERROR_SUCCESS) {
                next.id = sqlite3_last_insert_rowid(db);
            }
        }
        if (r != ERROR_SUCCESS) {
            return r;
        }
        current = next;
    }
    *found = current;
    return ERROR_SUCCESS;
}

LSTATUS open_subkey(sqlite3 *db, const Key &parent, const char16_t *subkey, bool create,
                    Key *found) {
    std::vector<std::u16string> parts;
    LSTATUS r = split_subkey(subkey, &parts);
    if (r == ERROR_SUCCESS) {
        r = check_alive(db, parent);
    }
    if (r != ERROR_SUCCESS) {
        return r;
    }
    bool created = false;
    // created is not reported by this function.
    return create ? create_key(db, parent, parts, found, &created)
                  : find_key(db, parent, parts, found);
}

}  // namespace compat::reg

using namespace compat::reg;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    if (ulOptions != 0 || check_access_mask(samDesired) != ERROR_SUCCESS) {
        return ERROR_INVALID_PARAMETER;
    }
    Key parent;
    // The parent handle needs no right here; the new handle gets samDesired.
    LSTATUS r = handle_key(hKey, 0, &parent);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    Key key;
    r = transact(Mode::read, [&](sqlite3 *db) -> LSTATUS {
        return open_subkey(db, parent, lpSubKey, false, &key);
    });
    if (r == ERROR_SUCCESS) {
        *phkResult = insert_handle(key, samDesired);
    }
    return r;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES *lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    if (lpSubKey == nullptr || Reserved != 0 || (lpClass != nullptr && lpClass[0] != 0) ||
        dwOptions != REG_OPTION_NON_VOLATILE || lpSecurityAttributes != nullptr ||
        check_access_mask(samDesired) != ERROR_SUCCESS) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::u16string> parts;
    LSTATUS r = split_subkey(lpSubKey, &parts);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    Key parent;
    // Creating a sub-key needs KEY_CREATE_SUB_KEY on the parent, while an empty path only reopens
    // the parent and needs none.
    r = handle_key(hKey, parts.empty() ? 0 : KEY_CREATE_SUB_KEY, &parent);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    Key key;
    bool created = false;
    r = transact(Mode::write, [&](sqlite3 *db) -> LSTATUS {
        LSTATUS s = check_alive(db, parent);
        // All parts are created in one write transaction, together with the check that the parent
        // is still alive.
        return s == ERROR_SUCCESS ? create_key(db, parent, parts, &key, &created) : s;
    });
    if (r == ERROR_SUCCESS) {
        *phkResult = insert_handle(key, samDesired);
        if (lpdwDisposition != nullptr) {
            *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
    }
    return r;
}

LSTATUS RegCloseKey(HKEY hKey) {
    return remove_handle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return delete_key(hKey, lpSubKey, false);
}

LSTATUS SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey) {
    return delete_key(hkey, pszSubKey, true);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      FILETIME *lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr || lpClass != nullptr ||
        lpcchClass != nullptr || lpftLastWriteTime != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Key key;
    LSTATUS r = handle_key(hKey, KEY_ENUMERATE_SUB_KEYS, &key);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    std::string path;
    r = transact(Mode::read, [&](sqlite3 *db) -> LSTATUS {
        LSTATUS s = check_alive(db, key);
        if (s != ERROR_SUCCESS) {
            return s;
        }
        // Direct children: below the key, with no further '\'.
        Statement q(db, key.fold.empty()
                            ? "SELECT key FROM registry WHERE hive=?1 AND name IS NULL AND"
                              " instr(key_fold, '\\')=0 ORDER BY key_fold LIMIT 1 OFFSET ?4"
                            : "SELECT key FROM registry WHERE hive=?1 AND name IS NULL AND"
                              " key_fold>=?2 AND key_fold<?3 AND"
                              " instr(substr(key_fold, length(?2)+1), '\\')=0"
                              " ORDER BY key_fold LIMIT 1 OFFSET ?4");
        q.bind(1, key.hive).bind(4, static_cast<int64_t>(dwIndex));
        if (!key.fold.empty()) {
            q.bind(2, key.fold + "\\").bind(3, key.fold + "]");
        }
        if (!q.step()) {
            return q.status() != ERROR_SUCCESS ? q.status() : ERROR_NO_MORE_ITEMS;
        }
        path = q.column_text(0);
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS) {
        return r;
    }
    // The returned name is the last component of the stored path, in its original case.
    size_t slash = path.rfind('\\');
    std::u16string name =
        compat::to_utf16(slash == std::string::npos ? path : path.substr(slash + 1));
    // The buffer must hold the name and its terminator: for "Foo" with *lpcchName of 3, the call
    // sets it to 4 and returns ERROR_MORE_DATA.
    if (name.size() + 1 > *lpcchName) {
        *lpcchName = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    name.copy(lpName, name.size());
    lpName[name.size()] = 0;
    *lpcchName = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}
