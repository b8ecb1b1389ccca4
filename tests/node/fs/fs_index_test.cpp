/*
 * Tests the index store, which opens a folder's enciphered SQLite index file: it creates the file,
 * loads it, migrates older versions, repairs it or replaces it, and saves the working copy back on
 * sync. The fixture gives each test a temporary folder and fresh global settings. After each test
 * it closes the store and the settings, so the module-wide store state and counters start clean.
 * Helpers build files directly through fs_index_open_file with a chosen version, schema and rows.
 * Other tests damage files by deciphering pages, editing the plain bytes and enciphering them
 * again. Look-ups are checked against the file format's full SQL statement, and saves against
 * SQLite's plain backup of the working copy and zlib's CRC of the file.
 */
#include "fs/fs_index.h"

#include <time.h>

#include <algorithm>
#include <random>

#include "fs/fs_errors.h"
#include "fs/fs_index_codec.h"
#include "fs/fs_index_internal.h"
#include "fs/fs_index_setting.h"
#include "platform/vx_fs_fault.h"
#include "env/global_setting.h"
#include <zlib.h>

#include "fs_test_util.h"
#include "../../support/child_process.h"

using namespace fs_test;

namespace {

// Product id every test opens with; a file that carries another id is refused, as
// ForeignProductIdLeavesTheFileAlone shows with kProduct + 1.
const uint32_t kProduct = 7;
// Flags for building or editing a file directly; CREATE lets make_file start from a folder with no
// index.
const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Table statements in the order a fresh index lists them in sqlite_master;
// FreshIndexHasTheSchemaAndCheckRow compares the text exactly, so spacing and case here must match
// the store's own statements.
const char *const kTables[] = {
    "CREATE TABLE tbl_file(fileindex INTEGER ,filename TEXT,filesize INTEGER,freesize "
    "INTEGER,modifytime INTEGER)",
    "CREATE TABLE tbl_inode(fileindex INTEGER ,inodeindex INTEGER,createtime INTEGER,pos "
    "INTEGER,datalen INTEGER)",
    "CREATE TABLE tbl_gcid(key INTEGER ,offset INTEGER,datalen INTEGER,lastchecktime "
    "INTEGER,fileindex INTEGER,inodeindex INTEGER,crc32 INTEGER,need_check INTEGER)",
    "CREATE TABLE tbl_key(key INTEGER PRIMARY KEY, gcid TEXT)",
};
// Check table with product_id: the form a current file has, and what the 10005 migration case must
// still have afterwards.
const char *const kCheck10006 =
    "CREATE TABLE tbl_check(checkstr TEXT,metakey TEXT,version INTEGER,product_id INTEGER)";
// Check table without product_id, for building files older than product ids.
const char *const kCheck10004 =
    "CREATE TABLE tbl_check(checkstr TEXT,metakey TEXT,version INTEGER)";
// Indexes a current file carries; OldVersionsMigrate builds files without them and expects both
// after migration.
const char *const kIndexes[] = {
    "CREATE INDEX gcidindex ON tbl_gcid(key, offset)",
    "CREATE INDEX inodeindex ON tbl_inode(fileindex, inodeindex)",
};

// Fixed gcid bytes for content n: byte i is (n*31 + i*7) cut to 8 bits, so n=1 starts 31, 38, 45
// and n=2 starts 62, 69, 76, which keeps the tests' contents apart.
std::vector<uint8_t> gcid_of(int n) {
    std::vector<uint8_t> gcid(FS_INDEX_GCID_LEN);
    for (int i = 0; i < FS_INDEX_GCID_LEN; i++) {
        gcid[i] = (uint8_t)(n * 31 + i * 7);
    }
    return gcid;
}

// Block row whose fields can be checked later: inodeindex is the 256 KiB block number (offset
// 524288 gives 2), and crc32 is the offset's low 32 bits XORed with a fixed constant.
fs_index_gcid_row block(uint64_t offset, uint32_t datalen, uint32_t fileindex = 0) {
    fs_index_gcid_row row = {};
    row.offset = offset;
    row.datalen = datalen;
    row.fileindex = fileindex;
    row.inodeindex = (uint32_t)(offset / 262144);
    row.lastchecktime = 1000;
    row.crc32 = (uint32_t)offset ^ 0xDEADBEEF;
    return row;
}

// Snapshot of the store's counters at the moment of the call; read it again after each step,
// because a stored copy does not follow later changes.
fs_index_stats stats() {
    fs_index_stats s = {};
    fs_index_get_stats(&s);
    return s;
}

// Each test gets its own temporary folder, so index files, journals and settings never carry over
// between tests.
class FsIndex : public ::testing::Test {
  protected:
    TempDir dir;
    std::string index_path() const { return dir.file(FS_INDEX_FILE_NAME); }

    // The settings folder sits in the same temporary folder, so the saved create timestamp goes
    // away with it.
    std::string cfg_dir() const { return dir.file("cfg"); }

    // Settings must exist before any test opens the store, because opening reads and writes the
    // create timestamp setting.
    void SetUp() override { start_settings(); }
    // Closes the store even when the test already closed it; several tests close it themselves and
    // still reach this second close.
    void TearDown() override {
        fs_index_close();
        global_setting_uninit();
    }
    void start_settings() {
        // The length is passed next to the C string, and the init must succeed or the test stops
        // before it runs.
        ASSERT_EQ(global_setting_init(cfg_dir().c_str(), (int32_t)cfg_dir().size(), 1), VX_OK);
    }

    // An index file written through the cipher: the given schema, a check
    // row and n blocks of one content.
    void make_file(uint32_t version, bool with_product, bool with_indexes, int blocks,
                   const std::string &metakey = "0123456789ABCDEF0123") {
        sqlite3 *db = nullptr;
        ASSERT_EQ(fs_index_open_file(index_path().c_str(), kOpenFlags, &db), SQLITE_OK);
        // SQLite only takes a page size before the first page is written, so it comes before any
        // table; 1024 is the size a fresh index has and the size the page helpers here work with.
        ASSERT_EQ(exec(db, "PRAGMA page_size=1024"), SQLITE_OK);
        for (const char *sql : kTables) {
            ASSERT_EQ(exec(db, sql), SQLITE_OK);
        }
        // The check table form follows with_product, so old-version files can be built without the
        // product_id column.
        ASSERT_EQ(exec(db, with_product ? kCheck10006 : kCheck10004), SQLITE_OK);
        if (with_indexes) {
            for (const char *sql : kIndexes) {
                ASSERT_EQ(exec(db, sql), SQLITE_OK);
            }
        }
        // With the default metakey and version 10004 without product, this gives
        // VALUES('FS_INDEX_INFO','0123456789ABCDEF0123',10004); with product it gains ",7".
        std::string row = "INSERT INTO tbl_check VALUES('FS_INDEX_INFO','" + metakey + "'," +
                          std::to_string(version) +
                          (with_product ? "," + std::to_string(kProduct) : "") + ")";
        ASSERT_EQ(exec(db, row), SQLITE_OK);
        // The block rows go into one transaction, so SQLite commits them once rather than once per
        // row.
        ASSERT_EQ(exec(db, "BEGIN"), SQLITE_OK);
        for (int i = 0; i < blocks; i++) {
            // Row i is key 1, offset i*262144, datalen 262144, lastchecktime 1000, fileindex 0,
            // inodeindex i, crc32 i*3 and need_check 0, which are the values expect_blocks checks;
            // 262144LL keeps the product in 64 bits.
            std::string sql = "INSERT INTO tbl_gcid VALUES(1," + std::to_string(i * 262144LL) +
                              ",262144,1000,0," + std::to_string(i) + "," + std::to_string(i * 3) +
                              ",0)";
            ASSERT_EQ(exec(db, sql), SQLITE_OK);
        }
        ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
        sqlite3_close(db);
    }

    // Asks for one row more than expected over key 1's whole range, so an extra stored row shows
    // up as a wrong count instead of being cut off by the limit.
    void expect_blocks(int blocks) {
        std::vector<fs_index_gcid_row> rows(blocks + 1);
        uint32_t count = 0;
        ASSERT_EQ(fs_index_gcid_query(1, 0, UINT64_MAX, blocks + 1, rows.data(), &count), VX_OK);
        ASSERT_EQ(count, (uint32_t)blocks);
        for (int i = 0; i < blocks; i++) {
            EXPECT_EQ(rows[i].offset, (uint64_t)i * 262144);
            EXPECT_EQ(rows[i].inodeindex, (uint32_t)i);
            EXPECT_EQ(rows[i].crc32, (uint32_t)i * 3);
        }
    }

    // Root page number of a table or index, from a deciphered copy.
    uint32_t root_page(const std::string &name) {
        // Callers use the result to find the page's bytes at (page-1)*1024 in the deciphered file
        // image.
        sqlite3 *plain = open_deciphered(index_path());
        uint32_t page = (uint32_t)query_int(
            plain, "SELECT rootpage FROM sqlite_master WHERE name='" + name + "'");
        sqlite3_close(plain);
        return page;
    }

    // SQLite's integrity check answers with the single text "ok" for a sound file, and with a list
    // of problems otherwise.
    std::string plain_integrity() {
        sqlite3 *plain = open_deciphered(index_path());
        std::string text = query_text(plain, "PRAGMA integrity_check");
        sqlite3_close(plain);
        return text;
    }
};

// Opens the index in folder and adds n blocks of one content in one transaction.
void open_with_blocks(const std::string &folder, int n) {
    // Opens the store through its public entry point, which creates a fresh index when the folder
    // has none.
    ASSERT_EQ(fs_index_open(folder.c_str(), kProduct), VX_OK);
    uint32_t key = 0;
    // All blocks belong to the one key made for gcid_of(1), which later tests look up again with
    // fs_index_key_get.
    ASSERT_EQ(fs_index_key_add(gcid_of(1).data(), &key), VX_OK);
    sqlite3 *db = nullptr;
    // The adds run on the working copy's handle inside one BEGIN/COMMIT, so a setup of tens of
    // thousands of rows is a single transaction.
    ASSERT_EQ(fs_index_memory_db(&db), VX_OK);
    ASSERT_EQ(exec(db, "BEGIN"), SQLITE_OK);
    for (int i = 0; i < n; i++) {
        // fileindex i/2048 puts 2048 blocks of 256 KiB in each file; for example, block 4100 gets
        // fileindex 2.
        fs_index_gcid_row row = block((uint64_t)i * 262144, 262144, (uint32_t)i / 2048);
        ASSERT_EQ(fs_index_gcid_add(key, &row), VX_OK);
    }
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
}

// A new file is written before SQLite has written its first page when the
// cache spills: every page must still be enciphered at the right page size.
TEST_F(FsIndex, LargeIndexSurvivesASaveAndReopen) {
    // ASSERT_NO_FATAL_FAILURE stops the test when an assertion inside the helper failed, because a
    // failing ASSERT there only returns from the helper.
    ASSERT_NO_FATAL_FAILURE(open_with_blocks(dir.path, 20000));
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    // The saved file must decipher into a sound database before it is loaded again.
    EXPECT_EQ(plain_integrity(), "ok");
    fs_index_close();
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    // 0 means the load needed no repair, reset or refusal; the other tests compare this field with
    // FS_ERR_ codes.
    EXPECT_EQ(stats().check_index_result, 0);
    ASSERT_EQ(fs_index_memory_db(&db), VX_OK);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM tbl_gcid"), 20000);
}

TEST_F(FsIndex, FreshIndexHasTheSchemaAndCheckRow) {
    // Taken before the open, so the create timestamp, which has a resolution of seconds, can be no
    // earlier.
    const uint32_t before = (uint32_t)time(nullptr);
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    // 0 marks an index made fresh because the folder had none; SavedIndexLoadsBack sees 1 after a
    // reload.
    EXPECT_EQ(stats().is_index_exist, 0u);
    EXPECT_GE(stats().index_create_timestamp, before);
    uint32_t setting = 0;
    fs_index_setting_get_create_timestamp(&setting);
    EXPECT_EQ(setting, stats().index_create_timestamp);
    // The date is a setting of the node: a restarted process reads it back.
    global_setting_uninit();
    // A new settings init reads the value back from the settings folder rather than from memory.
    start_settings();
    setting = 0;
    fs_index_setting_get_create_timestamp(&setting);
    EXPECT_EQ(setting, stats().index_create_timestamp);
    // The file must be saved before it can be deciphered and read below.
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    uint8_t metakey[FS_INDEX_METAKEY_LEN];
    ASSERT_EQ(fs_index_read_metakey(metakey), VX_OK);

    sqlite3 *plain = open_deciphered(index_path());
    EXPECT_EQ(query_int(plain, "PRAGMA page_size"), 1024);
    EXPECT_EQ(query_int(plain, "SELECT version FROM tbl_check WHERE checkstr='FS_INDEX_INFO'"),
              FS_INDEX_VERSION);
    EXPECT_EQ(query_int(plain, "SELECT product_id FROM tbl_check"), kProduct);
    // The metakey is stored as 20 uppercase hex digits, two per byte, so byte i must equal the
    // pair at 2*i; byte 0 comes from characters 0 and 1.
    std::string text = query_text(plain, "SELECT metakey FROM tbl_check");
    ASSERT_EQ(text.size(), 20u);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    for (int i = 0; i < FS_INDEX_METAKEY_LEN; i++) {
        EXPECT_EQ(metakey[i], std::stoi(text.substr(2 * i, 2), nullptr, 16));
    }
    // sqlite_master keeps each statement as it was run, minus "IF NOT EXISTS".
    std::vector<std::string> expected(std::begin(kTables), std::end(kTables));
    // Order of creation, which is the rowid order of sqlite_master: tables, then the check table,
    // then the indexes.
    expected.push_back(kCheck10006);
    expected.insert(expected.end(), std::begin(kIndexes), std::end(kIndexes));
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(plain, "SELECT sql FROM sqlite_master ORDER BY rowid", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    std::vector<std::string> schema;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        schema.push_back((const char *)sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    for (std::string &s : schema) {
        // 14 is the length of "IF NOT EXISTS " with its trailing space, so the statement is left
        // as it reads without the clause.
        size_t at = s.find("IF NOT EXISTS ");
        if (at != std::string::npos) {
            s.erase(at, 14);
        }
    }
    EXPECT_EQ(schema, expected);
    sqlite3_close(plain);
}

TEST_F(FsIndex, OldVersionsMigrate) {
    // check_sql is the stored tbl_check statement expected after migration; for 10004, SQLite's
    // ALTER TABLE ADD COLUMN appends the column text exactly as the store wrote it, so the
    // expected string keeps that text as it stands.
    struct Case {
        uint32_t version;
        bool with_product;
        const char *check_sql;
    } cases[] = {
        {10004, false,
         "CREATE TABLE tbl_check(checkstr TEXT,metakey TEXT,version INTEGER, product_id "
         "INTERGER)"},
        {10005, true, kCheck10006},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        // Each case starts with no file, so the first case's migrated file cannot stand in for the
        // second.
        std::filesystem::remove(index_path());
        // Built without indexes, so the migration must create gcidindex and inodeindex as well.
        make_file(c.version, c.with_product, false, 5);
        ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
        EXPECT_EQ(stats().check_index_result, 0);
        expect_blocks(5);
        fs_index_close();
        // The store is closed first, so this reads what was saved to disk, not the working copy.
        sqlite3 *plain = open_deciphered(index_path());
        EXPECT_EQ(query_int(plain, "SELECT version FROM tbl_check"), FS_INDEX_VERSION);
        EXPECT_EQ(query_int(plain, "SELECT product_id FROM tbl_check"), kProduct);
        EXPECT_EQ(query_text(plain, "SELECT sql FROM sqlite_master WHERE name='tbl_check'"),
                  c.check_sql);
        EXPECT_EQ(query_int(plain,
                            "SELECT count(*) FROM sqlite_master WHERE type='index' AND "
                            "name IN ('gcidindex','inodeindex')"),
                  2);
        sqlite3_close(plain);
    }
}

// Byte search for text anywhere in a file image; used to look for plain SQLite content.
bool contains(const std::vector<uint8_t> &bytes, const std::string &text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// A migration killed between its journal and the file, or with part of the
// file written, leaves the journal hot: no page of it may be on disk in
// plain, and the next open rolls it back and migrates.
TEST_F(FsIndex, MigrationKilledAtTheFileWriteLeavesNoPlainPageInTheJournal) {
    // The child dies at the first write to the index file, before any of it is written, or at the
    // third, with part of it written.
    for (int k : {1, 3}) {
        SCOPED_TRACE(k);
        std::filesystem::remove(index_path());
        make_file(10004, false, false, 40);
        const std::vector<uint8_t> before = read_file(index_path());
        // fs_crash_host opens it and ends itself at the k-th write to the
        // index file itself (not its journal): the journal is written by then.
        zeph_test::child_process child;
        // The crash host is a separate process, so its death leaves the journal and file exactly
        // as the kill found them.
        ASSERT_TRUE(zeph_test::child_start(
            &child, FS_CRASH_HOST,
            {"migrate", dir.path, cfg_dir(), std::to_string(kProduct), std::to_string(k)}));
        int status = zeph_test::child_wait(&child, 60000);
        zeph_test::child_close(&child);
        // Any other status means the child finished or failed on its own, and the on-disk state
        // below would not be a crash.
        ASSERT_EQ(status, zeph_test::CHILD_KILLED) << "child exit " << status;
        const std::string journal_path = index_path() + "-journal";
        // The journal must still be there (hot) for the next open to roll back.
        ASSERT_TRUE(exists(journal_path));
        if (k == 1) {
            EXPECT_EQ(read_file(index_path()), before) << "killed before the file was written";
        } else {
            EXPECT_NE(read_file(index_path()), before) << "killed with part of the file written";
        }
        const std::vector<uint8_t> journal = read_file(journal_path);
        // More than one 1024-byte page, so it holds at least one page image to search.
        ASSERT_GT(journal.size(), 1024u);
        // Text a plain page of this file would hold: SQLite's header on page 1, schema text and
        // the check row; none of it may appear, so the journal's pages are stored enciphered.
        for (const char *text : {"CREATE TABLE", "tbl_check", "FS_INDEX_INFO", "SQLite format 3"}) {
            EXPECT_FALSE(contains(journal, text)) << text;
        }

        // This open must roll the hot journal back to the old file and then migrate it, ending
        // with all 40 rows.
        ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
        EXPECT_EQ(stats().check_index_result, 0);
        expect_blocks(40);
        fs_index_close();
        // No journal may remain after the rollback and the finished migration.
        EXPECT_FALSE(exists(journal_path));
        EXPECT_EQ(plain_integrity(), "ok");
        sqlite3 *plain = open_deciphered(index_path());
        EXPECT_EQ(query_int(plain, "SELECT version FROM tbl_check"), FS_INDEX_VERSION);
        EXPECT_EQ(query_int(plain, "SELECT product_id FROM tbl_check"), kProduct);
        sqlite3_close(plain);
    }
}

TEST_F(FsIndex, UnknownVersionDeletesDerivedDataFilesOnly) {
    // The decoy sits outside the index folder; its survival shows that the filename stored in
    // tbl_file does not decide which files are deleted.
    TempDir elsewhere;
    const std::string decoy = elsewhere.file("decoy");
    write_file(decoy, {1, 2, 3});
    make_file(9999, true, true, 3);
    sqlite3 *db = nullptr;
    // The built file is edited directly to add tbl_file rows that an unknown version would carry.
    ASSERT_EQ(fs_index_open_file(index_path().c_str(), kOpenFlags, &db), SQLITE_OK);
    for (int i = 0; i < 2; i++) {
        // Both rows name the decoy as their filename, with fileindex 0 and 1 and a size of
        // 536870912 (512 MiB).
        ASSERT_EQ(exec(db, "INSERT INTO tbl_file VALUES(" + std::to_string(i) + ",'" + decoy +
                               "',536870912,0,0)"),
                  SQLITE_OK);
        // The folder's data files for file indexes 0 and 1, which the rows list by index.
        write_file(dir.file("zeph_kernel_fv1-" + std::to_string(i)), {9});
    }
    sqlite3_close(db);
    write_file(dir.file("zeph_kernel_fv1-5"), {9});  // not listed

    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    // The unknown version is reported: the data files listed by index are removed, the file named
    // 5 and the decoy stay, and the index file is replaced by an empty one.
    EXPECT_EQ(stats().check_index_result, FS_ERR_INDEX_VERSION);
    EXPECT_FALSE(exists(dir.file("zeph_kernel_fv1-0")));
    EXPECT_FALSE(exists(dir.file("zeph_kernel_fv1-1")));
    EXPECT_TRUE(exists(dir.file("zeph_kernel_fv1-5")));
    EXPECT_FALSE(exists(index_path()));
    EXPECT_TRUE(exists(decoy));
    expect_blocks(0);
}

TEST_F(FsIndex, ForeignProductIdLeavesTheFileAlone) {
    make_file(FS_INDEX_VERSION, true, true, 4);
    const std::vector<uint8_t> before = read_file(index_path());
    // The open fails without changing the file, and the store stays closed.
    EXPECT_EQ(fs_index_open(dir.path.c_str(), kProduct + 1), FS_ERR_INDEX_PRODUCT);
    EXPECT_EQ(fs_index_is_open(), 0);
    EXPECT_EQ(read_file(index_path()), before);
}

TEST_F(FsIndex, OutsideChangeIsCountedAndRewritten) {
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    {
        fs_index_gcid_row r = block(0, 100);
        ASSERT_EQ(fs_index_gcid_add(1, &r), VX_OK);
    }
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    std::vector<uint8_t> bytes = read_file(index_path());
    // Byte 2000 lies in page 2 (bytes 1024 to 2047), so the file no longer matches the CRC the
    // store kept from its last save.
    bytes[2000] ^= 0x55;
    write_file(index_path(), bytes);

    {
        fs_index_gcid_row r = block(262144, 100);
        ASSERT_EQ(fs_index_gcid_add(1, &r), VX_OK);
    }
    // This save finds the mismatch, counts it once and writes the whole working copy, so the file
    // has both rows and passes the integrity check.
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    EXPECT_EQ(stats().runtime_index_broken_cnt, 1u);
    EXPECT_EQ(plain_integrity(), "ok");
    sqlite3 *plain = open_deciphered(index_path());
    EXPECT_EQ(query_int(plain, "SELECT count(*) FROM tbl_gcid"), 2);
    sqlite3_close(plain);

    // A save of our own is not an outside change.
    ASSERT_EQ(fs_index_mark_dirty(), VX_OK);
    // mark_dirty forces a save with no new rows; the file then matches the kept CRC, so nothing is
    // counted.
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    EXPECT_EQ(stats().runtime_index_broken_cnt, 1u);
}

// The CRC kept after a save and after a load is the file's, for an index
// larger than SQLite's page cache; an outside change after a load is still
// seen by the next save, and the store's own saves are not.
TEST_F(FsIndex, KeptCrcIsTheFilesAfterSaveAndLoad) {
    // zlib CRC-32 of the whole file, seeded with 0, the value the store must keep.
    auto file_crc = [&] {
        const std::vector<uint8_t> bytes = read_file(index_path());
        return (uint32_t)::crc32(0, bytes.data(), (uInt)bytes.size());
    };
    // 30000 rows give a file larger than SQLite's page cache.
    ASSERT_NO_FATAL_FAILURE(open_with_blocks(dir.path, 30000));
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    // g_fs_index is the store's internal state, reached through fs_index_internal.h so the kept
    // CRC can be read directly.
    EXPECT_EQ(g_fs_index.file_crc, file_crc());
    EXPECT_EQ(stats().current_index_crc, file_crc());
    fs_index_close();

    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    EXPECT_EQ(g_fs_index.file_crc, file_crc());
    ASSERT_EQ(fs_index_mark_dirty(), VX_OK);
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    EXPECT_EQ(stats().runtime_index_broken_cnt, 0u);
    // A sync with 0 after the saving sync must still leave the kept CRC equal to the file's.
    ASSERT_EQ(fs_index_sync(0), VX_OK);
    EXPECT_EQ(g_fs_index.file_crc, file_crc());

    std::vector<uint8_t> bytes = read_file(index_path());
    // One flipped bit in the middle of the file, made after a load and a save.
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(index_path(), bytes);
    ASSERT_EQ(fs_index_mark_dirty(), VX_OK);
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    EXPECT_EQ(stats().runtime_index_broken_cnt, 1u);
    // After counting the change, the store rewrites the file and keeps the new file's CRC.
    EXPECT_EQ(g_fs_index.file_crc, file_crc());
}

// Byte of the first key value of the first cell of a b-tree leaf page.
// The working copy backed up into a plain file with SQLite's own VFS.
std::vector<uint8_t> plain_backup_bytes(const std::string &path) {
    sqlite3 *mem = nullptr;
    // Reads the working copy's handle and copies it with the SQLite backup API into a file opened
    // through SQLite's own VFS.
    EXPECT_EQ(fs_index_memory_db(&mem), VX_OK);
    // Any earlier copy is removed, so the result holds only this backup's pages.
    std::filesystem::remove(path);
    sqlite3 *file = open_plain(path);
    sqlite3_backup *b = sqlite3_backup_init(file, "main", mem, "main");
    EXPECT_NE(b, nullptr);
    // A step of -1 copies every page at once; SQLITE_DONE means the copy is complete.
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
    sqlite3_close(file);
    return read_file(path);
}

uint32_t zlib_crc(const std::vector<uint8_t> &bytes) {
    return (uint32_t)::crc32(0, bytes.data(), (uInt)bytes.size());
}

// Saves gather pages into large writes, and an index larger than SQLite's
// page cache has its later pages written before page 1. Whatever the order
// and wherever a write ends, the file is the working copy's pages
// enciphered, and the CRC kept from the writes is the file's, so an outside
// change is still seen and the store's own saves are not.
TEST_F(FsIndex, SavedFileIsThePlainPagesEncipheredAtAnySize) {
    // From a few pages up to an index larger than the page cache, where later pages are written
    // before page 1.
    const int sizes[] = {3, 700, 50000};
    for (int blocks : sizes) {
        SCOPED_TRACE(blocks);
        ASSERT_NO_FATAL_FAILURE(open_with_blocks(dir.path, blocks));
        ASSERT_EQ(fs_index_sync(1), VX_OK);
        std::vector<uint8_t> saved = read_file(index_path());
        // Deciphering the saved file page by page must give the same bytes as SQLite's own plain
        // copy of the working copy.
        ASSERT_EQ(page_xor(saved, 1024), plain_backup_bytes(dir.file("plain.db")));
        EXPECT_EQ(g_fs_index.file_crc, zlib_crc(saved));

        // The baseline is read at the start of each size, so the check holds whether or not
        // counters survive a close.
        const uint32_t broken = stats().runtime_index_broken_cnt;
        ASSERT_EQ(fs_index_mark_dirty(), VX_OK);
        ASSERT_EQ(fs_index_sync(1), VX_OK);
        EXPECT_EQ(stats().runtime_index_broken_cnt, broken);
        saved = read_file(index_path());
        // The last byte is on the last page, which a save of a large index may write before page
        // 1.
        saved[saved.size() - 1] ^= 0x20;
        write_file(index_path(), saved);
        ASSERT_EQ(fs_index_mark_dirty(), VX_OK);
        ASSERT_EQ(fs_index_sync(1), VX_OK);
        EXPECT_EQ(stats().runtime_index_broken_cnt, broken + 1);
        EXPECT_EQ(g_fs_index.file_crc, zlib_crc(read_file(index_path())));
        fs_index_close();
        // The next size starts from no file, so pages from a bigger earlier index cannot stay
        // behind.
        std::filesystem::remove(index_path());
    }
}

// Countdown for the injected failure: only write operations that carry a path decrement it, and
// the one that reaches 0 fails with ENOSPC.
int g_fail_write_left = 0;
int fail_kth_index_write(int op, const char *path) {
    // Returning 0 lets the operation go ahead; with the counter at 70, the 70th such write fails.
    return op == VX_FS_OP_WRITE && path != nullptr && --g_fail_write_left == 0 ? ENOSPC : 0;
}

// A write that fails part way through a save, whether in a gathered piece
// (the file-size limit stops the system's write) or at a single page (an
// injected full disk), fails the save: the old index stays as it was, no
// temporary file is left, and the next save writes everything.
TEST_F(FsIndex, WriteFailingInsideASaveKeepsTheOldIndex) {
    ASSERT_NO_FATAL_FAILURE(open_with_blocks(dir.path, 4000));
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    const std::vector<uint8_t> before = read_file(index_path());
    // Over 150000 bytes, so a save is made of several gathered writes and the limits below can
    // fall inside different ones.
    ASSERT_GT(before.size(), 150000u);  // several gathered pieces
    uint32_t key = 0;
    ASSERT_EQ(fs_index_key_get(gcid_of(1).data(), &key), VX_OK);
    fs_index_gcid_row row = block(4000ull * 262144, 262144);
    // One new row makes the working copy differ from the file, so every sync below has something
    // to write.
    ASSERT_EQ(fs_index_gcid_add(key, &row), VX_OK);

    struct {
        const char *name;
        uint64_t size_limit;  // 0: none
        int fail_write;       // 0: none
    } cases[] = {
        {"limit inside the first piece", 3000, 0},
        {"limit in the middle, off a page boundary", before.size() / 2 + 300, 0},
        {"limit inside the last piece", before.size() - 100, 0},
        {"full disk at the 70th page", 0, 70},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Platforms without a file-size limit run only the full-disk case.
        if (c.size_limit != 0 && !zeph_test::kHasFileSizeLimit) {
            continue;  // the full-disk case stands for them
        }
        if (c.size_limit != 0) {
            ASSERT_TRUE(zeph_test::limit_file_size(c.size_limit));
        }
        g_fail_write_left = c.fail_write;
        // The hook is set only for the full-disk case and cleared right after the sync, so the
        // checks' own file reads are not failed.
        vx_hook_set_fs_fault(c.fail_write != 0 ? fail_kth_index_write : nullptr);
        int rc = fs_index_sync(1);
        vx_hook_set_fs_fault(nullptr);
        // The limit is lifted (0) before the checks read and compare files.
        ASSERT_TRUE(!zeph_test::kHasFileSizeLimit || zeph_test::limit_file_size(0));
        EXPECT_NE(rc, VX_OK);
        EXPECT_EQ(read_file(index_path()), before);
        // A failed save leaves no temporary file behind next to the index.
        EXPECT_FALSE(exists(index_path() + ".tmp"));
    }

    ASSERT_EQ(fs_index_sync(1), VX_OK);
    // After the failures, a normal save writes everything and counts no outside change, so the
    // failed saves did not disturb the kept CRC.
    EXPECT_EQ(stats().runtime_index_broken_cnt, 0u);
    EXPECT_EQ(g_fs_index.file_crc, zlib_crc(read_file(index_path())));
    fs_index_close();
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    EXPECT_EQ(stats().check_index_result, 0);
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_memory_db(&db), VX_OK);
    // 4000 saved blocks plus the one added before the failures: the row stayed pending through
    // every failed save.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM tbl_gcid"), 4001);
}

// Finds the first value of the first cell on an index leaf page in a plain image, so one bit of a
// key can be flipped.
size_t first_key_byte(const std::vector<uint8_t> &plain, uint32_t page) {
    size_t base = (size_t)(page - 1) * 1024;
    // Page 1 begins with SQLite's 100-byte database header, so its b-tree header starts at byte
    // 100.
    size_t header = page == 1 ? base + 100 : base;
    // Bytes 8 and 9 of a leaf page's b-tree header hold the first cell pointer, big-endian and
    // counted from the page start; for example, 0x03 0xF0 puts the cell at base + 1008.
    size_t cell = base + (plain[header + 8] << 8 | plain[header + 9]);
    // payload length (one byte here), record header length, serial types
    size_t record = cell + 1;
    // The record's first byte is its header length, so the first value starts that many bytes into
    // the record; a header length of 4 gives record + 4.
    return record + plain[record];
}

TEST_F(FsIndex, DamagedIndexIsRepairedWithEveryRow) {
    make_file(FS_INDEX_VERSION, true, true, 30);
    uint32_t page = root_page("gcidindex");
    std::vector<uint8_t> plain = page_xor(read_file(index_path()), 1024);
    // Flipping a key byte in gcidindex makes the index disagree with tbl_gcid, which the integrity
    // check then reports.
    plain[first_key_byte(plain, page)] ^= 0x40;
    write_file(index_path(), page_xor(plain, 1024));
    ASSERT_NE(plain_integrity(), "ok");

    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    // The damage is repaired, not reset: the result is 0 and all 30 rows come back.
    EXPECT_EQ(stats().check_index_result, 0);
    expect_blocks(30);
    EXPECT_EQ(plain_integrity(), "ok");
}

TEST_F(FsIndex, LostTableRootGivesAFreshIndex) {
    make_file(FS_INDEX_VERSION, true, true, 30);
    uint32_t page = root_page("tbl_gcid");
    std::vector<uint8_t> plain = page_xor(read_file(index_path()), 1024);
    // Fills tbl_gcid's root page with one byte value, destroying the table's b-tree; the casts
    // keep the iterator arithmetic signed.
    std::fill(plain.begin() + (long)(page - 1) * 1024, plain.begin() + (long)page * 1024, 0x5A);
    write_file(index_path(), page_xor(plain, 1024));

    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    // Rows cannot be recovered, so the store reports damage and starts an empty index.
    EXPECT_EQ(stats().check_index_result, FS_ERR_INDEX_DAMAGED);
    expect_blocks(0);
    uint8_t metakey[FS_INDEX_METAKEY_LEN];
    // The fresh index has a readable check row and metakey.
    EXPECT_EQ(fs_index_read_metakey(metakey), VX_OK);
}

// Repair replays the dump by statements, so a value with a line break
// survives it.
TEST_F(FsIndex, RepairKeepsValuesWithLineBreaks) {
    make_file(FS_INDEX_VERSION, true, true, 2);
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_open_file(index_path().c_str(), kOpenFlags, &db), SQLITE_OK);
    // The filename holds line breaks, a "-- " and a semicolon, which would break a replay of the
    // dump that split on lines or dropped comment text.
    ASSERT_EQ(exec(db, "INSERT INTO tbl_file VALUES(0,'a\n-- b;\nc',1,2,3)"), SQLITE_OK);
    sqlite3_close(db);
    uint32_t page = root_page("gcidindex");
    std::vector<uint8_t> plain = page_xor(read_file(index_path()), 1024);
    plain[first_key_byte(plain, page)] ^= 0x40;
    write_file(index_path(), page_xor(plain, 1024));

    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    fs_index_file_row rows[2];
    uint32_t count = 0;
    // One row comes back from a page of up to 2; its freesize of 2 shows that the row's columns
    // survived the repair.
    ASSERT_EQ(fs_index_file_page(0, 2, rows, &count), VX_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(rows[0].freesize, 2u);
    fs_index_close();
    sqlite3 *check = open_deciphered(index_path());
    EXPECT_EQ(query_text(check, "SELECT filename FROM tbl_file"), "a\n-- b;\nc");
    sqlite3_close(check);
}

TEST_F(FsIndex, BadMetakeyIsCountedOnceAndDeletesNothing) {
    // "ABCDEF" is 6 characters, not the 20 hex digits a metakey needs.
    make_file(FS_INDEX_VERSION, true, true, 1, "ABCDEF");
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    uint8_t metakey[FS_INDEX_METAKEY_LEN];
    EXPECT_EQ(fs_index_read_metakey(metakey), FS_ERR_INDEX);
    // Every read fails, but the counter below rises only once.
    EXPECT_EQ(fs_index_read_metakey(metakey), FS_ERR_INDEX);
    EXPECT_EQ(stats().meta_key_error_cnt, 1u);
    // A bad metakey removes neither the file nor its rows.
    EXPECT_TRUE(exists(index_path()));
    expect_blocks(1);
}

TEST_F(FsIndex, FolderWithApostropheStores) {
    TempDir parent;
    // The apostrophe ends up in SQL text built from the folder path, so saving and loading must
    // still work with it.
    const std::string folder = parent.file("it's");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(fs_index_open(folder.c_str(), kProduct), VX_OK);
    const std::string name = folder + "/zeph_kernel_fv1-0";
    // Size 512 MiB, with 536608768 free, which is 512 MiB minus one 256 KiB block; both values
    // must read back unchanged.
    ASSERT_EQ(fs_index_file_add(0, name.c_str(), 536870912, 536608768, 55), VX_OK);
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    fs_index_close();
    ASSERT_EQ(fs_index_open(folder.c_str(), kProduct), VX_OK);
    fs_index_file_row rows[1];
    uint32_t count = 0;
    ASSERT_EQ(fs_index_file_page(0, 1, rows, &count), VX_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(rows[0].freesize, 536608768u);
    EXPECT_EQ(rows[0].modifytime, 55u);
}

TEST_F(FsIndex, OverlapQueryClampsHugeBounds) {
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    // 2^62 is far past any real content but still fits SQLite's signed integers.
    const uint64_t far = 1ULL << 62;
    for (uint64_t offset : std::vector<uint64_t>{0, 1000, far}) {
        fs_index_gcid_row row = block(offset, 1000);
        ASSERT_EQ(fs_index_gcid_add(3, &row), VX_OK);
    }
    // 1<<63 is above INT64_MAX, the largest SQLite integer, so the add is refused.
    fs_index_gcid_row too_far = block(1ULL << 63, 1);
    EXPECT_EQ(fs_index_gcid_add(3, &too_far), VX_ERR_BAD_ARGUMENT);

    struct Case {
        uint64_t start, end;
        std::vector<uint64_t> offsets;
    } cases[] = {
        {0, UINT64_MAX, {0, 1000, far}},
        {500, 1500, {0, 1000}},
        {1000, 2000, {1000}},
        {2000, far, {}},
        {far + 999, UINT64_MAX, {far}},
    };
    for (const Case &c : cases) {
        fs_index_gcid_row rows[4];
        uint32_t count = 0;
        ASSERT_EQ(fs_index_gcid_query(3, c.start, c.end, 4, rows, &count), VX_OK);
        std::vector<uint64_t> offsets;
        for (uint32_t i = 0; i < count; i++) {
            offsets.push_back(rows[i].offset);
        }
        EXPECT_EQ(offsets, c.offsets) << c.start << ".." << c.end;
    }
    for (uint64_t offset : std::vector<uint64_t>{0, 1000, far}) {
        // Deletes by key, offset and length; afterwards key 3 has no rows at all.
        ASSERT_EQ(fs_index_gcid_delete(3, offset, 1000), VX_OK);
    }
    fs_index_gcid_row rows[1];
    uint32_t count = 0;
    ASSERT_EQ(fs_index_gcid_query(3, 0, UINT64_MAX, 1, rows, &count), VX_OK);
    EXPECT_EQ(count, 0u);
}

// The overlap query as the index's file format defines it, run as it stands.
const char *const kOverlapScan =
    "SELECT offset,datalen,fileindex,inodeindex,lastchecktime,crc32,need_check FROM  tbl_gcid "
    "WHERE key = ?1 AND ( (offset >= ?2 AND offset < ?3) OR (offset+datalen > ?2 and "
    "offset+datalen <?3) OR(offset <= ?2 and offset+datalen >= ?3) )ORDER BY offset LIMIT ?4";

// (offset, datalen, inodeindex) of each row, in the order given.
typedef std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> picked;

// Runs the full statement on the working copy; values above INT64_MAX are bound as INT64_MAX
// because SQLite binds signed integers, so UINT64_MAX becomes INT64_MAX.
picked scan_rows(sqlite3 *db, uint32_t key, uint64_t start, uint64_t end, uint32_t limit) {
    auto clamp = [](uint64_t v) { return v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v; };
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, kOverlapScan, -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, key);
    sqlite3_bind_int64(stmt, 2, clamp(start));
    sqlite3_bind_int64(stmt, 3, clamp(end));
    sqlite3_bind_int64(stmt, 4, limit);
    picked out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // Columns 0, 1 and 3 are offset, datalen and inodeindex, the same fields query_rows picks.
        out.emplace_back((uint64_t)sqlite3_column_int64(stmt, 0),
                         (uint32_t)sqlite3_column_int64(stmt, 1),
                         (uint32_t)sqlite3_column_int64(stmt, 3));
    }
    sqlite3_finalize(stmt);
    return out;
}

picked query_rows(uint32_t key, uint64_t start, uint64_t end, uint32_t limit) {
    // One spare slot beyond the limit, so a count above the limit would not write past the buffer.
    std::vector<fs_index_gcid_row> rows(limit + 1);
    uint32_t count = 0;
    EXPECT_EQ(fs_index_gcid_query(key, start, end, limit, rows.data(), &count), VX_OK);
    picked out;
    for (uint32_t i = 0; i < count; i++) {
        out.emplace_back(rows[i].offset, rows[i].datalen, rows[i].inodeindex);
    }
    return out;
}

// Random layouts (gaps, overlaps, equal offsets, empty blocks, one block
// spanning most of the content) and random ranges, empty and reversed ones
// included: the look-up gives the rows the full statement gives, in order.
TEST_F(FsIndex, OverlapQuerySelectsWhatTheFullStatementSelects) {
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_memory_db(&db), VX_OK);
    struct Layout {
        const char *name;
        uint32_t blocks;
        uint32_t max_len;   // block lengths in [0, max_len]
        uint32_t max_gap;   // the next block starts up to this far after the previous end
        uint32_t max_back;  // ... or up to this far before it (overlaps)
        bool giant;         // plus one block over most of the content
    } layouts[] = {
        {"packed", 300, 1000, 0, 0, false},       {"gaps", 300, 1000, 3000, 0, false},
        {"overlaps", 300, 1000, 200, 900, false}, {"empty blocks", 200, 3, 5, 3, false},
        {"one giant", 300, 1000, 500, 300, true},
    };
    // A fixed seed makes any failure repeat with the same layouts and ranges.
    std::mt19937_64 rng(12345);
    uint32_t key = 10;
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.name);
        // Each layout gets its own key (11 to 15), so layouts never mix in one look-up.
        key++;
        uint64_t pos = 0, end_of_content = 0;
        for (uint32_t i = 0; i < l.blocks; i++) {
            uint32_t len = (uint32_t)(rng() % (l.max_len + 1));
            fs_index_gcid_row row = block(pos, len);
            // inodeindex i tells apart rows with equal offsets, which the comparison must see in
            // the same order.
            row.inodeindex = i;
            ASSERT_EQ(fs_index_gcid_add(key, &row), VX_OK);
            end_of_content = std::max(end_of_content, pos + len);
            uint64_t back = l.max_back ? rng() % (l.max_back + 1) : 0;
            uint64_t next = pos + len + (l.max_gap ? rng() % (l.max_gap + 1) : 0);
            // When the step back is larger than the next start, the position stays at 0 instead of
            // wrapping.
            pos = next > back ? next - back : 0;
        }
        if (l.giant) {
            // Starts at a tenth of the content and covers eight tenths; with content ending at
            // 300000 it is offset 30000, length 240000.
            fs_index_gcid_row row = block(end_of_content / 10, (uint32_t)(end_of_content * 8 / 10));
            row.inodeindex = 9999;
            ASSERT_EQ(fs_index_gcid_add(key, &row), VX_OK);
        }
        for (int q = 0; q < 400; q++) {
            uint64_t s = rng() % (end_of_content + 2000);
            // Every tenth query ends up to 49 before its start, and the rest up to 4999 after it.
            uint64_t e = q % 10 == 0 ? s - rng() % 50 : s + rng() % 5000;
            if (q % 25 == 0) {
                e = UINT64_MAX;
            }
            // The limits 1, 32 and 1000 rotate with q, so both truncated and complete answers are
            // compared.
            uint32_t limit = q % 3 == 0 ? 1 : q % 3 == 1 ? 32 : 1000;
            ASSERT_EQ(query_rows(key, s, e, limit), scan_rows(db, key, s, e, limit))
                << s << ".." << e << " limit " << limit;
        }
    }
    // Values a foreign file may hold (text, real, negative, NULL) once loaded.
    ASSERT_EQ(exec(db,
                   "INSERT INTO tbl_gcid VALUES(40,'x',5,0,0,1,0,0),(40,100,2.5,0,0,2,0,0),"
                   "(40,300,-50,0,0,3,0,0),(40,NULL,9,0,0,4,0,0),(40,50,100,0,0,5,0,0)"),
              SQLITE_OK);
    // Run after the direct inserts and before the queries over key 40.
    ASSERT_EQ(fs_index_gcid_bounds(), VX_OK);
    for (uint64_t s : {0, 40, 99, 100, 101, 249, 260, 300, 1000}) {
        for (uint64_t e : {0, 50, 101, 102, 251, 299, 301, 2000}) {
            ASSERT_EQ(query_rows(40, s, e, 10), scan_rows(db, 40, s, e, 10)) << s << ".." << e;
        }
    }
}

// The look-up at the end of a long content costs what the one at its start
// does, counted in SQLite's steps (no clock).
TEST_F(FsIndex, OverlapLookUpCostDoesNotGrowAlongTheContent) {
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_memory_db(&db), VX_OK);
    const uint32_t blocks = 20000;
    ASSERT_EQ(exec(db, "BEGIN"), SQLITE_OK);
    for (uint32_t i = 0; i < blocks; i++) {
        fs_index_gcid_row row = block((uint64_t)i * 262144, 262144);
        ASSERT_EQ(fs_index_gcid_add(5, &row), VX_OK);
    }
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
    auto steps_of = [&](uint64_t offset) {
        // Reading each statement's VM step count with reset flag 1 zeroes it, so the sum after the
        // query counts only that query's steps.
        for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
            sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
        }
        fs_index_gcid_row row = {};
        uint32_t count = 0;
        EXPECT_EQ(fs_index_gcid_query(5, offset, offset + 262144, 1, &row, &count), VX_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(row.offset, offset);
        int steps = 0;
        for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
            steps += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
        }
        return steps;
    };
    const int first = steps_of(0);
    // The last of 20000 blocks must cost no more than twice as many steps as the first.
    const int last = steps_of((uint64_t)(blocks - 1) * 262144);
    EXPECT_GT(first, 0);
    EXPECT_LE(last, 2 * first) << "first block " << first << " steps, last " << last;
}

TEST_F(FsIndex, GcidKeysAreMaskedHex) {
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    const std::vector<uint8_t> gcid = gcid_of(1);
    uint32_t key = 0, again = 0;
    ASSERT_EQ(fs_index_key_add(gcid.data(), &key), VX_OK);
    ASSERT_EQ(fs_index_key_get(gcid.data(), &again), VX_OK);
    EXPECT_EQ(again, key);
    EXPECT_EQ(fs_index_key_get(gcid_of(2).data(), &again), FS_ERR_NOT_FOUND);

    std::string expected;
    char hex[3];
    for (uint8_t b : gcid) {
        // The expected key text is the uppercase hex of each gcid byte XORed with 0xAC.
        snprintf(hex, sizeof(hex), "%02X", b ^ 0xAC);
        expected += hex;
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(fs_index_memory_db(&db), VX_OK);
    EXPECT_EQ(query_text(db, "SELECT gcid FROM tbl_key WHERE key=" + std::to_string(key)),
              expected);

    // A key whose text is not 40 hex digits names no gcid.
    ASSERT_EQ(exec(db, "INSERT INTO tbl_key VALUES(77,'ABC')"), SQLITE_OK);
    ASSERT_EQ(exec(db, "INSERT INTO tbl_key VALUES(78,'" + std::string(39, 'A') + "G')"),
              SQLITE_OK);
    // All three keys get a block, so only the text of the key decides what is listed.
    for (uint32_t k : {key, 77u, 78u}) {
        fs_index_gcid_row row = block(0, 10);
        ASSERT_EQ(fs_index_gcid_add(k, &row), VX_OK);
    }
    std::vector<std::vector<uint8_t>> listed;
    // A lambda without captures converts to the plain callback pointer; user carries the output
    // vector.
    auto collect = [](void *user, const uint8_t g[FS_INDEX_GCID_LEN]) {
        ((std::vector<std::vector<uint8_t>> *)user)->emplace_back(g, g + FS_INDEX_GCID_LEN);
        return 0;
    };
    ASSERT_EQ(fs_index_gcid_list(collect, &listed), VX_OK);
    // Only the real gcid is listed; keys 77 and 78 are passed over.
    EXPECT_EQ(listed, std::vector<std::vector<uint8_t>>{gcid});
}

TEST_F(FsIndex, FailedSaveKeepsTheOldFileAndStaysDirty) {
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    const std::vector<uint8_t> before = read_file(index_path());
    fs_index_gcid_row row = block(0, 10);
    ASSERT_EQ(fs_index_gcid_add(1, &row), VX_OK);

    // A folder in the temporary file's place makes the save fail.
    const std::string tmp = index_path() + ".tmp";
    // A non-empty folder at the temporary file's path makes the save fail.
    ASSERT_TRUE(std::filesystem::create_directory(tmp));
    write_file(tmp + "/x", {1});
    EXPECT_NE(fs_index_sync(1), VX_OK);
    // The failed save leaves the old file as it was.
    EXPECT_EQ(read_file(index_path()), before);
    std::filesystem::remove_all(tmp);

    // The next save, with the folder gone, writes the pending row, so the store stayed dirty after
    // the failure.
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    EXPECT_FALSE(exists(tmp));
    sqlite3 *plain = open_deciphered(index_path());
    EXPECT_EQ(query_int(plain, "SELECT count(*) FROM tbl_gcid"), 1);
    sqlite3_close(plain);
}

TEST_F(FsIndex, SavedIndexLoadsBack) {
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    uint8_t metakey[FS_INDEX_METAKEY_LEN], again[FS_INDEX_METAKEY_LEN];
    ASSERT_EQ(fs_index_read_metakey(metakey), VX_OK);
    // Read back by its first two fields (2, 5), with 262144 returned as pos.
    fs_index_inode_row inode = {2, 5, 100, 262144, 1};
    ASSERT_EQ(fs_index_inode_add(&inode), VX_OK);
    ASSERT_EQ(fs_index_sync(1), VX_OK);
    fs_index_close();

    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    EXPECT_EQ(stats().is_index_exist, 1u);
    EXPECT_EQ(stats().check_index_result, 0);
    ASSERT_EQ(fs_index_read_metakey(again), VX_OK);
    EXPECT_EQ(memcmp(metakey, again, sizeof(metakey)), 0);
    fs_index_inode_row got = {};
    ASSERT_EQ(fs_index_inode_get(2, 5, &got), VX_OK);
    EXPECT_EQ(got.pos, 262144u);
    // A look-up with the second field 6 finds nothing.
    EXPECT_EQ(fs_index_inode_get(2, 6, &got), FS_ERR_NOT_FOUND);

    uint32_t crc = 0;
    // The CRC the store reports equals zlib's CRC of the saved file and the value in stats.
    ASSERT_EQ(fs_index_file_crc(&crc), VX_OK);
    const std::vector<uint8_t> bytes = read_file(index_path());
    EXPECT_EQ(crc, (uint32_t)::crc32(0, bytes.data(), (uInt)bytes.size()));
    EXPECT_EQ(stats().current_index_crc, crc);
    fs_index_close();
    ASSERT_EQ(fs_index_open(dir.path.c_str(), kProduct), VX_OK);
    // Reset removes the index file from the folder.
    ASSERT_EQ(fs_index_reset_file(), VX_OK);
    EXPECT_FALSE(exists(index_path()));
}

}  // namespace
