/*
 * Tests the buddy allocator that places blocks inside a data file, and the data files built on it.
 * The FsBuddy cases drive fs_buddy_* directly on an 8-unit tree. The FsDatafile cases open a store
 * through StoreFixture and store PRNG blocks with fs_driver, then inspect the index rows, the
 * tree, the scrambled bytes on disk and the read scratch window. Some cases change files or index
 * rows behind the store's back, or move time on with advance. They then check that a read or a
 * restart drops the affected blocks while the rest stay readable.
 */
#include "fs/fs_datafile.h"

#include <zlib.h>

#include <algorithm>

#include "common/rc4_enc.h"
#include "fs/fs_buddy.h"
#include "fs/fs_stats.h"
#include "fs_store_fixture.h"

using namespace fs_test;
using fs_driver::bytes;

namespace {

const uint32_t KiB = 1024;
const uint32_t MiB = 1024 * 1024;
const std::vector<uint8_t> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Units are 256 KiB, and a block takes the next power of two of them: 300 KiB needs 2, and 3 MiB,
// which is 12 units, rounds up to 16. Zero and anything over 512 MiB, or 2048 units, are refused.
TEST(FsBuddy, UnitsOfABlock) {
    struct {
        uint32_t length;
        int rc;
        uint32_t units;
    } cases[] = {
        {100, VX_OK, 1},
        {256 * KiB, VX_OK, 1},
        {300 * KiB, VX_OK, 2},
        {512 * KiB, VX_OK, 2},
        {3 * MiB, VX_OK, 16},
        {512 * MiB, VX_OK, 2048},
        {0, VX_ERR_BAD_ARGUMENT, 0},
        {512 * MiB + 1, VX_ERR_BAD_ARGUMENT, 0},
    };
    for (const auto &c : cases) {
        uint32_t units = 0;
        EXPECT_EQ(fs_buddy_units(c.length, &units), c.rc) << c.length;
        if (c.rc == VX_OK) {
            EXPECT_EQ(units, c.units) << c.length;
        }
    }
}

// Owns a buddy tree of n units from fs_buddy_create and frees it. root() reads t[1], which the
// checks below treat as the longest free run in the whole tree, in units.
struct Tree {
    uint32_t *t = nullptr;
    explicit Tree(uint32_t n) { EXPECT_EQ(fs_buddy_create(n, &t), VX_OK); }
    ~Tree() { vx_free(t); }
    uint32_t root() const { return t[1]; }
};

// On 8 units, a and b take units 0 and 1. The 4-unit c cannot use units 0-3, so it goes to 4,
// leaving units 2-3 as the longest free run (root 2). Freeing a and b merges 0-3 into a run of 4,
// which d then takes, leaving nothing free.
TEST(FsBuddy, FreedBuddiesMergeAndTakeADoubleRun) {
    Tree tree(8);
    uint32_t a = 0, b = 0, c = 0, units = 0, pos_a = 0, pos_b = 0, pos_c = 0;
    ASSERT_EQ(fs_buddy_alloc(tree.t, FS_UNIT_SIZE, &a, &units, &pos_a), VX_OK);
    ASSERT_EQ(fs_buddy_alloc(tree.t, FS_UNIT_SIZE, &b, &units, &pos_b), VX_OK);
    EXPECT_EQ(pos_a, 0u);
    EXPECT_EQ(pos_b, (uint32_t)FS_UNIT_SIZE);
    EXPECT_EQ(a, 7u);  // the first leaf of 8 units
    ASSERT_EQ(fs_buddy_alloc(tree.t, 4 * FS_UNIT_SIZE, &c, &units, &pos_c), VX_OK);
    EXPECT_EQ(pos_c, 4u * FS_UNIT_SIZE);
    EXPECT_EQ(tree.root(), 2u);
    ASSERT_EQ(fs_buddy_free(tree.t, a), VX_OK);
    ASSERT_EQ(fs_buddy_free(tree.t, b), VX_OK);
    EXPECT_EQ(tree.root(), 4u);
    uint32_t d = 0, pos_d = 1;
    ASSERT_EQ(fs_buddy_alloc(tree.t, 4 * FS_UNIT_SIZE, &d, &units, &pos_d), VX_OK);
    EXPECT_EQ(pos_d, 0u);
    EXPECT_EQ(tree.root(), 0u);
    EXPECT_EQ(fs_buddy_alloc(tree.t, 1, &d, &units, &pos_d), FS_ERR_NO_ROOM);
}

// Node 0 is the whole tree and the leaves are nodes 7 to 14, so 15 lies outside. Free needs a node
// that is itself a taken run, and take needs a node whose whole span is free.
TEST(FsBuddy, OnlyWholeTakenRunsAreFreedOrTaken) {
    Tree tree(8);
    uint32_t i = 0, units = 0, pos = 0;
    ASSERT_EQ(fs_buddy_alloc(tree.t, 8 * FS_UNIT_SIZE, &i, &units, &pos), VX_OK);
    EXPECT_EQ(i, 0u);
    // Inside a taken run, nothing is a run of its own.
    EXPECT_EQ(fs_buddy_free(tree.t, 7), VX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(fs_buddy_take(tree.t, 3), VX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(fs_buddy_free(tree.t, 0), VX_OK);
    EXPECT_EQ(fs_buddy_free(tree.t, 0), VX_ERR_BAD_ARGUMENT);  // a double free
    // Two halves taken: their parent is 0 but no run.
    ASSERT_EQ(fs_buddy_take(tree.t, 1), VX_OK);
    ASSERT_EQ(fs_buddy_take(tree.t, 2), VX_OK);
    EXPECT_EQ(fs_buddy_free(tree.t, 0), VX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(fs_buddy_take(tree.t, 1), VX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(fs_buddy_take(tree.t, 15), VX_ERR_BAD_ARGUMENT);  // outside the tree
    EXPECT_EQ(fs_buddy_free(tree.t, 1), VX_OK);
    EXPECT_EQ(tree.root(), 4u);
}

class FsDatafile : public StoreFixture {};

// Stores six blocks, removes one, then saves. After a restart the tree rebuilt from the index must
// equal, entry for entry, the tree the store kept in memory, and the free size must match too.
TEST_F(FsDatafile, RebuiltTreeEqualsTheTreeBeforeRestart) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(1);
    const uint32_t sizes[] = {100, 300 * KiB, 3 * MiB, 256 * KiB, 1 * MiB, 700 * KiB};
    uint64_t offset = 0;
    for (uint32_t n : sizes) {
        ASSERT_EQ(fs_driver::store(gcid, offset, fs_driver::prng_block(1, offset, n)), VX_OK);
        offset += n;
    }
    ASSERT_EQ(fs_driver::remove(gcid, 100, 300 * KiB), VX_OK);
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
    fs_datafile *file = fs_dm_find_file(0);
    ASSERT_NE(file, nullptr);
    // Copies the whole node array, 2 * FS_DATAFILE_UNITS entries.
    std::vector<uint32_t> before(file->tree, file->tree + 2 * FS_DATAFILE_UNITS);
    uint32_t free_before = file->freesize;
    ASSERT_EQ(fs_store_close(), VX_OK);
    ASSERT_EQ(open(), VX_OK);
    file = fs_dm_find_file(0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fs_datafile_build_map(file), VX_OK);
    std::vector<uint32_t> after(file->tree, file->tree + 2 * FS_DATAFILE_UNITS);
    EXPECT_EQ(after, before);
    EXPECT_EQ(file->freesize, free_before);
}

// Byte i on disk equals data[i] XOR the (i % 16384)-th byte of an RC4 keystream from the 16-byte
// key, so the stream restarts every 16 KiB chunk; 40000 bytes span three chunks.
TEST_F(FsDatafile, ChunksAreScrambledWithTheKeysFirstSixteenKiB) {
    ASSERT_EQ(fs_set_storage_key(kKey.data(), 16), VX_OK);
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(2);
    bytes data = fs_driver::prng_block(2, 0, 40000);
    ASSERT_EQ(fs_driver::store(gcid, 0, data), VX_OK);
    fs_index_gcid_row row = row_of(gcid, 0);
    bytes on_disk = stored(row.fileindex, inode_pos(row), (uint32_t)data.size());
    bytes ks = rc4_keystream(kKey, 16384);
    for (size_t i = 0; i < data.size(); i++) {
        ASSERT_EQ(on_disk[i], data[i] ^ ks[i % 16384]) << i;
    }
    // The row's CRC covers the scrambled bytes as stored, not the plain data.
    EXPECT_EQ(row.crc32, (uint32_t)crc32(0, on_disk.data(), (uInt)on_disk.size()));
    bytes back;
    ASSERT_EQ(fs_driver::read(gcid, 0, (uint32_t)data.size(), &back), VX_OK);
    EXPECT_EQ(back, data);
}

// A 10-byte read at 16380 crosses the chunk edge at 16384, so two whole chunks, 32768 bytes, are
// read for the 100000-byte block. The 20000-byte block caps the window at its own length.
TEST_F(FsDatafile, ReadWindowIsAlignedToChunksAndCappedAtTheBlock) {
    ASSERT_EQ(fs_set_storage_key(kKey.data(), 16), VX_OK);
    ASSERT_EQ(open(), VX_OK);
    struct {
        uint32_t block;
        uint32_t window;
    } cases[] = {{100000, 32768}, {20000, 20000}};
    for (const auto &c : cases) {
        // Each case runs on a freshly opened store; gcid_of(c.block) only gives the two cases
        // distinct gcids.
        fs_store_close();
        fs_driver::bytes gcid = fs_driver::gcid_of(c.block);
        ASSERT_EQ(open(), VX_OK);
        bytes data = fs_driver::prng_block(3, 0, c.block);
        ASSERT_EQ(fs_driver::store(gcid, 0, data), VX_OK);
        bytes back;
        ASSERT_EQ(fs_driver::read(gcid, 16380, 10, &back), VX_OK);
        EXPECT_EQ(back, bytes(data.begin() + 16380, data.begin() + 16390));
        EXPECT_EQ(g_fs_dm.scratch_size, c.window) << c.block;
    }
}

// A block served from its start in windows (its run read ahead), whole
// chunks read straight into the caller's buffer, and a last chunk cut short
// by the block's end all give the stored bytes.
TEST_F(FsDatafile, WindowsFromTheStartAndWholeChunksReadBack) {
    ASSERT_EQ(fs_set_storage_key(kKey.data(), 16), VX_OK);
    ASSERT_EQ(open(), VX_OK);
    const uint32_t size = 2 * MiB + 5000;
    bytes gcid = fs_driver::gcid_of(5);
    bytes data = fs_driver::prng_block(5, 0, size);
    ASSERT_EQ(fs_driver::store(gcid, 0, data), VX_OK);
    // Uses windows of one chunk, three chunks, an unaligned 10000 bytes and the whole block. The
    // size is 2 MiB + 5000, so every pass ends on a partial window.
    for (uint32_t window : {16 * KiB, 48 * KiB, 10000u, size}) {
        for (uint32_t o = 0; o < size; o += window) {
            uint32_t n = std::min(window, size - o);
            bytes back;
            ASSERT_EQ(fs_driver::read(gcid, o, n, &back), VX_OK) << window << " " << o;
            ASSERT_TRUE(std::equal(back.begin(), back.end(), data.begin() + o))
                << window << " " << o;
        }
    }
}

TEST_F(FsDatafile, AlteredBlockIsFoundAtTheRecheckAndRemoved) {
    ASSERT_EQ(open(), VX_OK);
    // Stores two blocks under one gcid, then changes one byte of the first on disk without the
    // store knowing.
    bytes gcid = fs_driver::gcid_of(4);
    bytes data = fs_driver::prng_block(4, 0, 300000);
    ASSERT_EQ(fs_driver::store(gcid, 0, data), VX_OK);
    ASSERT_EQ(fs_driver::store(gcid, 300000, fs_driver::prng_block(4, 300000, 1000)), VX_OK);
    fs_index_gcid_row row = row_of(gcid, 0);
    uint32_t pos = inode_pos(row);
    // Someone else changes one byte of the block.
    {
        FILE *f = fopen(datafile(row.fileindex).c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fseek(f, pos + 123456, SEEK_SET);
        fputc(data[123456] ^ 0x55, f);
        fclose(f);
    }
    touch(row.fileindex, 10);
    bytes back;
    // Before 18000 s have passed the block is marked but not yet checked.
    advance(100);
    EXPECT_EQ(fs_driver::read(gcid, 0, 10, &back), VX_OK);
    // A read after 100 s marks the other block as needing a check too.
    EXPECT_EQ(row_of(gcid, 300000).need_check, 1u);
    advance(18001);
    // After 18001 s more, the read checks the altered block, fails it, counts one check error and
    // removes it, so the next read finds the range not held.
    EXPECT_EQ(fs_driver::read(gcid, 0, 10, &back), FS_ERR_READ);
    fs_stats st = {};
    fs_stats_get(&st);
    EXPECT_EQ(st.upload_check_error_cnt, 1u);
    EXPECT_EQ(fs_driver::read(gcid, 0, 10, &back), FS_ERR_RANGE_NOT_HELD);
    // The untouched block passes its check and is unmarked.
    ASSERT_EQ(fs_driver::read(gcid, 300000, 1000, &back), VX_OK);
    EXPECT_EQ(back, fs_driver::prng_block(4, 300000, 1000));
    EXPECT_EQ(row_of(gcid, 300000).need_check, 0u);
}

TEST_F(FsDatafile, MissingDataFileIsDroppedWithItsBlocks) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(5);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(5, 0, 5000)), VX_OK);
    // Where open files cannot be deleted, the handle is closed first so that unlink can succeed.
    if (!zeph_test::kOpenFilesCanBeDeleted) {
        ASSERT_EQ(fs_datafile_close_handle(fs_dm_find_file(0)), VX_OK);
    }
    ASSERT_EQ(unlink(datafile(0).c_str()), 0);
    bytes back;
    // The read fails on the missing file, which drops the file with its blocks; the second read
    // then finds nothing held.
    EXPECT_EQ(fs_driver::read(gcid, 0, 10, &back), FS_ERR_READ);
    EXPECT_EQ(fs_dm_find_file(0), nullptr);
    EXPECT_EQ(fs_driver::read(gcid, 0, 10, &back), FS_ERR_RANGE_NOT_HELD);
    // The next file takes the free fileindex again and stores.
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(5, 0, 5000)), VX_OK);
    ASSERT_EQ(fs_driver::read(gcid, 0, 5000, &back), VX_OK);
    EXPECT_EQ(back, fs_driver::prng_block(5, 0, 5000));
}

TEST_F(FsDatafile, QuotaIsClampedToTheDisk) {
    // Ten data files are asked for. With 1.2 GiB free only 2 are allowed, and with 100 MiB free
    // the store refuses to open at all.
    g_free_disk = 1288490188;  // 1.2 GiB
    ASSERT_EQ(open(10ull * FS_DATAFILE_SIZE), VX_OK);
    EXPECT_EQ(g_fs_dm.max_file_num, 2u);
    fs_store_close();
    g_free_disk = 100 * MiB;
    EXPECT_EQ(open(10ull * FS_DATAFILE_SIZE), FS_ERR_STORE_FULL);
}

// Rows the index should never have held: none of their blocks is served
// and the good row beside them still is.
TEST_F(FsDatafile, BadRunRowsAreDroppedWithTheirBlocks) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(6);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(6, 0, 4 * FS_UNIT_SIZE)), VX_OK);
    uint32_t key = 0;
    ASSERT_EQ(fs_index_key_get(gcid.data(), &key), VX_OK);
    // n is the number of units in a data file, so the leaves are nodes n-1 to 2n-2, and node n-1+j
    // is the leaf at unit j.
    const uint32_t n = FS_DATAFILE_UNITS;
    struct {
        uint32_t inodeindex, pos, units;
    } bad[] = {
        {2 * n - 1, 0, 1},                       // outside the tree
        {n + 4, 3 * (uint32_t)FS_UNIT_SIZE, 1},  // pos off its node (leaf 5)
        {n + 2, 3 * (uint32_t)FS_UNIT_SIZE, 3},  // units not its node's
        {n, 1 * (uint32_t)FS_UNIT_SIZE, 1},      // inside the stored run
    };
    // The bad rows' blocks sit from 10 MiB on, 1000 bytes apart, clear of the good block at 0.
    uint64_t offset = 10 * MiB;
    for (const auto &b : bad) {
        // Rows go straight into the index without the allocator; the save and restart that follow
        // make the store load them and judge them.
        fs_index_inode_row inode = {0, b.inodeindex, 1, b.pos, b.units};
        ASSERT_EQ(fs_index_inode_add(&inode), VX_OK);
        fs_index_gcid_row row = {};
        row.offset = offset;
        row.datalen = 1000;
        row.fileindex = 0;
        row.inodeindex = b.inodeindex;
        ASSERT_EQ(fs_index_gcid_add(key, &row), VX_OK);
        offset += 1000;
    }
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
    fs_store_close();
    ASSERT_EQ(open(), VX_OK);
    bytes back;
    for (uint64_t o = 10 * MiB; o < offset; o += 1000) {
        // None of the bad blocks reads back.
        EXPECT_NE(fs_driver::read(gcid, o, 1000, &back), VX_OK) << o;
    }
    ASSERT_EQ(fs_driver::read(gcid, 0, 4 * FS_UNIT_SIZE, &back), VX_OK);
    EXPECT_EQ(back, fs_driver::prng_block(6, 0, 4 * FS_UNIT_SIZE));
    // Only the good row is left under the key after the restart.
    uint32_t count = 0;
    fs_index_gcid_row rows[8];
    ASSERT_EQ(fs_index_gcid_query(key, 0, UINT64_MAX, 8, rows, &count), VX_OK);
    EXPECT_EQ(count, 1u);
}

}  // namespace
