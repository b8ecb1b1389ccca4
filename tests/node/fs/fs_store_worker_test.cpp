// Requests as the worker runs them, with the store opened directly.
#include <cJSON.h>
#include <errno.h>

#include <algorithm>
#include <set>

#include "fs/fs_buddy.h"
#include "fs/fs_space.h"
#include "fs/fs_stats.h"
#include "fs/fs_stored_cipher.h"
#include "fs_store_fixture.h"

using namespace fs_test;
using fs_driver::bytes;

namespace {

// Size helpers used to build the quotas and block lengths in these tests.
const uint32_t KiB = 1024;
const uint32_t MiB = 1024 * 1024;

// Tests run each request directly through fs_driver against a store opened by the fixture, so no
// frame or worker thread is involved.
class FsHandler : public StoreFixture {
  protected:
    fs_stats stats() {
        fs_stats s = {};
        fs_stats_get(&s);
        return s;
    }
    // Takes every unit of file 0 but the runs of the given blocks, so the
    // next store finds no room.
    void fill_file_around(const std::vector<uint32_t> &keep) {
        fs_datafile *file = fs_dm_find_file(0);
        ASSERT_NE(file, nullptr);
        // The unit map is built first so that fs_buddy_take has a tree to mark.
        ASSERT_EQ(fs_datafile_build_map(file), VX_OK);
        for (uint32_t leaf = 0; leaf < FS_DATAFILE_UNITS; leaf++) {
            uint32_t i = FS_DATAFILE_UNITS - 1 + leaf;
            bool kept = false;
            for (uint32_t k : keep) {
                kept |= i == k;
            }
            if (!kept) {
                fs_buddy_take(file->tree, i);
            }
        }
    }
};

TEST_F(FsHandler, OverlappingStoreChangesNothing) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(1);
    bytes first = fs_driver::prng_block(1, 0, 5000);
    ASSERT_EQ(fs_driver::store(gcid, 1000, first), VX_OK);
    // Each of these blocks overlaps the stored range 1000..6000: 5999..7999 only by its first
    // byte. Every one is answered with VX_OK but stores nothing, and only the first store is
    // counted.
    for (uint64_t offset : {0ull, 1000ull, 3000ull, 5999ull}) {
        EXPECT_EQ(fs_driver::store(gcid, offset, fs_driver::prng_block(9, offset, 2000)), VX_OK);
    }
    bytes back;
    ASSERT_EQ(fs_driver::read(gcid, 1000, 5000, &back), VX_OK);
    EXPECT_EQ(back, first);
    EXPECT_EQ(stats().opt_store_cnt, 1u);
}

TEST_F(FsHandler, WrongBcidIsRefusedAndCounted) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(2);
    bytes data = fs_driver::prng_block(2, 0, 777);
    bytes bad = fs_driver::sha1_of(data);
    // Flipping a bit in the last of the 20 SHA-1 bytes makes the bcid mismatch.
    bad[19] ^= 1;
    EXPECT_EQ(fs_driver::store(gcid, 0, data, &bad), FS_ERR_BCID);
    EXPECT_EQ(fs_driver::store(gcid, 777, data), VX_OK);
    fs_stats s = stats();
    EXPECT_EQ(s.bcid_check_error_len, 777u);
    EXPECT_EQ(s.bcid_check_ok_len, 777u);
    // Both attempts count as stores, and the lengths are counted separately for the refused block
    // (777 bytes) and the accepted one (777 bytes).
    EXPECT_EQ(s.opt_store_cnt, 2u);
    bytes back;
    EXPECT_EQ(fs_driver::read(gcid, 0, 10, &back), FS_ERR_RANGE_NOT_HELD);
}

TEST_F(FsHandler, ReadsAcrossBlocksAndHoles) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(3);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(3, 0, 100000)), VX_OK);
    ASSERT_EQ(fs_driver::store(gcid, 100000, fs_driver::prng_block(3, 100000, 50000)), VX_OK);
    ASSERT_EQ(fs_driver::store(gcid, 200000, fs_driver::prng_block(3, 200000, 1000)), VX_OK);
    bytes back;
    // 90000..110000 spans the end of the first block and the start of the adjacent second block,
    // which are joined in one result.
    ASSERT_EQ(fs_driver::read(gcid, 90000, 20000, &back), VX_OK);
    bytes want = fs_driver::prng_block(3, 0, 100000);
    bytes second = fs_driver::prng_block(3, 100000, 50000);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(back, bytes(want.begin() + 90000, want.begin() + 110000));
    // 140000..210000 crosses the hole between 150000 and 200000, so the whole read is refused.
    EXPECT_EQ(fs_driver::read(gcid, 140000, 70000, &back), FS_ERR_RANGE_NOT_HELD);
    EXPECT_EQ(fs_driver::read(fs_driver::gcid_of(99), 0, 1, &back), FS_ERR_RANGE_NOT_HELD);
}

TEST_F(FsHandler, HintIsUsedInsideTheLastBlockUntilADeletion) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(4);
    bytes a = fs_driver::prng_block(4, 0, 60000);
    ASSERT_EQ(fs_driver::store(gcid, 0, a), VX_OK);
    fs_read_hint hint = {};
    bytes back;
    ASSERT_EQ(fs_driver::read(gcid, 0, 100, &back, &hint), VX_OK);
    EXPECT_EQ(hint.datalen, 60000u);
    // The trailing 0 passes the hint from the first read; the range lies inside that 60000-byte
    // block, so it is served through the hint and counted as a cache hit.
    ASSERT_EQ(fs_driver::read(gcid, 500, 1000, &back, &hint, 0), VX_OK);
    EXPECT_EQ(back, bytes(a.begin() + 500, a.begin() + 1500));
    EXPECT_EQ(stats().read_cache_hit_cnt, 1u);
    // After a deletion the run may hold other bytes: the hint is not trusted.
    ASSERT_EQ(fs_driver::remove(gcid, 0, 60000), VX_OK);
    // The save lets the freed run be reused, so the next 60000-byte block can take the old
    // position and the stale hint would point at other data.
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
    bytes b = fs_driver::prng_block(5, 0, 60000);
    ASSERT_EQ(fs_driver::store(fs_driver::gcid_of(5), 0, b), VX_OK);
    EXPECT_EQ(fs_driver::read(gcid, 500, 1000, &back, &hint, 0), FS_ERR_RANGE_NOT_HELD);
    // A forged hint pointing into the middle of a run reads nothing.
    fs_read_hint forged = {};
    forged.datalen = 60000;
    forged.pos = 4096;
    // reserved1 is given the current generation, so the hint is refused here only because position
    // 4096 is not the start of a stored block.
    forged.reserved1 = fs_dm_generation();
    EXPECT_EQ(fs_driver::read(gcid, 0, 10, &back, &forged, 0), FS_ERR_RANGE_NOT_HELD);
}

TEST_F(FsHandler, DeleteRanges) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(6);
    for (uint64_t o = 0; o < 10 * 1000; o += 1000) {
        ASSERT_EQ(fs_driver::store(gcid, o, fs_driver::prng_block(6, o, 1000)), VX_OK);
    }
    bytes back;
    // One block.
    ASSERT_EQ(fs_driver::remove(gcid, 3000, 1000), VX_OK);
    EXPECT_EQ(fs_driver::read(gcid, 3000, 1, &back), FS_ERR_RANGE_NOT_HELD);
    EXPECT_EQ(fs_driver::read(gcid, 2000, 1000, &back), VX_OK);
    // A range straddling blocks at both ends ends and keeps them.
    ASSERT_EQ(fs_driver::remove(gcid, 4500, 3000), VX_OK);
    EXPECT_EQ(fs_driver::read(gcid, 4000, 1000, &back), VX_OK);
    EXPECT_EQ(fs_driver::read(gcid, 5000, 1, &back), FS_ERR_RANGE_NOT_HELD);
    EXPECT_EQ(fs_driver::read(gcid, 7000, 1000, &back), VX_OK);
    // The whole content with the largest length; the key goes too.
    ASSERT_EQ(fs_driver::remove(gcid, 0, UINT64_MAX), VX_OK);
    uint32_t key = 0;
    EXPECT_EQ(fs_index_key_get(gcid.data(), &key), FS_ERR_NOT_FOUND);
    EXPECT_EQ(fs_driver::read(gcid, 0, 1, &back), FS_ERR_RANGE_NOT_HELD);
    // Ten blocks of 1000 bytes, each taking one unit, were removed in all: 1 in the first removal,
    // 2 in the second (5000 and 6000) and 7 in the last. The removed length is therefore counted
    // in units, not in bytes asked for.
    EXPECT_EQ(stats().total_remove_len, 10u * FS_UNIT_SIZE - 0);
}

TEST_F(FsHandler, FreedRunIsReusedOnlyAfterASave) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(7);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(7, 0, 1000)), VX_OK);
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
    // The position is read after a save, so the block is recorded in the saved index.
    uint32_t old_pos = inode_pos(row_of(gcid, 0));
    ASSERT_EQ(fs_driver::remove(gcid, 0, 1000), VX_OK);
    bytes other = fs_driver::gcid_of(8);
    ASSERT_EQ(fs_driver::store(other, 0, fs_driver::prng_block(8, 0, 1000)), VX_OK);
    // Right after a removal the freed run is not yet reusable, so the new block goes somewhere
    // else.
    EXPECT_NE(inode_pos(row_of(other, 0)), old_pos);
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
    ASSERT_EQ(fs_driver::store(other, 1000, fs_driver::prng_block(8, 1000, 1000)), VX_OK);
    // After the save the freed run is reusable, and the next 1000-byte block takes exactly the old
    // position.
    EXPECT_EQ(inode_pos(row_of(other, 1000)), old_pos);
}

TEST_F(FsHandler, NoRoomWithPendingFreesSavesAndRetries) {
    // A 1-byte quota still allows one data file, as the next check shows.
    ASSERT_EQ(open(1), VX_OK);
    EXPECT_EQ(g_fs_dm.max_file_num, 1u);
    bytes gcid = fs_driver::gcid_of(9);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(9, 0, 1000)), VX_OK);
    fs_index_gcid_row row = row_of(gcid, 0);
    // The only unit left untaken is the block's own, so the file has no free unit at all.
    fill_file_around({row.inodeindex});
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
    bytes next = fs_driver::prng_block(9, 1000, 1000);
    // With no free unit and nothing pending to free, the store fails.
    EXPECT_EQ(fs_driver::store(gcid, 1000, next), FS_ERR_STORE_FULL);
    ASSERT_EQ(fs_driver::remove(gcid, 0, 1000), VX_OK);
    // The block's run is now freed but not yet saved; this store succeeds, and lands in that same
    // run, only because the store saves and retries when it finds no room.
    ASSERT_EQ(fs_driver::store(gcid, 1000, next), VX_OK);
    EXPECT_EQ(row_of(gcid, 1000).inodeindex, row.inodeindex);
    bytes back;
    ASSERT_EQ(fs_driver::read(gcid, 1000, 1000, &back), VX_OK);
    EXPECT_EQ(back, next);
}

TEST_F(FsHandler, StoreFullKeepsEarlierBlocks) {
    ASSERT_EQ(open(FS_DATAFILE_SIZE), VX_OK);
    bytes gcid = fs_driver::gcid_of(10);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(10, 0, 100)), VX_OK);
    uint32_t first = row_of(gcid, 0).inodeindex;
    // Leaves the first block's unit and the three units after it free, so exactly three more
    // 100-byte blocks fit.
    fill_file_around({first, first + 1, first + 2, first + 3});
    for (uint64_t o = 100; o < 400; o += 100) {
        ASSERT_EQ(fs_driver::store(gcid, o, fs_driver::prng_block(10, o, 100)), VX_OK);
    }
    // The fifth block finds no room and is refused; the reads below show the four earlier blocks
    // are intact.
    EXPECT_EQ(fs_driver::store(gcid, 400, fs_driver::prng_block(10, 400, 100)), FS_ERR_STORE_FULL);
    for (uint64_t o = 0; o < 400; o += 100) {
        bytes back;
        ASSERT_EQ(fs_driver::read(gcid, o, 100, &back), VX_OK);
        EXPECT_EQ(back, fs_driver::prng_block(10, o, 100));
    }
}

TEST(FsSpace, FullRule) {
    const uint64_t F = FS_DATAFILE_SIZE, M32 = 32ull * MiB, BIG = 1ull << 40;
    // Each row gives the quota, bytes used, free disk bytes, open data files and the expected full
    // flag. Adjacent rows differ by one byte, so both sides of each boundary are checked.
    struct {
        uint64_t quota, used, free_disk;
        uint32_t open;
        uint32_t full;
    } cases[] = {
        {10 * F, 0, BIG, 0, 0},
        {10 * F, 10 * F - M32, BIG, 10, 1},      // 32 MiB left of the quota
        {10 * F, 10 * F - M32 - 1, BIG, 10, 0},  //
        {10 * F, 11 * F, BIG, 10, 1},            // used above the quota
        {10 * F, F - M32 + 1, F, 1, 1},          // disk nearly full, open files nearly full
        {10 * F, F - M32, F, 1, 0},              //
        {10 * F, F - M32 + 1, F + 1, 1, 0},      // disk has room for another file
        {10 * F, 2 * F, 0, 1, 1},                // used above the open files
        {UINT64_MAX, 0, BIG, UINT32_MAX, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fs_space_full_rule(c.quota, c.used, c.free_disk, c.open), c.full)
            << c.quota << " " << c.used << " " << c.free_disk << " " << c.open;
    }
}

TEST_F(FsHandler, SpaceFiguresAndFileCount) {
    ASSERT_EQ(open(1), VX_OK);
    ASSERT_EQ(fs_driver::store(fs_driver::gcid_of(11), 0, fs_driver::prng_block(11, 0, 300 * KiB)),
              VX_OK);
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SPACE), VX_OK);
    uint64_t free_disk = 0, quota = 0, used = 0;
    ASSERT_EQ(fs_get_space_info(&free_disk, &quota, &used), VX_OK);
    // A 1-byte quota is reported as one whole data file.
    EXPECT_EQ(quota, (uint64_t)FS_DATAFILE_SIZE);
    // A 300 KiB block occupies two units.
    EXPECT_EQ(used, 2ull * FS_UNIT_SIZE);
    // The free-disk figure comes from the virtual hook installed by the fixture.
    EXPECT_EQ(free_disk, g_free_disk.load());
    EXPECT_EQ(fs_store_is_full(), 0u);
}

TEST_F(FsHandler, StatisticsInOrderWithTypes) {
    ASSERT_EQ(open(), VX_OK);
    ASSERT_EQ(fs_driver::store(fs_driver::gcid_of(12), 0, fs_driver::prng_block(12, 0, 10)), VX_OK);
    cJSON *object = cJSON_CreateObject();
    ASSERT_EQ(fs_statistics_fill_info(object), VX_OK);
    const char *names[] = {"max_file_num",
                           "store_dir",
                           "is_index_exist",
                           "check_index_result",
                           "runtime_index_broken_cnt",
                           "meta_key_error_cnt",
                           "index_file_reset_cnt",
                           "index_file_create_time",
                           "calc_crc_cnt",
                           "current_index_crc",
                           "opt_store_cnt",
                           "bcid_check_ok_len",
                           "bcid_check_error_len",
                           "opt_read_cnt",
                           "read_cache_hit_cnt",
                           "total_read_len",
                           "opt_remove_cnt",
                           "total_remove_len",
                           "upload_check_error_cnt"};
    // These entries are reported as JSON strings and all others as numbers; the loop checks both
    // the order and the type of every entry.
    const std::set<std::string> texts = {"store_dir",         "index_file_create_time",
                                         "bcid_check_ok_len", "bcid_check_error_len",
                                         "total_read_len",    "total_remove_len"};
    cJSON *item = object->child;
    for (const char *name : names) {
        ASSERT_NE(item, nullptr) << name;
        EXPECT_STREQ(item->string, name);
        EXPECT_EQ(cJSON_IsString(item) != 0, texts.count(name) == 1) << name;
        item = item->next;
    }
    EXPECT_EQ(item, nullptr);
    // 64-bit byte counts are strings, so 10 stored bytes read as "10".
    EXPECT_STREQ(cJSON_GetObjectItem(object, "bcid_check_ok_len")->valuestring, "10");
    EXPECT_EQ(cJSON_GetObjectItem(object, "opt_store_cnt")->valuedouble, 1.0);
    EXPECT_EQ(cJSON_GetObjectItem(object, "store_dir")->valuestring, store_dir);
    cJSON_Delete(object);
}

TEST(FsKey, OnlyTheFirstSixteenByteKeyCounts) {
    const uint8_t a[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const uint8_t b[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    // Keys shorter than 16 bytes and null keys are refused.
    EXPECT_EQ(fs_set_storage_key(a, 15), -1);
    EXPECT_EQ(fs_set_storage_key(nullptr, 16), -1);
    EXPECT_EQ(fs_set_storage_key(a, 16), VX_OK);
    // Setting a second key is accepted, but as the check below shows, only the first key is used.
    EXPECT_EQ(fs_set_storage_key(b, 16), VX_OK);
    bytes data(100, 0);
    // Enciphering 100 zero bytes returns the bare keystream, which must equal RC4 keyed with the
    // first key.
    fs_stored_cipher(data.data(), 100);
    EXPECT_EQ(data, rc4_keystream(bytes(a, a + 16), 100));
}

TEST_F(FsHandler, BadOpenArgumentsAndStoppedStore) {
    EXPECT_EQ(fs_store_open("", 1), -1);
    EXPECT_EQ(fs_store_open(store_dir.c_str(), 0), -1);
    // A 1100-character path is refused.
    EXPECT_EQ(fs_store_open(std::string(1100, 'a').c_str(), 1), -1);
    ASSERT_EQ(open(), VX_OK);
    EXPECT_EQ(open(), FS_ERR_RUNNING);
    ASSERT_EQ(fs_store_close(), VX_OK);
    bytes back;
    EXPECT_EQ(fs_driver::read(fs_driver::gcid_of(1), 0, 1, &back), FS_ERR_NOT_RUNNING);
    fs_request req = {};
    req.op = FS_OP_SPACE;
    // A request run on the worker after the close is answered with the space request's own
    // not-running code.
    fs_worker_run(&req);
    EXPECT_EQ(req.result, FS_ERR_SPACE_NOT_RUNNING);
    EXPECT_EQ(fs_store_close(), VX_OK);  // idempotent
    // A folder that cannot be made.
    write_file(dir.file("plain"), {1});
    EXPECT_EQ(fs_store_open(dir.file("plain/store").c_str(), 1), FS_ERR_MAKE_FOLDER);
}

TEST_F(FsHandler, FolderWithAnApostropheStores) {
    // A quote character in the folder name must not stop the store from opening or storing.
    store_dir = dir.file("it's here");
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(13);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(13, 0, 10)), VX_OK);
    EXPECT_TRUE(exists(datafile(0)));
}

struct completion {
    int calls = 0;
    int32_t result = 1;
    // Filled by on_gcid_info from the range list the request delivers.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<bytes> gcids;
};

void on_result(int32_t result, void *user) {
    completion *c = (completion *)user;
    c->calls++;
    c->result = result;
}

// Copies the reported ranges as (offset, length) pairs before the list is freed, since it is freed
// after the callback returns.
void on_gcid_info(int32_t result, const uint8_t *, range_list *ranges, void *user) {
    completion *c = (completion *)user;
    on_result(result, user);
    for (range_node *n = ranges->head; n != nullptr; n = n->next) {
        c->ranges.push_back({n->offset, n->length});
    }
}

void on_gcid_list(int32_t result, list *gcids, void *user) {
    completion *c = (completion *)user;
    on_result(result, user);
    // The list is circular around its head node, so the walk ends when it comes back to the head.
    for (list_node *n = gcids->head.next; n != &gcids->head; n = n->next) {
        c->gcids.push_back(bytes((uint8_t *)n->data, (uint8_t *)n->data + FS_GCID_LEN));
    }
}

TEST_F(FsHandler, CompletionsDeliverTheirValuesThenFreeThem) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(14);
    // A cancelled store still calls back, with -2, and frees its copy after.
    completion c;
    fs_request req = {};
    req.op = FS_OP_STORE;
    ASSERT_EQ(vx_malloc(10, &req.data), VX_OK);
    // The callback is stored untyped and is called with the signature that matches the request's
    // op.
    req.callback = (void *)on_result;
    req.user_data = &c;
    ASSERT_EQ(fs_request_complete(&req, -2), VX_OK);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.result, -2);
    // After the callback, the completion frees the data copy and sets the pointer to null.
    EXPECT_EQ(req.data, nullptr);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(14, 0, 100)), VX_OK);
    ASSERT_EQ(fs_driver::store(gcid, 100, fs_driver::prng_block(14, 100, 50)), VX_OK);
    ASSERT_EQ(fs_driver::store(gcid, 1000, fs_driver::prng_block(14, 1000, 10)), VX_OK);
    ASSERT_EQ(fs_driver::store(fs_driver::gcid_of(15), 0, fs_driver::prng_block(15, 0, 10)), VX_OK);

    completion info;
    req = {};
    req.op = FS_OP_GCID_INFO;
    memcpy(req.gcid, gcid.data(), FS_GCID_LEN);
    ASSERT_EQ(vx_malloc(sizeof(range_list), &req.ranges), VX_OK);
    range_list_init(req.ranges);
    req.callback = (void *)on_gcid_info;
    req.user_data = &info;
    fs_worker_run(&req);
    fs_request_complete(&req, 0);
    EXPECT_EQ(info.result, VX_OK);
    // The blocks at 0 (100 bytes) and 100 (50 bytes) touch, so they are reported as a single range
    // 0..150; the 10-byte block at 1000 stands alone.
    EXPECT_EQ(info.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 150}, {1000, 10}}));

    completion names;
    req = {};
    req.op = FS_OP_GCID_LIST;
    ASSERT_EQ(vx_malloc(sizeof(list), &req.gcids), VX_OK);
    list_init(req.gcids);
    req.callback = (void *)on_gcid_list;
    req.user_data = &names;
    fs_worker_run(&req);
    fs_request_complete(&req, 0);
    // The order of the returned gcids is not checked, so both sides are sorted before comparing.
    std::sort(names.gcids.begin(), names.gcids.end());
    std::vector<bytes> want = {gcid, fs_driver::gcid_of(15)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names.gcids, want);

    // A read copies the hint back only when it succeeded.
    fs_read_hint hint = {};
    hint.pos = 12345;
    bytes back;
    // A failed read leaves the caller's hint unchanged, here the pos of 12345.
    EXPECT_EQ(fs_driver::read(gcid, 5000, 10, &back, &hint), FS_ERR_RANGE_NOT_HELD);
    EXPECT_EQ(hint.pos, 12345u);
    ASSERT_EQ(fs_driver::read(gcid, 1000, 10, &back, &hint), VX_OK);
    EXPECT_EQ(hint.offset, 1000u);
    EXPECT_EQ(hint.datalen, 10u);
}

TEST_F(FsHandler, SweepMarksChangedFilesAndDropsMissingOnes) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(16);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(16, 0, 100)), VX_OK);
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SWEEP), VX_OK);
    EXPECT_EQ(row_of(gcid, 0).need_check, 0u);
    touch(0, 50);
    // The data file's write time is moved 50 s ahead of the virtual clock, so the sweep marks its
    // rows as needing a check.
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SWEEP), VX_OK);
    EXPECT_EQ(row_of(gcid, 0).need_check, 1u);
    ASSERT_EQ(unlink(datafile(0).c_str()), 0);
    // The data file is gone from disk, so the sweep drops it from the data manager and from the
    // index.
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SWEEP), VX_OK);
    EXPECT_EQ(fs_dm_find_file(0), nullptr);
    // Dropped from the saved index at once.
    sqlite3 *plain = open_deciphered(store_dir + "/" FS_INDEX_FILE_NAME);
    EXPECT_EQ(query_int(plain, "SELECT count(*) FROM tbl_file"), 0);
    EXPECT_EQ(query_int(plain, "SELECT count(*) FROM tbl_gcid"), 0);
    sqlite3_close(plain);
}

}  // namespace
