// The data manager over the real cache store: piece sizes, the memory cap,
// data split across blocks, block-id retries, aborts, and every layout read
// back whole.
#include "tests/node/zeph_deploy/deploy_fixture.h"
#include "zeph_deploy/p2p_pipe/data_manager.h"

namespace deploy_test {
namespace {

TEST(PieceSize, BySize) {
    const struct {
        uint64_t size;
        uint32_t piece;
    } cases[] = {{0, 0},
                 {1, 0x40000},
                 {100ull << 20, 0x40000},
                 {128ull << 20, 0x40000},
                 {(128ull << 20) + 1, 0x80000},
                 {300ull << 20, 0x100000},
                 {2ull << 30, 0x200000},
                 {100ull << 30, 0x200000}};
    for (const auto &c : cases) {
        EXPECT_EQ(data_manager_piece_size(c.size), c.piece) << c.size;
    }
}

constexpr uint64_t kSeed = 4711;

std::atomic<int32_t> g_forced{0};
std::atomic<int> g_stores{0};
int32_t force_stores(const fs_request *req) {
    if (req->op != FS_OP_STORE) {
        return 0;
    }
    g_stores++;
    return g_forced.load();
}

class DataManager : public DeployTest {
  protected:
    void SetUp() override {
        DeployTest::SetUp();
        g_forced = 0;
        g_stores = 0;
        fs_set_request_hook(force_stores);
        start_node();
    }
    void TearDown() override {
        if (dm != nullptr) {
            on_kernel([&] { data_manager_free(dm); });
        }
        DeployTest::TearDown();
        fs_set_request_hook(nullptr);
    }

    void make(const std::vector<Block> &blocks, uint64_t size, uint32_t cap,
              const std::vector<int> &wrong_ids = {}) {
        std::vector<dm_request_block> req;
        for (size_t i = 0; i < blocks.size(); i++) {
            dm_request_block r = {};
            r.offset = blocks[i].offset;
            r.length = blocks[i].length;
            Bytes id = sha1_of(kSeed, r.offset, r.length);
            for (int w : wrong_ids) {
                if ((size_t)w == i) {
                    id[0] ^= 1;
                }
            }
            memcpy(r.bcid, id.data(), 20);
            req.push_back(r);
        }
        int rc = -1;
        on_kernel([&] {
            rc = data_manager_create(&dm, req.data(), (uint32_t)req.size(), gcid.data(), size, cap,
                                     1);
        });
        ASSERT_EQ(rc, 0);
    }

    int tick() {
        int32_t state = -1;
        on_kernel([&] {
            data_manager_tick(dm);
            state = dm->state;
        });
        return state;
    }
    uint32_t count(uint32_t kind) { return count(kind, kind); }
    // Blocks in either list, read at one moment: a block may move between
    // them while the store works.
    uint32_t count(uint32_t kind, uint32_t other) {
        uint32_t n = 0;
        on_kernel([&] {
            n = data_manager_count(dm, kind);
            n += other != kind ? data_manager_count(dm, other) : 0;
        });
        return n;
    }
    bool stores_settled() {
        return wait_for([&] { return count(DM_LIST_STORING) == 0; }, 10000ms);
    }
    // Delivers [offset, offset + length) in pieces of `piece` bytes.
    int feed(uint64_t offset, uint64_t length, uint32_t piece) {
        int worst = 0;
        for (uint64_t o = offset; o < offset + length; o += piece) {
            uint64_t n = std::min<uint64_t>(piece, offset + length - o);
            std::vector<uint8_t> data = localnet::fixture_range(kSeed, o, n);
            int rc = 0;
            on_kernel([&] { rc = data_manager_on_data(dm, o, n, data.data()); });
            if (rc != 0) {
                worst = rc;
            }
        }
        return worst;
    }
    // Runs ticks, delivering every running block's missing bytes, until the
    // manager ends; false when it does not within `rounds`.
    bool run_to_end(uint32_t piece, int rounds = 200) {
        for (int i = 0; i < rounds; i++) {
            if (tick() != DM_STATE_WORKING) {
                return true;
            }
            range_list wanted;
            range_list_init(&wanted);
            std::vector<std::pair<uint64_t, uint64_t>> parts;
            on_kernel([&] {
                data_manager_wanted(dm, &wanted);
                for (range_node *n = wanted.head; n != nullptr; n = n->next) {
                    parts.push_back({n->offset, n->length});
                }
                range_list_clear(&wanted);
            });
            for (auto &p : parts) {
                EXPECT_EQ(feed(p.first, p.second, piece), 0);
            }
            stores_settled();
        }
        return false;
    }
    void expect_read_back(const std::vector<Block> &blocks) {
        for (const Block &b : blocks) {
            std::vector<uint8_t> data;
            ASSERT_EQ(read_back(gcid, b.offset, b.length, &data), 0) << b.offset;
            EXPECT_EQ(localnet::fixture_mismatch(kSeed, b.offset, data.data(), data.size()),
                      b.length)
                << b.offset;
        }
    }

    Bytes gcid = gcid_of(21);
    data_manager *dm = nullptr;
};

// Layouts where data crosses block boundaries, a short last block and a
// block above the cap: every block stored and read back whole.
TEST_F(DataManager, LayoutsReadBackWhole) {
    struct Case {
        const char *name;
        uint64_t size;
        uint32_t block;
        uint32_t piece;  // delivery size
        uint32_t cap;
    } cases[] = {
        {"256 KiB blocks, 1 MiB deliveries", 3ull << 20, 0x40000, 0x100000, 0x400000},
        {"3 MiB blocks, 512 KiB deliveries", 7ull << 20, 0x300000, 0x80000, 0x400000},
        {"short last block", (1ull << 20) + 777, 0x40000, 0x3000, 0x400000},
        {"a block above the cap", 5ull << 20, 0x500000, 0x40000, 0x400000},
    };
    uint8_t tag = 30;
    for (const Case &c : cases) {
        gcid = gcid_of(tag++);
        const auto blocks = blocks_of(c.size, c.block);
        make(blocks, c.size, c.cap);
        ASSERT_TRUE(run_to_end(c.piece)) << c.name;
        EXPECT_EQ(count(DM_LIST_SUCCEEDED), blocks.size()) << c.name;
        int32_t state = -1;
        on_kernel([&] { state = dm->state; });
        EXPECT_EQ(state, DM_STATE_DONE) << c.name;
        expect_read_back(blocks);
        on_kernel([&] { data_manager_free(dm); });
        dm = nullptr;
    }
}

// 4 MiB for 2 MiB blocks: never more than two running or storing, the
// store's copy counted until it completes.
TEST_F(DataManager, MemoryCapHoldsWhileStoring) {
    const auto blocks = blocks_of(8ull << 20, 0x200000);
    make(blocks, 8ull << 20, 0x400000);
    tick();
    EXPECT_EQ(count(DM_LIST_RUNNING), 2u);
    for (int i = 0; i < 40 && count(DM_LIST_SUCCEEDED) < blocks.size(); i++) {
        std::vector<std::pair<uint64_t, uint64_t>> parts;
        on_kernel([&] {
            range_list wanted;
            range_list_init(&wanted);
            data_manager_wanted(dm, &wanted);
            if (wanted.head != nullptr) {
                parts.push_back({wanted.head->offset, wanted.head->length});
            }
            range_list_clear(&wanted);
        });
        for (auto &p : parts) {
            feed(p.first, p.second, 0x10000);
        }
        tick();
        uint64_t memory = 0;
        on_kernel([&] { memory = data_manager_memory(dm); });
        EXPECT_LE(count(DM_LIST_RUNNING, DM_LIST_STORING), 2u);
        EXPECT_LE(memory, 0x400000u);
        stores_settled();
    }
    EXPECT_EQ(count(DM_LIST_SUCCEEDED), blocks.size());
}

// With room for one block, the whole content goes through after a single
// tick: a block that completes goes to the store at once, and the next one
// starts when the store has it.
TEST_F(DataManager, BlocksMoveOnWithoutTicks) {
    const auto blocks = blocks_of(0xC0000, 0x40000);
    make(blocks, 0xC0000, 0x40000);
    tick();
    for (const Block &b : blocks) {
        ASSERT_EQ(count(DM_LIST_RUNNING), 1u) << b.offset;
        ASSERT_EQ(feed(b.offset, b.length, 0x10000), 0) << b.offset;
        EXPECT_EQ(count(DM_LIST_RUNNING, DM_LIST_WAITING), blocks.size() - b.offset / 0x40000 - 1)
            << b.offset;
        ASSERT_TRUE(stores_settled()) << b.offset;
        if (count(DM_LIST_WAITING, DM_LIST_RUNNING) == 0) {
            break;
        }
    }
    EXPECT_EQ(count(DM_LIST_SUCCEEDED), blocks.size());
    int32_t state = -1;
    on_kernel([&] { state = dm->state; });
    EXPECT_EQ(state, DM_STATE_DONE);
    expect_read_back(blocks);
}

// Data for no running block, or for a block already handed to the store.
TEST_F(DataManager, DataOutsideRunningBlocksRefused) {
    const auto blocks = blocks_of(0x80000, 0x40000);
    make(blocks, 0x80000, 0x40000);  // one block at a time
    EXPECT_EQ(feed(0, 0x1000, 0x1000), DM_ERR_NOT_WORKING);
    tick();
    EXPECT_EQ(feed(0x40000, 0x1000, 0x1000), DM_ERR_BAD_BLOCK);
    EXPECT_EQ(feed(0, 0x40000, 0x8000), 0);
    tick();  // block 0 goes to the store
    EXPECT_EQ(feed(0, 0x1000, 0x1000), DM_ERR_BAD_BLOCK);
    // A delivery running past the last block.
    EXPECT_EQ(feed(0x7F000, 0x2000, 0x2000), DM_ERR_BAD_BLOCK);
}

// A complete block is stored even behind a block that has nothing yet.
TEST_F(DataManager, CompleteBlockBehindAnEmptyOneIsStored) {
    const auto blocks = blocks_of(0xC0000, 0x40000);
    make(blocks, 0xC0000, 0x400000);
    tick();
    ASSERT_EQ(count(DM_LIST_RUNNING), 3u);
    EXPECT_EQ(feed(0x80000, 0x40000, 0x10000), 0);
    tick();
    ASSERT_TRUE(stores_settled());
    EXPECT_EQ(count(DM_LIST_SUCCEEDED), 1u);
    EXPECT_EQ(count(DM_LIST_RUNNING), 2u);
    expect_read_back({{0x80000, 0x40000}});
}

// A block whose id never matches is fetched five times, then failed; the
// others still succeed and the manager ends failed.
TEST_F(DataManager, FiveIdMismatchesFailTheBlock) {
    const auto blocks = blocks_of(0xC0000, 0x40000);
    make(blocks, 0xC0000, 0x400000, {1});
    ASSERT_TRUE(run_to_end(0x10000));
    EXPECT_EQ(count(DM_LIST_SUCCEEDED), 2u);
    EXPECT_EQ(count(DM_LIST_FAILED), 1u);
    int32_t state = -1, result = 0;
    uint32_t retries = 0;
    on_kernel([&] {
        state = dm->state;
        dm_block *b = (dm_block *)dm->lists[DM_LIST_FAILED].head.next->data;
        result = b->result;
        retries = b->retries;
    });
    EXPECT_EQ(state, DM_STATE_FAILED);
    EXPECT_EQ(result, DM_ERR_BCID);
    EXPECT_EQ(retries, 4u);
}

// Any other store error fails every block not yet stored.
TEST_F(DataManager, StoreFullAbortsEverything) {
    const auto blocks = blocks_of(0x100000, 0x40000);
    make(blocks, 0x100000, 0x80000);
    tick();
    g_forced = 12291;
    feed(0, 0x40000, 0x10000);
    tick();
    stores_settled();
    int32_t state = -1, error = 0;
    on_kernel([&] {
        state = dm->state;
        error = dm->error;
    });
    EXPECT_EQ(state, DM_STATE_FAILED);
    EXPECT_EQ(error, 12291);
    EXPECT_EQ(count(DM_LIST_FAILED), blocks.size());
    EXPECT_EQ(count(DM_LIST_RUNNING) + count(DM_LIST_WAITING) + count(DM_LIST_STORING), 0u);
    EXPECT_EQ(feed(0x40000, 0x1000, 0x1000), DM_ERR_NOT_WORKING);
}

}  // namespace
}  // namespace deploy_test
