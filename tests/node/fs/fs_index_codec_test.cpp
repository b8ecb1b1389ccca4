/*
 * Exercises the SQLite index cipher: turning key text into key bytes, making and cloning codec
 * objects, the "zeph_index" VFS that enciphers each page, and rekeying a file in place. Most tests
 * write through fs_index_open_file and then check the raw bytes against page_xor and
 * open_deciphered from the test utilities, so the on-disk format is pinned by an independent
 * reference rather than by the codec itself. Crash cases run FS_CRASH_HOST as a child that dies
 * mid-transaction and then check both the leftover journal and the rollback on the next open. The
 * file-call fault hook is process-wide, so each test that installs one removes it before it
 * asserts anything else.
 */
#include "fs/fs_index_codec.h"

#include <algorithm>
#include <cerrno>

#include "common/vx_errors.h"
#include "platform/vx_fs_fault.h"
#include "fs_test_util.h"
#include "../../support/child_process.h"

using namespace fs_test;

namespace {

// Creates the file when it is missing; the reopen steps below pass plain READWRITE where the file
// must already exist.
const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// The EXPECT inside lets a parse failure fail the test while still returning the 16-byte buffer,
// which stays zero where nothing was parsed.
std::vector<uint8_t> key_of(const std::string &text) {
    std::vector<uint8_t> key(INDEX_CODEC_KEY_LEN);
    EXPECT_EQ(index_codec_key_from_text(text.data(), (uint32_t)text.size(), key.data()), VX_OK);
    return key;
}

// From the expected keys: case does not matter, digits past the first 32 are ignored, and short
// text zero-fills the rest. An odd last digit is dropped ("ABC" gives 0xAB, then zeros). A
// character that is not a hex digit counts as a zero nibble, so "G1z9-F" pairs up as G1, z9, -F
// and gives 01 09 0F. Empty text gives 16 zero bytes.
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

// Every page is XORed with the first page-size bytes of the key's RC4
// keystream; a copy keeps the cipher after the original is gone.
TEST(IndexCodecPage, KeystreamIsTheReferenceAndACopyKeepsIt) {
    const uint32_t page_size = 1024;
    index_codec *codec = nullptr;
    // The length is 32, the number of key text characters, not the 16 key bytes.
    ASSERT_EQ(index_codec_new(page_size, FS_INDEX_DB_KEY, 32, &codec), VX_OK);
    // The whole INDEX_CODEC_MAX_PAGE keystream is compared, not just page_size bytes, so a codec
    // made for small pages still holds the full stream.
    const std::vector<uint8_t> reference = rc4_keystream(index_key_bytes(), INDEX_CODEC_MAX_PAGE);
    // With a single key, reading and writing share one cipher object.
    EXPECT_EQ(codec->read, codec->write);
    EXPECT_EQ(codec->page_size, page_size);
    EXPECT_EQ(
        std::vector<uint8_t>(codec->read->keystream, codec->read->keystream + INDEX_CODEC_MAX_PAGE),
        reference);

    index_codec *copy = nullptr;
    // Freeing the original before checking the copy shows that the copy's keystream does not live
    // in the original's memory.
    ASSERT_EQ(index_codec_clone(codec, &copy), VX_OK);
    index_codec_free(codec);
    EXPECT_NE(copy->read, nullptr);
    EXPECT_EQ(
        std::vector<uint8_t>(copy->read->keystream, copy->read->keystream + INDEX_CODEC_MAX_PAGE),
        reference);
    index_codec_free(copy);
}

TEST(IndexCodecPage, RefusesBadArguments) {
    index_codec *codec = nullptr;
    // An empty key and a null key are both refused, even though the empty one has a valid pointer.
    EXPECT_EQ(index_codec_new(1024, "", 0, &codec), VX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(index_codec_new(1024, nullptr, 32, &codec), VX_ERR_BAD_ARGUMENT);
    // Zero and 256 are below SQLite's 512-byte minimum, 1000 is not a power of two, and 131072 is
    // above the 65536 maximum.
    for (uint32_t bad : {0u, 256u, 1000u, 131072u}) {
        EXPECT_EQ(index_codec_new(bad, FS_INDEX_DB_KEY, 32, &codec), VX_ERR_BAD_ARGUMENT) << bad;
    }
    // No refused call writes to codec, so it is still null.
    EXPECT_EQ(codec, nullptr);
}

// Rows whose text spans pages, so every page size holds several pages.
void fill(sqlite3 *db, int rows) {
    // Each v is i zero-padded to 300 digits, so a few rows fill even a 4096-byte page and 512-byte
    // pages need overflow pages. One transaction keeps the 400 inserts fast.
    ASSERT_EQ(exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(exec(db, "BEGIN"), SQLITE_OK);
    for (int i = 0; i < rows; i++) {
        std::string sql = "INSERT INTO t(v) VALUES(printf('%0300d', " + std::to_string(i) + "))";
        ASSERT_EQ(exec(db, sql), SQLITE_OK) << sqlite3_errmsg(db);
    }
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
}

// The CAST turns each padded v back into i, so the sum is 0 + 1 + … + (rows − 1). For 400 rows
// that is 400·399/2 = 79800.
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
    // The cipher changes no file length; the file is a whole number of pages.
    ASSERT_EQ(raw.size() % page_size, 0u);
    // The magic string must not appear in plain, so the header page really is enciphered.
    EXPECT_NE(memcmp(raw.data(), "SQLite format 3", 16), 0);
    std::vector<uint8_t> plain = page_xor(raw, page_size);
    ASSERT_EQ(memcmp(plain.data(), "SQLite format 3", 16), 0);
    // Bytes 16–17 hold the page size big-endian, and SQLite stores 65536 as 1 because it does not
    // fit in 16 bits.
    EXPECT_EQ(plain[16] << 8 | plain[17], page_size == 65536 ? 1u : page_size);
    // Byte 20 is the per-page reserved space; zero means the cipher stores no per-page nonce or
    // MAC and works by XOR alone.
    EXPECT_EQ(plain[20], 0) << "no reserved bytes";

    sqlite3 *check = open_deciphered(path, page_size);
    expect_rows(check, 400);
    sqlite3_close(check);
}

// This is the reverse direction: a plain database is enciphered by the reference page_xor, and the
// codec must read it and write back the same format.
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
    // This leaves ids 1..100, whose v values 0..99 sum to 100·99/2 = 4950, as expect_rows checks.
    ASSERT_EQ(exec(db, "DELETE FROM t WHERE id > 100"), SQLITE_OK);
    sqlite3_close(db);

    sqlite3 *check = open_deciphered(path, page_size);
    expect_rows(check, 100);
    sqlite3_close(check);
}

// Covers the smallest, two middle and the largest page size.
INSTANTIATE_TEST_SUITE_P(PageSizes, IndexCodecPageSize,
                         ::testing::Values(512u, 1024u, 4096u, 65536u));

// All three ways of opening must fail with SQLITE_NOTADB on the first read, not return rows of
// garbage.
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

// Both an on-disk file opened with the default VFS and an in-memory database must refuse a key:
// the key call returns SQLITE_NOTFOUND, and the get call fails without writing codec.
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
    // Not aux.db: AUX names a device in every Windows folder.
    ASSERT_EQ(exec(db, "ATTACH '" + dir.file("second.db") + "' AS aux"), SQLITE_OK);
    // Database index 2 is the first attached database (0 is main and 1 is temp in SQLite). Passing
    // a null key with length 0 makes it take main's key, as the test name says.
    ASSERT_EQ(index_codec_attach(db, 2, nullptr, 0), SQLITE_OK);
    index_codec *codec = nullptr;
    ASSERT_EQ(index_codec_get(db, 2, &codec), SQLITE_OK);
    EXPECT_NE(codec, nullptr);
    // The page size is set before the first table exists, because SQLite fixes it once the file
    // has content.
    ASSERT_EQ(exec(db, "PRAGMA aux.page_size=2048"), SQLITE_OK);
    ASSERT_EQ(exec(db, "CREATE TABLE aux.t(id INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK);
    ASSERT_EQ(exec(db, "INSERT INTO aux.t(v) VALUES('0'),('1'),('2')"), SQLITE_OK);
    sqlite3_close(db);

    // The attached file must decipher under the same reference key that main uses, at its own
    // 2048-byte page size.
    sqlite3 *check = open_deciphered(dir.file("second.db"), 2048);
    expect_rows(check, 3);
    sqlite3_close(check);
}

// Reads straight from the keyed file: partial reads are deciphered at their
// offset, and what a short read fills in stays zero.
TEST(IndexCodecVfs, PartialAndShortReads) {
    TempDir dir;
    const std::string path = dir.file("index.db");
    // Bytes 16–17 set a 1024-byte page size, and every later byte gets a distinct pattern (i·13),
    // so a byte deciphered at the wrong offset shows up as a mismatch.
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
        // The file pointer lets the test call xRead directly, bypassing the pager, so it can ask
        // for unaligned and partial ranges.
        ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
        // Prefilling with 0xEE means any byte that xRead fails to write, or fails to zero, breaks
        // the comparison.
        std::vector<uint8_t> buf(c.amt, 0xEE);
        EXPECT_EQ(file->pMethods->xRead(file, buf.data(), c.amt, c.offset), c.rc);
        for (int i = 0; i < c.amt; i++) {
            size_t o = (size_t)c.offset + i;
            // Past the file end the cipher must leave zeros, not XOR keystream bytes into the
            // padding.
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
            // mmap_size is a per-connection setting, so it is set again after the reopen below.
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
    // Byte-identical files show that memory-mapped reads and writes go through the same cipher as
    // ordinary I/O.
    EXPECT_EQ(files[0], files[1]);
}

// A writer that dies inside a transaction leaves spilled pages in the file
// and a journal whose page images are enciphered as the file's pages are;
// the next open rolls them back through the cipher.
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
    // The child must have been killed; a normal exit would mean it never reached the
    // mid-transaction point.
    ASSERT_EQ(status, zeph_test::CHILD_KILLED) << "child exit " << status;
    ASSERT_TRUE(exists(path + "-journal"));
    EXPECT_NE(read_file(path), before) << "pages spilled before the crash";
    const std::vector<uint8_t> journal = read_file(path + "-journal");
    const uint8_t journal_magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    ASSERT_GE(journal.size(), 8u);
    EXPECT_EQ(memcmp(journal.data(), journal_magic, 8), 0) << "the journal's header stays plain";
    // Every row's v begins with a long run of '0' digits, so finding 64 of them in the journal
    // would mean a page image was stored in plain.
    const std::string zeros(64, '0');
    EXPECT_EQ(std::search(journal.begin(), journal.end(), zeros.begin(), zeros.end()),
              journal.end())
        << "a row's text in plain";

    // Opening through the cipher sees the hot journal and rolls it back before the rows are
    // checked.
    ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
    expect_rows(db, 50);
    sqlite3_close(db);
    // 4096 is the page size the file got, since fill never set one here.
    sqlite3 *check = open_deciphered(path, 4096);
    expect_rows(check, 50);
    sqlite3_close(check);

    // Records after the 512-byte header: page number, page image, checksum.
    // Each image is the page as the file stores it, so as it is again now.
    const std::vector<uint8_t> restored = read_file(path);
    const uint32_t page_size = 4096;
    int images = 0;
    // Each record is a 4-byte page number, one page image and a 4-byte checksum, so the stride is
    // 8 + page_size. The loop stops at a zero page number or one past the restored file, which
    // marks the unused tail.
    for (size_t at = 512; at + 8 + page_size <= journal.size(); at += 8 + page_size) {
        uint32_t pgno = (uint32_t)journal[at] << 24 | journal[at + 1] << 16 | journal[at + 2] << 8 |
                        journal[at + 3];
        if (pgno == 0 || (size_t)pgno * page_size > restored.size()) {
            break;
        }
        const uint8_t *image = journal.data() + at + 4;
        // Pages are numbered from 1, so page pgno starts at byte (pgno − 1)·page_size of the file.
        EXPECT_EQ(memcmp(image, restored.data() + (size_t)(pgno - 1) * page_size, page_size), 0)
            << "page " << pgno;
        images++;
    }
    EXPECT_GT(images, 0);
}

int g_nameless_writes = 0;
// The hook only counts and always returns 0, so no call fails; a null path marks a write to a
// nameless temporary file.
int count_nameless_writes(int op, const char *path) {
    g_nameless_writes += op == VX_FS_OP_WRITE && path == nullptr ? 1 : 0;
    return 0;
}

// A statement journal large enough to leave memory goes to a nameless file
// through the cipher; rolling back to the savepoint reads it back whole.
TEST(IndexCodecVfs, SpilledStatementJournalRollsBack) {
    TempDir dir;
    const std::string path = dir.file("index.db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
    fill(db, 600);
    // FILE forces temporary files, including the statement journal, onto disk, where the cipher
    // VFS handles them.
    ASSERT_EQ(exec(db, "PRAGMA temp_store=FILE"), SQLITE_OK);
    ASSERT_EQ(exec(db, "BEGIN"), SQLITE_OK);
    // Pages changed before the savepoint are copied to the statement
    // journal when they change again after it.
    ASSERT_EQ(exec(db, "UPDATE t SET v = printf('%0299d ', CAST(v AS INTEGER))"), SQLITE_OK);
    ASSERT_EQ(exec(db, "SAVEPOINT s"), SQLITE_OK);
    g_nameless_writes = 0;
    vx_hook_set_fs_fault(count_nameless_writes);
    // Setting every v to the same value changes every page again, so the old images go to the
    // statement journal; the later rollback must restore them for the sum check to pass.
    ASSERT_EQ(exec(db, "UPDATE t SET v = printf('%0300d', 0)"), SQLITE_OK);
    vx_hook_set_fs_fault(nullptr);
    EXPECT_GT(g_nameless_writes, 0) << "the statement journal stayed in memory";
    ASSERT_EQ(exec(db, "ROLLBACK TO s"), SQLITE_OK);
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
    expect_rows(db, 600);
    sqlite3_close(db);
}

std::vector<uint8_t> key_text_bytes(const char *text) {
    return key_of(text);
}

// Opens path through the cipher VFS under key (NULL or "": unkeyed) and
// gives the rows' check, or the error of the first read.
int rows_under(const std::string &path, const char *key, int rows) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "zeph_index"), SQLITE_OK);
    if (key != nullptr && key[0] != '\0') {
        EXPECT_EQ(index_codec_key(db, key, (uint32_t)strlen(key)), SQLITE_OK);
    }
    int rc = 0;
    query_text(db, "SELECT count(*) FROM t", &rc);
    if (rc == SQLITE_OK) {
        expect_rows(db, rows);
    }
    sqlite3_close(db);
    return rc;
}

// This is 32 hex digits, the same length as FS_INDEX_DB_KEY, because the keying calls below pass
// 32.
const char *const kOtherKey = "00112233445566778899AABBCCDDEEFF";

// Each step rekeys the file the step before left: afterwards it reads under
// the new key only, its bytes are the pages under that key (or plain), and
// a rekey that changes nothing does nothing.
TEST(IndexCodecRekey, RewritesEveryPageUnderTheNewKey) {
    TempDir dir;
    const std::string path = dir.file("index.db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
    ASSERT_EQ(exec(db, "PRAGMA page_size=1024"), SQLITE_OK);
    fill(db, 300);
    sqlite3_close(db);
    struct Step {
        const char *from, *to;
    } steps[] = {
        {FS_INDEX_DB_KEY, kOtherKey},
        {kOtherKey, ""},
        {"", ""},
        {"", FS_INDEX_DB_KEY},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(std::string(st.from) + " -> " + st.to);
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "zeph_index"),
                  SQLITE_OK);
        if (st.from[0] != '\0') {
            ASSERT_EQ(index_codec_key(db, st.from, 32), SQLITE_OK);
        }
        expect_rows(db, 300);
        ASSERT_EQ(index_codec_rekey(db, st.to, (uint32_t)strlen(st.to)), SQLITE_OK);
        // The same connection must read right after the rekey, so its page cache and cipher have
        // switched together.
        expect_rows(db, 300);  // the same connection reads on
        index_codec *codec = nullptr;
        ASSERT_EQ(index_codec_get(db, 0, &codec), SQLITE_OK);
        // A codec is attached exactly when the new key is not empty.
        EXPECT_EQ(codec == nullptr, st.to[0] == '\0');
        sqlite3_close(db);

        // The rekey commits fully; it leaves no journal behind.
        EXPECT_FALSE(exists(path + "-journal"));
        const std::vector<uint8_t> raw = read_file(path);
        // A plain target is checked as raw bytes; a keyed one is deciphered with the new key's
        // bytes.
        const std::vector<uint8_t> plain =
            st.to[0] == '\0' ? raw : page_xor(raw, 1024, key_text_bytes(st.to));
        ASSERT_EQ(memcmp(plain.data(), "SQLite format 3", 16), 0);
        EXPECT_EQ(rows_under(path, st.to, 300), SQLITE_OK);
        // The old key must stop working, except in the plain-to-plain step, where both keys are
        // the same.
        if (strcmp(st.from, st.to) != 0) {
            EXPECT_EQ(rows_under(path, st.from, 300), SQLITE_NOTADB);
        }
    }
}

// Fails the k-th write to the database file (not its journal).
int g_writes_left = 0;
// Because of the short-circuit, only writes to index.db decrement the counter. Only the k-th one
// fails, since later decrements go below zero and never hit 0 again.
int fail_at_db_write(int op, const char *path) {
    if (op != VX_FS_OP_WRITE || !zeph_test::path_names_file(path, "index.db") ||
        --g_writes_left != 0) {
        return 0;
    }
    return EIO;
}

// A rekey that fails, or dies, after some pages went out under the new key
// leaves the file whole under the old one: the failed one rolls back at
// once, the dead one at the next open.
TEST(IndexCodecRekey, CutShortLeavesTheOldKeyReadable) {
    TempDir dir;
    const std::string path = dir.file("index.db");
    for (bool kill : {false, true}) {
        for (int k : {1, 2, 5, 20}) {
            SCOPED_TRACE(std::string(kill ? "killed" : "failed") + " at write " +
                         std::to_string(k));
            // Each case starts from a fresh file, so a failed or killed rekey in one case cannot
            // carry over to the next.
            std::filesystem::remove(path);
            sqlite3 *db = nullptr;
            ASSERT_EQ(fs_index_open_file(path.c_str(), kOpenFlags, &db), SQLITE_OK);
            ASSERT_EQ(exec(db, "PRAGMA page_size=1024"), SQLITE_OK);
            fill(db, 300);
            sqlite3_close(db);
            const std::vector<uint8_t> before = read_file(path);

            if (!kill) {
                ASSERT_EQ(fs_index_open_file(path.c_str(), SQLITE_OPEN_READWRITE, &db), SQLITE_OK);
                // A small cache spills new-key pages into the file early.
                ASSERT_EQ(exec(db, "PRAGMA cache_size=4"), SQLITE_OK);
                // With k = 1 the very first write to the database fails, before any page goes out
                // under the new key.
                g_writes_left = k;
                vx_hook_set_fs_fault(fail_at_db_write);
                int rc = index_codec_rekey(db, kOtherKey, 32);
                vx_hook_set_fs_fault(nullptr);
                // The error must reach the caller; the rollback happens inside the rekey.
                EXPECT_NE(rc, SQLITE_OK);
                expect_rows(db, 300);  // the connection reads on under the old key
                sqlite3_close(db);
            } else {
                // fs_crash_host does the same rekey and ends itself at that write.
                zeph_test::child_process child;
                ASSERT_TRUE(zeph_test::child_start(&child, FS_CRASH_HOST,
                                                   {"rekey", path, kOtherKey, std::to_string(k)}));
                int status = zeph_test::child_wait(&child, 60000);
                zeph_test::child_close(&child);
                ASSERT_EQ(status, zeph_test::CHILD_KILLED) << "child exit " << status;
                // A kill leaves a hot journal behind for the next open to roll back.
                ASSERT_TRUE(exists(path + "-journal"));
                const std::vector<uint8_t> journal = read_file(path + "-journal");
                const std::string zeros(64, '0');
                EXPECT_EQ(std::search(journal.begin(), journal.end(), zeros.begin(), zeros.end()),
                          journal.end());
                // With k = 1 the child dies at its first write to the database, so the file may
                // still be unchanged; only later kills must have changed it.
                if (k > 1) {
                    EXPECT_NE(read_file(path), before) << "pages written before the end";
                }
            }
            // This open, under the old key, rolls back the killed case's journal and must read all
            // 300 rows.
            EXPECT_EQ(rows_under(path, FS_INDEX_DB_KEY, 300), SQLITE_OK);
            EXPECT_FALSE(exists(path + "-journal"));
            // Byte-identical to before shows that every page written under the new key was
            // restored.
            EXPECT_EQ(read_file(path), before);
        }
    }
}

}  // namespace
