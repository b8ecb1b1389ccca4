// Kills a working store at random moments and at every step of a save,
// then checks that everything the index file lists reads back as stored.
#include <algorithm>
#include <random>

#include "../../support/child_process.h"
#include "fs/fs_buddy.h"
#include "fs_store_fixture.h"

using namespace fs_test;
using fs_driver::bytes;

namespace {

// Must equal the host's own key, since the test reads back blocks the host stored with it.
const std::vector<uint8_t> kStorageKey = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0};
// The host writes contents 0-5, the test 100-119.

zeph_test::child_process spawn_host(const std::string &folder, uint32_t seed,
                                    const char *fault = nullptr, int k = 0) {
    // Arguments follow the host's usage: folder and seed, then an optional fault kind and k.
    std::vector<std::string> args = {folder, std::to_string(seed)};
    if (fault != nullptr) {
        args.push_back(fault);
        args.push_back(std::to_string(k));
    }
    zeph_test::child_process host;
    // EXPECT rather than ASSERT, since the function returns a value; callers check host.id.
    EXPECT_TRUE(zeph_test::child_start(&host, FS_CRASH_HOST, args));
    return host;
}

// Waits for the host; true when it was ended hard (SIGKILL, TerminateProcess).
bool wait_host(zeph_test::child_process *host) {
    // A host still running after the wait fails the test and has its handle closed. A host that
    // exits with a code, having finished or failed, returns false.
    int status = zeph_test::child_wait(host, 120000);
    EXPECT_NE(status, zeph_test::CHILD_RUNNING);
    if (status == zeph_test::CHILD_RUNNING) {
        zeph_test::child_close(host);
    }
    return status == zeph_test::CHILD_KILLED;
}

// One tbl_gcid row joined with its tbl_inode row. When no inode matches, the join leaves pos and
// units NULL, read as 0, and has_inode false.
struct listed_block {
    uint32_t key;
    uint64_t offset;
    uint32_t datalen, fileindex, inodeindex, crc, pos, units;
    bool has_inode;
};

class FsCrash : public StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        ASSERT_EQ(fs_set_storage_key(kStorageKey.data(), 16), VX_OK);
    }

    std::vector<listed_block> listed() {
        sqlite3 *db = nullptr;
        EXPECT_EQ(fs_index_memory_db(&db), VX_OK);
        std::vector<listed_block> out;
        sqlite3_stmt *stmt = nullptr;
        const char *sql =
            "SELECT g.key, g.offset, g.datalen, g.fileindex, g.inodeindex, g.crc32, i.pos, "
            "i.datalen, i.pos IS NOT NULL FROM tbl_gcid g LEFT JOIN tbl_inode i ON "
            "i.fileindex = g.fileindex AND i.inodeindex = g.inodeindex";
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK);
        // Steps until the first result that is not a row, so an error ends the list as if it were
        // complete.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            listed_block b = {};
            b.key = (uint32_t)sqlite3_column_int64(stmt, 0);
            b.offset = (uint64_t)sqlite3_column_int64(stmt, 1);
            b.datalen = (uint32_t)sqlite3_column_int64(stmt, 2);
            b.fileindex = (uint32_t)sqlite3_column_int64(stmt, 3);
            b.inodeindex = (uint32_t)sqlite3_column_int64(stmt, 4);
            b.crc = (uint32_t)sqlite3_column_int64(stmt, 5);
            b.pos = (uint32_t)sqlite3_column_int64(stmt, 6);
            b.units = (uint32_t)sqlite3_column_int64(stmt, 7);
            b.has_inode = sqlite3_column_int(stmt, 8) != 0;
            out.push_back(b);
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // The content number behind a key.
    int content_of(uint32_t key) {
        uint8_t gcid[FS_INDEX_GCID_LEN];
        EXPECT_EQ(fs_index_key_gcid(key, gcid), VX_OK);
        // Searches contents 0 to 199, which covers the host's 0-5 and the test's 100-119; -1 means
        // the gcid behind the key matches none of them.
        for (uint32_t n = 0; n < 200; n++) {
            if (fs_driver::gcid_of(n) == bytes(gcid, gcid + FS_INDEX_GCID_LEN)) {
                return (int)n;
            }
        }
        return -1;
    }

    // Checks the files the host left offline, then opens the store and
    // reads back all it lists; the number of listed blocks.
    size_t check_store(const std::string &when) {
        SCOPED_TRACE(when);
        // The offline check reads the files as the host left them, before open touches the store.
        store_check::report files = store_check::check_folder(store_dir);
        for (const std::string &fault : files.faults) {
            ADD_FAILURE() << fault;
        }
        EXPECT_EQ(open(4ull << 30), VX_OK);
        fs_index_stats st = {};
        fs_index_get_stats(&st);
        EXPECT_EQ(st.check_index_result, 0);
        std::vector<listed_block> blocks = listed();
        // Counts are compared only when the checker found an index file to count from.
        if (files.has_index) {
            EXPECT_EQ(blocks.size(), files.blocks);
        }
        for (const listed_block &b : blocks) {
            EXPECT_TRUE(b.has_inode) << b.key << "/" << b.offset;
            // Each listed block's inode must span exactly the buddy units of its length and sit at
            // the position of its node, so the run and the tree agree.
            uint32_t units = 0;
            EXPECT_EQ(fs_buddy_units(b.datalen, &units), VX_OK);
            EXPECT_EQ(b.units, units);
            EXPECT_EQ(b.pos, fs_buddy_node_pos(FS_DATAFILE_UNITS, b.inodeindex));
            int content = content_of(b.key);
            EXPECT_GE(content, 0);
            if (content < 0) {
                continue;
            }
            bytes back;
            // The bytes read back must equal the PRNG block for that content and offset, the same
            // generator the host stored with.
            EXPECT_EQ(fs_driver::read(fs_driver::gcid_of(content), b.offset, b.datalen, &back),
                      VX_OK);
            EXPECT_TRUE(back == fs_driver::prng_block(content, b.offset, b.datalen))
                << content << "/" << b.offset;
        }
        fs_store_close();
        return blocks.size();
    }
};

TEST_F(FsCrash, RandomKillsLoseNothingSaved) {
    // The fixed seed makes the kill delays repeat from run to run. The store folder carries over,
    // so each round starts from what the last one left.
    std::mt19937 rng(20261212);
    size_t most = 0;
    for (uint32_t round = 0; round < 40; round++) {
        zeph_test::child_process host = spawn_host(store_dir, round);
        ASSERT_GT(host.id, 0);
        // Delays of 0 to 300 ms give kills before the first save as well as in the middle of later
        // ones.
        zeph_test::sleep_ms(std::uniform_int_distribution<int>(0, 300)(rng));
        zeph_test::child_kill(&host);
        wait_host(&host);
        most = std::max(most, check_store("round " + std::to_string(round)));
        // Stops at the first fatal failure instead of piling more rounds onto a broken store.
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(most, 0u);  // the kills did not all come before the first save
    // Later stores spare what was listed.
    ASSERT_EQ(open(4ull << 30), VX_OK);
    // Twenty new 300000-byte blocks are stored after all the kills, then a recheck runs: new runs
    // must not land on any block the index lists.
    for (uint32_t n = 0; n < 20; n++) {
        bytes gcid = fs_driver::gcid_of(100 + n);
        EXPECT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(100 + n, 0, 300000)), VX_OK);
    }
    fs_store_close();
    check_store("after later stores");
}

TEST_F(FsCrash, KillAtEachWriteAndRenameOfASave) {
    // Each point kills the host at the k-th index write or rename. The host runs 400 operations
    // with a save every 1 to 5, so most points come within a few saves.
    struct {
        const char *op;
        int k;
    } points[] = {{"write", 1},  {"write", 2},  {"write", 3},  {"write", 5},
                  {"write", 8},  {"write", 13}, {"write", 21}, {"write", 34},
                  {"rename", 1}, {"rename", 2}, {"rename", 3}, {"rename", 5}};
    // killed counts only hard ends; a point past the last index write or rename of the run lets
    // the host finish and exit.
    int killed = 0;
    uint32_t seed = 1000;
    for (const auto &p : points) {
        zeph_test::child_process host = spawn_host(store_dir, seed++, p.op, p.k);
        ASSERT_GT(host.id, 0);
        killed += wait_host(&host) ? 1 : 0;
        check_store(std::string(p.op) + " " + std::to_string(p.k));
        if (HasFatalFailure()) {
            return;
        }
    }
    // At least 8 of the 12 points must really kill the host.
    EXPECT_GE(killed, 8);
}

}  // namespace

// The offline checker passes a sound store and names a changed stored byte
// and a listed block whose data file is gone.
TEST_F(FsCrash, OfflineCheckerNamesChangedBytesAndMissingFiles) {
    // Three stored 300000-byte blocks make a sound store, which the checker must pass with three
    // blocks and no fault.
    ASSERT_EQ(open(4ull << 30), VX_OK);
    for (uint32_t n = 0; n < 3; n++) {
        ASSERT_EQ(fs_driver::store(fs_driver::gcid_of(100 + n), 0,
                                   fs_driver::prng_block(100 + n, 0, 300000)),
                  VX_OK);
    }
    fs_store_close();
    store_check::report sound = store_check::check_folder(store_dir);
    EXPECT_TRUE(sound.has_index);
    EXPECT_EQ(sound.blocks, 3u);
    EXPECT_TRUE(sound.faults.empty()) << sound.faults.front();

    std::vector<listed_block> blocks;
    ASSERT_EQ(open(4ull << 30), VX_OK);
    blocks = listed();
    fs_store_close();
    ASSERT_FALSE(blocks.empty());
    std::string file = datafile(blocks[0].fileindex);
    // The byte 1000 past the start of the first block's run has its lowest bit flipped in place.
    // The checker must then report exactly one fault, a CRC mismatch.
    bytes one = stored(blocks[0].fileindex, blocks[0].pos + 1000, 1);
    one[0] ^= 0x01;
    FILE *f = fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, blocks[0].pos + 1000, SEEK_SET), 0);
    ASSERT_EQ(fwrite(one.data(), 1, 1, f), 1u);
    fclose(f);
    store_check::report changed = store_check::check_folder(store_dir);
    ASSERT_EQ(changed.faults.size(), 1u);
    EXPECT_NE(changed.faults[0].find("CRC differs"), std::string::npos) << changed.faults[0];

    // With the data file gone, every fault the checker names must mention a short file.
    ASSERT_EQ(unlink(file.c_str()), 0);
    store_check::report gone = store_check::check_folder(store_dir);
    EXPECT_FALSE(gone.faults.empty());
    for (const std::string &f : gone.faults) {
        EXPECT_NE(f.find("short"), std::string::npos) << f;
    }
}
