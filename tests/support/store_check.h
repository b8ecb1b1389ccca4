// The cache store's files checked offline, with SQLite, libcrypto's RC4 and
// zlib only: the index is deciphered into a plain copy, and every block it
// lists must lie inside its data file, overlap no other, and carry the CRC of
// the bytes stored there. Used by the store's own tests and by whole-node
// runs that kill or stop a node and look at what it left.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fs/fs_buddy.h"
#include "fs/fs_index.h"
#include "test_sys.h"

namespace store_check {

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

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
    return out.good();
}

// Page size in the header of an enciphered file (the header lies inside
// the first page at any page size).
inline uint32_t stored_page_size(const std::vector<uint8_t> &file) {
    std::vector<uint8_t> header =
        page_xor(std::vector<uint8_t>(file.begin(), file.begin() + 100), 512);
    uint32_t size = header[16] << 8 | header[17];
    return size == 1 ? 65536 : size;
}

// Deciphers an index file into a plain copy (path + ".plain" unless named)
// and opens the copy; NULL when it cannot. Page size 0: the one the file's
// header gives.
inline sqlite3 *open_deciphered(const std::string &path, uint32_t page_size = 0,
                                std::string plain = "") {
    std::vector<uint8_t> file = read_file(path);
    if (page_size == 0 && file.size() >= 100) {
        page_size = stored_page_size(file);
    }
    if (plain.empty()) {
        plain = path + ".plain";
    }
    sqlite3 *db = nullptr;
    if (!write_file(plain, page_xor(file, page_size == 0 ? 1024 : page_size)) ||
        sqlite3_open_v2(plain.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

struct report {
    bool has_index = false;
    size_t blocks = 0;                // rows of tbl_gcid
    std::vector<std::string> faults;  // empty when the store is sound
};

// Walks the store folder's index and data files. A folder without an index
// file is an empty store, not a fault.
inline report check_folder(const std::string &store_dir) {
    report r;
    std::string index = store_dir + "/" FS_INDEX_FILE_NAME;
    if (!std::filesystem::exists(index)) {
        return r;
    }
    r.has_index = true;
    const std::string temp = zeph_test::make_temp_dir("zeph_store_check.");
    if (temp.empty()) {
        r.faults.push_back("no temporary folder for the plain index");
        return r;
    }
    std::string plain = temp + "/plain.db";
    sqlite3 *db = open_deciphered(index, 0, plain);
    if (db == nullptr) {
        r.faults.push_back("index does not open once deciphered");
        zeph_test::remove_tree(temp);
        return r;
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(stmt) != SQLITE_ROW ||
        std::string((const char *)sqlite3_column_text(stmt, 0)) != "ok") {
        r.faults.push_back(std::string("integrity_check: ") + sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
    const char *sql =
        "SELECT g.key, g.offset, g.datalen, g.fileindex, g.crc32, i.pos, i.datalen, "
        "i.pos IS NOT NULL FROM tbl_gcid g LEFT JOIN tbl_inode i ON "
        "i.fileindex = g.fileindex AND i.inodeindex = g.inodeindex";
    std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> runs;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        r.faults.push_back(std::string("tables: ") + sqlite3_errmsg(db));
    }
    for (int row = 0; stmt != nullptr && row < 10000000 && sqlite3_step(stmt) == SQLITE_ROW;
         row++) {
        r.blocks++;
        uint64_t key = (uint64_t)sqlite3_column_int64(stmt, 0);
        uint64_t offset = (uint64_t)sqlite3_column_int64(stmt, 1);
        uint64_t datalen = (uint64_t)sqlite3_column_int64(stmt, 2);
        uint32_t file = (uint32_t)sqlite3_column_int64(stmt, 3);
        uint32_t crc = (uint32_t)sqlite3_column_int64(stmt, 4);
        uint64_t pos = (uint64_t)sqlite3_column_int64(stmt, 5);
        uint64_t units = (uint64_t)sqlite3_column_int64(stmt, 6);
        std::string where = "block " + std::to_string(key) + "/" + std::to_string(offset);
        if (sqlite3_column_int(stmt, 7) == 0) {
            r.faults.push_back(where + ": no inode");
            continue;
        }
        uint64_t end = pos + units * FS_UNIT_SIZE;
        if (datalen == 0 || datalen > units * FS_UNIT_SIZE || end > FS_DATAFILE_SIZE) {
            r.faults.push_back(where + ": outside its run or its file");
            continue;
        }
        runs[file].push_back({pos, end});
        std::vector<uint8_t> bytes(datalen);
        std::string path = store_dir + "/zeph_kernel_fv1-" + std::to_string(file);
        FILE *f = fopen(path.c_str(), "rb");
        bool read = f != nullptr && fseek(f, (long)pos, SEEK_SET) == 0 &&
                    fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f != nullptr) {
            fclose(f);
        }
        if (!read) {
            r.faults.push_back(where + ": data file " + std::to_string(file) + " short");
        } else if ((uint32_t)crc32(0, bytes.data(), (uInt)bytes.size()) != crc) {
            r.faults.push_back(where + ": CRC differs from the stored bytes");
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    zeph_test::remove_tree(temp);
    for (auto &[file, list] : runs) {
        std::sort(list.begin(), list.end());
        for (size_t k = 1; k < list.size(); k++) {
            if (list[k - 1].second > list[k].first) {
                r.faults.push_back("file " + std::to_string(file) + ": runs overlap at " +
                                   std::to_string(list[k].first));
            }
        }
    }
    return r;
}

}  // namespace store_check
