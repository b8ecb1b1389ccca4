#include "fs/fs_index_codec.h"

#include "common/vx_errors.h"
#include "fs_test_util.h"
#include "../../support/child_process.h"

using namespace fs_test;

namespace {

const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

std::vector<uint8_t> key_of(const std::string &text) {
    std::vector<uint8_t> key(INDEX_CODEC_KEY_LEN);
    EXPECT_EQ(index_codec_key_from_text(text.data(), (uint32_t)text.size(), key.data()), VX_OK);
    return key;
}

TEST(IndexCodecKey, TextToBytes) {
    struct Case {
        const char *text;
        std::vector<uint8_t> key;
    } cases[] = {
        {"7A3C91E04B28D6F5C0E17B94A2D853F6", index_key_bytes()},
        {"7a3c91e04b28d6f5c0e17b94a2d853f6", index_key_bytes()},
        {"7A3C91E04B28D6F5C0E17B94A2D853F6FFFFFFFF", index_key_bytes()},
        {"0102030405", {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"ABC", {0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"G1z9-F", {0x01, 0x09, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"", std::vector<uint8_t>(16, 0)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(key_of(c.text), c.key) << c.text;
    }
}

TEST(IndexCodecPage, TransformMatchesReferenceAtAnyPageNumber) {
    const uint32_t page_size = 1024;
    index_codec *codec = nullptr;
    ASSERT_EQ(index_codec_new(page_size, FS_INDEX_DB_KEY, 32, &codec), VX_OK);
    std::vector<uint8_t> plain(page_size);
    for (uint32_t i = 0; i < page_size; i++) {
        plain[i] = (uint8_t)(i * 7 + 3);
    }
    const std::vector<uint8_t> cipher = page_xor(plain, page_size);

    for (uint32_t page_no : {1u, 2u, 977u}) {
        for (int op : {6, 7}) {
            std::vector<uint8_t> page = plain;
            void *out = nullptr;
            ASSERT_EQ(index_codec_transform(codec, page.data(), page_no, op, &out), VX_OK);
            EXPECT_NE(out, (void *)page.data());
            EXPECT_EQ(std::vector<uint8_t>((uint8_t *)out, (uint8_t *)out + page_size), cipher);
            EXPECT_EQ(page, plain) << "op " << op << " must leave the page plain";
        }
        for (int op = 0; op <= 5; op++) {
            std::vector<uint8_t> page = op == 5 ? plain : cipher;
            void *out = nullptr;
            ASSERT_EQ(index_codec_transform(codec, page.data(), page_no, op, &out), VX_OK);
            EXPECT_EQ(out, (void *)page.data());
            EXPECT_EQ(page, op == 5 ? cipher : plain) << "op " << op;
        }
    }
    void *out = nullptr;
    std::vector<uint8_t> page = plain;
    EXPECT_EQ(index_codec_transform(codec, page.data(), 1, 8, &out), VX_ERR_BAD_ARGUMENT);

    index_codec *copy = nullptr;
    ASSERT_EQ(index_codec_clone(codec, &copy), VX_OK);
    index_codec_free(codec);
    ASSERT_EQ(index_codec_transform(copy, page.data(), 5, 6, &out), VX_OK);
    EXPECT_EQ(std::vector<uint8_t>((uint8_t *)out, (uint8_t *)out + page_size), cipher);
    index_codec_free(copy);
}

TEST(IndexCodecPage, RefusesBadArguments) {
    index_codec *codec = nullptr;
    EXPECT_EQ(index_codec_new(1024, "", 0, &codec), VX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(index_codec_new(1024, nullptr, 32, &codec), VX_ERR_BAD_ARGUMENT);
    for (uint32_t bad : {0u, 256u, 1000u, 131072u}) {
        EXPECT_EQ(index_codec_new(bad, FS_INDEX_DB_KEY, 32, &codec), VX_ERR_BAD_ARGUMENT) << bad;
    }
    EXPECT_EQ(codec, nullptr);
}

// Rows whose text spans pages, so every page size holds several pages.
void fill(sqlite3 *db, int rows) {
    ASSERT_EQ(exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(exec(db, "BEGIN"), SQLITE_OK);
    for (int i = 0; i < rows; i++) {
        std::string sql = "INSERT INTO t(v) VALUES(printf('%0300d', " + std::to_string(i) + "))";
        ASSERT_EQ(exec(db, sql), SQLITE_OK) << sqlite3_errmsg(db);
    }
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
}

void expect_rows(sqlite3 *db, int rows) {
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM t"), rows);
    EXPECT_EQ(query_int(db, "SELECT sum(CAST(v AS INTEGER)) FROM t"),
              (int64_t)rows * (rows - 1) / 2);
}

class IndexCodecPageSize : public ::testing::TestWithParam<uint32_t> {};

TEST_P(IndexCodecPageSize, WrittenFileIsTheReferenceCiphertext) {
    const uint32_t page_size = GetParam();
    TempDir dir;
    const std::string path = dir.file("index.db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
    ASSERT_EQ(exec(db, "PRAGMA page_size=" + std::to_string(page_size)), SQLITE_OK);
    fill(db, 400);
    sqlite3_close(db);

    std::vector<uint8_t> raw = read_file(path);
    ASSERT_EQ(raw.size() % page_size, 0u);
    EXPECT_NE(memcmp(raw.data(), "SQLite format 3", 16), 0);
    std::vector<uint8_t> plain = page_xor(raw, page_size);
    ASSERT_EQ(memcmp(plain.data(), "SQLite format 3", 16), 0);
    EXPECT_EQ(plain[16] << 8 | plain[17], page_size == 65536 ? 1u : page_size);
    EXPECT_EQ(plain[20], 0) << "no reserved bytes";

    sqlite3 *check = open_deciphered(path, page_size);
    expect_rows(check, 400);
    sqlite3_close(check);
}

TEST_P(IndexCodecPageSize, ReadsAndUpdatesReferenceCiphertext) {
    const uint32_t page_size = GetParam();
    TempDir dir;
    const std::string plain_path = dir.file("plain.db");
    sqlite3 *db = open_plain(plain_path);
    ASSERT_EQ(exec(db, "PRAGMA page_size=" + std::to_string(page_size)), SQLITE_OK);
    fill(db, 300);
    sqlite3_close(db);
    const std::string path = dir.file("index.db");
    write_file(path, page_xor(read_file(plain_path), page_size));

    ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
    expect_rows(db, 300);
    ASSERT_EQ(exec(db, "DELETE FROM t WHERE id > 100"), SQLITE_OK);
    sqlite3_close(db);

    sqlite3 *check = open_deciphered(path, page_size);
    expect_rows(check, 100);
    sqlite3_close(check);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, IndexCodecPageSize,
                         ::testing::Values(512u, 1024u, 4096u, 65536u));

TEST(IndexCodecVfs, WithoutTheKeyTheFileIsNotADatabase) {
    TempDir dir;
    const std::string path = dir.file("index.db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
    fill(db, 10);
    sqlite3_close(db);

    // SQLite's own VFS, the cipher VFS unkeyed, and the cipher VFS under
    // another key.
    struct Case {
        const char *vfs;
        const char *key;
    } cases[] = {{nullptr, nullptr}, {"zeph_index", nullptr}, {"zeph_index", "00112233"}};
    for (const Case &c : cases) {
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, c.vfs), SQLITE_OK);
        if (c.key != nullptr) {
            ASSERT_EQ(index_codec_key(db, c.key, (uint32_t)strlen(c.key)), SQLITE_OK);
        }
        int rc = 0;
        query_text(db, "SELECT count(*) FROM t", &rc);
        EXPECT_EQ(rc, SQLITE_NOTADB) << (c.vfs ? c.vfs : "default") << " " << (c.key ? c.key : "");
        sqlite3_close(db);
    }
}

TEST(IndexCodecVfs, KeyingAFileOutsideTheVfsFails) {
    TempDir dir;
    for (std::string path : {dir.file("plain.db"), std::string(":memory:")}) {
        sqlite3 *db = open_plain(path);
        EXPECT_EQ(index_codec_key(db, FS_INDEX_DB_KEY, 32), SQLITE_NOTFOUND) << path;
        index_codec *codec = nullptr;
        EXPECT_NE(index_codec_get(db, 0, &codec), SQLITE_OK);
        EXPECT_EQ(codec, nullptr);
        sqlite3_close(db);
    }
}

TEST(IndexCodecVfs, AttachedDatabaseTakesTheMainKey) {
    TempDir dir;
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_open_file(dir.file("index.db").c_str(), kOpenFlags, &db), SQLITE_OK);
    ASSERT_EQ(exec(db, "CREATE TABLE m(x)"), SQLITE_OK);
    ASSERT_EQ(exec(db, "ATTACH '" + dir.file("aux.db") + "' AS aux"), SQLITE_OK);
    ASSERT_EQ(index_codec_attach(db, 2, nullptr, 0), SQLITE_OK);
    index_codec *codec = nullptr;
    ASSERT_EQ(index_codec_get(db, 2, &codec), SQLITE_OK);
    EXPECT_NE(codec, nullptr);
    ASSERT_EQ(exec(db, "PRAGMA aux.page_size=2048"), SQLITE_OK);
    ASSERT_EQ(exec(db, "CREATE TABLE aux.t(id INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK);
    ASSERT_EQ(exec(db, "INSERT INTO aux.t(v) VALUES('0'),('1'),('2')"), SQLITE_OK);
    sqlite3_close(db);

    sqlite3 *check = open_deciphered(dir.file("aux.db"), 2048);
    expect_rows(check, 3);
    sqlite3_close(check);
}

// Reads straight from the keyed file: partial reads are deciphered at their
// offset, and what a short read fills in stays zero.
TEST(IndexCodecVfs, PartialAndShortReads) {
    TempDir dir;
    const std::string path = dir.file("index.db");
    std::vector<uint8_t> plain(3000);
    memcpy(plain.data(), "SQLite format 3", 16);
    plain[16] = 4;  // 1024-byte pages
    plain[17] = 0;
    for (size_t i = 18; i < plain.size(); i++) {
        plain[i] = (uint8_t)(i * 13);
    }
    struct Case {
        size_t file_size;
        int amt;
        int64_t offset;
        int rc;
    } cases[] = {
        {3000, 16, 24, SQLITE_OK},
        {3000, 1024, 1024, SQLITE_OK},
        {3000, 100, 2990, SQLITE_IOERR_SHORT_READ},
        {0, 100, 0, SQLITE_IOERR_SHORT_READ},
        {50, 100, 0, SQLITE_IOERR_SHORT_READ},
        {3000, 64, 4096, SQLITE_IOERR_SHORT_READ},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> stored(plain.begin(), plain.begin() + (long)c.file_size);
        write_file(path, page_xor(stored, 1024));
        sqlite3 *db = nullptr;
        ASSERT_EQ(fs_index_open_file(path.c_str(), SQLITE_OPEN_READWRITE, &db), SQLITE_OK);
        sqlite3_file *file = nullptr;
        ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
        std::vector<uint8_t> buf(c.amt, 0xEE);
        EXPECT_EQ(file->pMethods->xRead(file, buf.data(), c.amt, c.offset), c.rc);
        for (int i = 0; i < c.amt; i++) {
            size_t o = (size_t)c.offset + i;
            ASSERT_EQ(buf[i], o < c.file_size ? plain[o] : 0)
                << "size " << c.file_size << " offset " << o;
        }
        sqlite3_close(db);
    }
}

// The same statements with and without a memory-map limit give the same file.
TEST(IndexCodecVfs, MemoryMapPragmaChangesNothing) {
    TempDir dir;
    std::vector<uint8_t> files[2];
    for (int with_mmap = 0; with_mmap < 2; with_mmap++) {
        const std::string path = dir.file("index" + std::to_string(with_mmap) + ".db");
        sqlite3 *db = nullptr;
        ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
        if (with_mmap) {
            ASSERT_EQ(exec(db, "PRAGMA mmap_size=10000000"), SQLITE_OK);
        }
        fill(db, 200);
        sqlite3_close(db);
        ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
        if (with_mmap) {
            ASSERT_EQ(exec(db, "PRAGMA mmap_size=10000000"), SQLITE_OK);
        }
        expect_rows(db, 200);
        ASSERT_EQ(exec(db, "UPDATE t SET v = v WHERE id % 3 = 0"), SQLITE_OK);
        expect_rows(db, 200);
        sqlite3_close(db);
        files[with_mmap] = read_file(path);
    }
    EXPECT_EQ(files[0], files[1]);
}

// A writer that dies inside a transaction leaves spilled pages in the file
// and a plain journal; the next open rolls them back through the cipher.
TEST(IndexCodecVfs, HotJournalRollsBackAfterACrash) {
    TempDir dir;
    const std::string path = dir.file("index.db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
    fill(db, 50);
    sqlite3_close(db);
    const std::vector<uint8_t> before = read_file(path);

    // The writer is fs_crash_host, which kills itself inside the transaction.
    zeph_test::child_process child;
    ASSERT_TRUE(zeph_test::child_start(&child, FS_CRASH_HOST, {"journal", path}));
    int status = zeph_test::child_wait(&child, 60000);
    zeph_test::child_close(&child);
    ASSERT_EQ(status, zeph_test::CHILD_KILLED) << "child exit " << status;
    ASSERT_TRUE(exists(path + "-journal"));
    EXPECT_NE(read_file(path), before) << "pages spilled before the crash";
    const std::vector<uint8_t> journal = read_file(path + "-journal");
    const uint8_t journal_magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    ASSERT_GE(journal.size(), 8u);
    EXPECT_EQ(memcmp(journal.data(), journal_magic, 8), 0) << "journals stay plain";

    ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
    expect_rows(db, 50);
    sqlite3_close(db);
    sqlite3 *check = open_deciphered(path, 4096);
    expect_rows(check, 50);
    sqlite3_close(check);
}

}  // namespace
