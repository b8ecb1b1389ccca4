// Helpers of the cache-store tests: a temporary folder, whole-file access,
// libcrypto's RC4 as the reference cipher and small SQL helpers.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>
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

namespace fs_test {

// The 16 bytes of the index file's key text.
inline const std::vector<uint8_t> &index_key_bytes() {
    static const std::vector<uint8_t> key = {0x7A, 0x3C, 0x91, 0xE0, 0x4B, 0x28, 0xD6, 0xF5,
                                             0xC0, 0xE1, 0x7B, 0x94, 0xA2, 0xD8, 0x53, 0xF6};
    return key;
}

inline std::vector<uint8_t> rc4_keystream(const std::vector<uint8_t> &key, size_t n) {
    RC4_KEY rc4;
    RC4_set_key(&rc4, (int)key.size(), key.data());
    std::vector<uint8_t> zeros(n, 0), out(n);
    RC4(&rc4, n, zeros.data(), out.data());
    return out;
}

// Byte o becomes byte o ^ ks[o % page_size]: enciphers and deciphers.
inline std::vector<uint8_t> page_xor(std::vector<uint8_t> bytes, uint32_t page_size,
                                     const std::vector<uint8_t> &key = index_key_bytes()) {
    std::vector<uint8_t> ks = rc4_keystream(key, page_size);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] ^= ks[i % page_size];
    }
    return bytes;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/zeph_fs_XXXXXX";
        char *p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p != nullptr ? p : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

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

// Page size in the header of an enciphered file (the header lies inside
// the first page at any page size).
inline uint32_t stored_page_size(const std::vector<uint8_t> &file) {
    std::vector<uint8_t> header =
        page_xor(std::vector<uint8_t>(file.begin(), file.begin() + 100), 512);
    uint32_t size = header[16] << 8 | header[17];
    return size == 1 ? 65536 : size;
}

// Deciphers an index file into a plain copy beside it and opens the copy.
// Page size 0: the one the file's header gives.
inline sqlite3 *open_deciphered(const std::string &path, uint32_t page_size = 0) {
    std::vector<uint8_t> file = read_file(path);
    if (page_size == 0 && file.size() >= 100) {
        page_size = stored_page_size(file);
    }
    write_file(path + ".plain", page_xor(file, page_size == 0 ? 1024 : page_size));
    return open_plain(path + ".plain");
}

}  // namespace fs_test
