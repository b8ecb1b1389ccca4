// Helpers of the cache-store tests: a temporary folder, whole-file access,
// the offline checker's RC4 deciphering and small SQL helpers.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/store_check.h"
#include "../../support/test_sys.h"

namespace fs_test {

using store_check::index_key_bytes;
using store_check::open_deciphered;
using store_check::page_xor;
using store_check::rc4_keystream;
using store_check::read_file;
using store_check::stored_page_size;
using store_check::write_file;

struct TempDir {
    std::string path;
    TempDir() {
        path = zeph_test::make_temp_dir("zeph_fs_");
        EXPECT_FALSE(path.empty());
    }
    ~TempDir() {
        if (!path.empty()) {
            zeph_test::remove_tree(path);
        }
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline bool exists(const std::string &path) {
    return std::filesystem::exists(path);
}

inline int exec(sqlite3 *db, const std::string &sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// First column of the first row as text; the step's code when there is none.
inline std::string query_text(sqlite3 *db, const std::string &sql, int *rc_out = nullptr) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    std::string text;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(stmt, 0);
            text = t != nullptr ? (const char *)t : "";
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    if (rc_out != nullptr) {
        *rc_out = rc;
    }
    return text;
}

inline int64_t query_int(sqlite3 *db, const std::string &sql) {
    int rc = 0;
    std::string text = query_text(db, sql, &rc);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    return std::strtoll(text.c_str(), nullptr, 10);
}

// A plain database file (no cipher) at path, opened with SQLite's own VFS.
inline sqlite3 *open_plain(const std::string &path) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    return db;
}

}  // namespace fs_test
