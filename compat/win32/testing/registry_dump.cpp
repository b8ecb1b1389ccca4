// registry_dump: reads registry.db read-only, independently of the registry
// calls, so a test can check what they stored.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "kqwin32/registry_dump.h"

namespace compat::testing {

namespace {

// Hive numbers without a name here, such as 4, print as "hive" plus the number.
std::string hive_name(int64_t hive) {
    switch (hive) {
        case 0:
            return "HKEY_CLASSES_ROOT";
        case 1:
            return "HKEY_CURRENT_USER";
        case 2:
            return "HKEY_LOCAL_MACHINE";
        case 3:
            return "HKEY_USERS";
        case 5:
            return "HKEY_CURRENT_CONFIG";
        default:
            return "hive" + std::to_string(hive);
    }
}

// Read as a blob so text and binary both come back as raw bytes; SQL NULL or zero length gives an
// empty string.
std::string column(sqlite3_stmt *stmt, int i) {
    const void *p = sqlite3_column_blob(stmt, i);
    int n = sqlite3_column_bytes(stmt, i);
    return p == nullptr ? std::string() : std::string(static_cast<const char *>(p), n);
}

}  // namespace

std::vector<RegistryRow> registry_dump(const std::string &root) {
    std::vector<RegistryRow> rows;
    std::string path = root + "/registry.db";
    struct stat st;
    // Checked before opening, so a missing file gives no rows rather than an error.
    if (::stat(path.c_str(), &st) != 0) {
        return rows;
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    // A failed open or prepare leaves rc other than SQLITE_OK, so the loop is skipped and the call
    // throws.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(db,
                                "SELECT hive, key, name, type, data FROM registry"
                                " ORDER BY hive, key_fold, name IS NOT NULL, id",
                                -1, &stmt, nullptr);
    }
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW) {
            break;
        }
        RegistryRow row;
        row.hive = hive_name(sqlite3_column_int64(stmt, 0));
        row.key = column(stmt, 1);
        if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) {
            row.name = column(stmt, 2);
        }
        row.type = static_cast<uint32_t>(sqlite3_column_int64(stmt, 3));
        row.data = column(stmt, 4);
        rows.push_back(std::move(row));
    }
    // The message is taken before the handle is closed; a null handle means SQLite could not
    // allocate one.
    std::string error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    // A full read ends with SQLITE_DONE; any other code throws, after the statement and handle are
    // freed.
    if (rc != SQLITE_DONE) {
        throw std::runtime_error("registry dump: " + error);
    }
    return rows;
}

std::string registry_dump_text(const std::vector<RegistryRow> &rows) {
    std::string text;
    for (const auto &row : rows) {
        text += row.hive + "\\" + row.key;
        if (row.name) {
            // Example: name "v", type 3, data bytes 0x01 0xff append " : v = 3 01ff".
            text += " : " + *row.name + " = " + std::to_string(row.type) + " ";
            for (unsigned char c : row.data) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", c);
                text += hex;
            }
        }
        text += "\n";
    }
    return text;
}

}  // namespace compat::testing
