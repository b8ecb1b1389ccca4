/*
 * Tests the red-black tree map whose header node is also the nil sentinel. header.parent is the
 * root, header.left and header.right are the smallest and largest nodes, and an empty map points
 * all three at the header. Keys are integers cast to pointers and ordered by compare_u64; pair
 * maps store map_pair records compared by key. The larger tests follow each change with valid(),
 * which rechecks colors, black heights, parent links, header extremes and an in-order walk against
 * count. Fixtures clear the map on teardown and require the node and pair pools to be empty.
 */
#include "common/map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

// Compares instead of subtracting, since the difference of two uint64_t values would not fit the
// int result.
int compare_u64(const void *a, const void *b) {
    uint64_t x = (uint64_t)(uintptr_t)a;
    uint64_t y = (uint64_t)(uintptr_t)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Pair maps pass whole map_pair records to the comparator, so only their keys are compared.
int compare_pair_keys(const void *a, const void *b) {
    return compare_u64(((const map_pair *)a)->key, ((const map_pair *)b)->key);
}

void *key(uint64_t v) {
    return (void *)(uintptr_t)v;
}

// Checks the red-black rules below n and returns the subtree's black height.
int black_height(const map &m, const map_node *n, const map_node *parent, bool *ok) {
    // The header stands in for every leaf, so reaching it ends a path and counts as one black
    // node.
    const map_node *nil = &m.header;
    if (n == nil) {
        return 1;
    }
    if (n->parent != parent) {
        ADD_FAILURE() << "parent link wrong at " << (uintptr_t)n->item;
        *ok = false;
    }
    // A child that is the header never trips this check, because valid() has already required the
    // header to be black.
    if (n->color == MAP_RED && (n->left->color == MAP_RED || n->right->color == MAP_RED)) {
        ADD_FAILURE() << "red node with a red child at " << (uintptr_t)n->item;
        *ok = false;
    }
    int l = black_height(m, n->left, n, ok);
    int r = black_height(m, n->right, n, ok);
    if (l != r) {
        ADD_FAILURE() << "black heights differ at " << (uintptr_t)n->item;
        *ok = false;
    }
    // Counts this node only if it is black: a black node over two nil leaves returns 1 + 1 = 2,
    // and a red one returns 1.
    return l + (n->color == MAP_BLACK ? 1 : 0);
}

// The whole tree: rules, header links, order and count.
::testing::AssertionResult valid(map &m) {
    const map_node *nil = &m.header;
    // The root hangs off header.parent; a root equal to the header means the map is empty.
    const map_node *root = m.header.parent;
    if (m.header.color != MAP_BLACK) {
        return ::testing::AssertionFailure() << "header not black";
    }
    if (root == nil) {
        if (m.header.left != nil || m.header.right != nil || m.count != 0) {
            return ::testing::AssertionFailure() << "empty map's header not linked to itself";
        }
        return ::testing::AssertionSuccess();
    }
    if (root->color != MAP_BLACK) {
        return ::testing::AssertionFailure() << "root is red";
    }
    bool ok = true;
    black_height(m, root, nil, &ok);
    if (!ok) {
        return ::testing::AssertionFailure() << "red-black rules broken";
    }
    const map_node *lo = root;
    while (lo->left != nil) {
        lo = lo->left;
    }
    const map_node *hi = root;
    while (hi->right != nil) {
        hi = hi->right;
    }
    if (m.header.left != lo || m.header.right != hi) {
        return ::testing::AssertionFailure() << "header extremes wrong";
    }
    uint32_t seen = 0;
    map_node *n = m.header.left;
    map_node *prev = nullptr;
    // The seen <= count bound stops a walk that cycles, so a bad successor link fails instead of
    // looping forever.
    while (n != nil && seen <= m.count) {
        if (prev != nullptr && compare_u64(prev->item, n->item) >= 0) {
            return ::testing::AssertionFailure() << "walk out of order";
        }
        prev = n;
        seen++;
        // map_next_node writes the successor through its out argument; after the largest node it
        // gives the header, which ends the loop.
        map_next_node(n, &m, &n);
    }
    if (seen != m.count) {
        return ::testing::AssertionFailure() << "walk saw " << seen << " of " << m.count;
    }
    return ::testing::AssertionSuccess();
}

std::vector<uint64_t> walk(map &m) {
    std::vector<uint64_t> out;
    map_node *n = nullptr;
    // Starting from the header yields the smallest node, so the header is both where iteration
    // starts and where it ends.
    map_next_node(&m.header, &m, &n);
    while (n != &m.header) {
        out.push_back((uint64_t)(uintptr_t)n->item);
        map_next_node(n, &m, &n);
    }
    return out;
}

class MapTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(map_init(&m, compare_u64), 0); }
    void TearDown() override {
        vx_malloc_fail_next(0);
        map_clear(&m);
        EXPECT_TRUE(valid(m));
        EXPECT_EQ(shared_pool_live_count(&map_node_pool), 0u);
    }
    map m;
};

// Ascending inserts push every new key down the right spine, forcing repeated rebalancing. Erasing
// every even key then forces removals that recolor and rotate.
TEST_F(MapTest, InsertInOrderEraseEvensLeavesOdds) {
    for (uint64_t k = 1; k <= 1000; k++) {
        ASSERT_EQ(map_insert(&m, key(k)), 0);
        ASSERT_TRUE(valid(m)) << "after inserting " << k;
    }
    for (uint64_t k = 2; k <= 1000; k += 2) {
        ASSERT_EQ(map_erase(&m, key(k)), 0);
        ASSERT_TRUE(valid(m)) << "after erasing " << k;
    }
    std::vector<uint64_t> odds;
    for (uint64_t k = 1; k <= 1000; k += 2) {
        odds.push_back(k);
    }
    EXPECT_EQ(walk(m), odds);
    EXPECT_EQ(m.count, 500u);
}

TEST_F(MapTest, RandomInsertsAndErasesMatchASet) {
    // The fixed seed makes the 4000 steps repeatable. Keys below 512 make duplicate inserts and
    // erase misses common.
    std::mt19937_64 rng(7);
    std::set<uint64_t> ref;
    for (int step = 0; step < 4000; step++) {
        uint64_t k = rng() % 512;
        if (rng() % 3 == 0) {
            map_node *n = nullptr;
            // On a miss map_find_node leaves n at the header, and erasing the header gives 1374,
            // which is what the reference set's failed erase expects here.
            map_find_node(&m, key(k), &n);
            int rc = map_erase_node(&m, n);
            EXPECT_EQ(rc, ref.erase(k) ? 0 : 1374);
        } else {
            // A duplicate insert is refused with 1274 and leaves count unchanged.
            EXPECT_EQ(map_insert(&m, key(k)), ref.insert(k).second ? 0 : 1274);
        }
        ASSERT_TRUE(valid(m)) << "step " << step;
    }
    EXPECT_EQ(walk(m), std::vector<uint64_t>(ref.begin(), ref.end()));
}

TEST_F(MapTest, MissesAndTheHeaderGiveTheirCodes) {
    ASSERT_EQ(map_insert(&m, key(5)), 0);
    ASSERT_EQ(map_insert(&m, key(9)), 0);
    EXPECT_EQ(map_insert(&m, key(5)), 1274);
    EXPECT_EQ(m.count, 2u);

    void *out = key(1);
    // A miss in map_find returns 1325 and nulls the output, while a miss in map_erase returns
    // 1324.
    EXPECT_EQ(map_find(&m, &out, key(6)), 1325);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(map_find(&m, &out, key(9)), 0);
    EXPECT_EQ(out, key(9));
    map_node *n = nullptr;
    // map_find_node returns 0 even on a miss and reports the miss by handing back the header.
    EXPECT_EQ(map_find_node(&m, key(6), &n), 0);
    EXPECT_EQ(n, &m.header);

    EXPECT_EQ(map_erase(&m, key(6)), 1324);
    EXPECT_EQ(map_erase_node(&m, &m.header), 1374);
    EXPECT_EQ(m.count, 2u);
    EXPECT_TRUE(valid(m));
}

TEST_F(MapTest, FailedInsertLeavesTreeAsItWas) {
    for (uint64_t k = 0; k < 10; k++) {
        ASSERT_EQ(map_insert(&m, key(k * 2)), 0);
    }
    vx_malloc_fail_next(1);
    // Key 7 falls between existing keys, so the failed allocation must come before any relinking
    // or recoloring for valid() to pass.
    EXPECT_EQ(map_insert(&m, key(7)), 1025);
    EXPECT_TRUE(valid(m));
    EXPECT_EQ(m.count, 10u);
}

TEST_F(MapTest, EraseAllThenReuse) {
    for (uint64_t k = 0; k < 64; k++) {
        ASSERT_EQ(map_insert(&m, key(k)), 0);
    }
    // Erase from the front through the iterator, as callers do.
    map_node *n = m.header.left;
    while (n != &m.header) {
        map_node *next = nullptr;
        // The successor is taken before erasing, since n cannot be followed once map_erase_node
        // has removed it.
        map_next_node(n, &m, &next);
        ASSERT_EQ(map_erase_node(&m, n), 0);
        ASSERT_TRUE(valid(m));
        n = next;
    }
    EXPECT_EQ(m.count, 0u);
    // After emptying, the header must point back at itself so a fresh insert becomes the root.
    ASSERT_EQ(map_insert(&m, key(3)), 0);
    EXPECT_EQ(walk(m), std::vector<uint64_t>{3});
}

class PairMapTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(map_init(&m, compare_pair_keys), 0); }
    void TearDown() override {
        vx_malloc_fail_next(0);
        // map_clear_pairs also releases every map_pair record, so teardown checks the pair pool as
        // well as the node pool.
        map_clear_pairs(&m);
        EXPECT_EQ(shared_pool_live_count(&map_pair_pool), 0u);
        EXPECT_EQ(shared_pool_live_count(&map_node_pool), 0u);
    }
    map m;
};

TEST_F(PairMapTest, DuplicateKeyFreesTheNewRecord) {
    map_pair first = {key(1), key(100)};
    ASSERT_EQ(map_insert_pair(&m, &first), 0);
    map_pair again = {key(1), key(200)};
    // The rejected duplicate must release its record. The pair pool then still holds one record,
    // and key 1 keeps value 100 instead of 200.
    EXPECT_EQ(map_insert_pair(&m, &again), 1274);
    EXPECT_EQ(m.count, 1u);
    EXPECT_EQ(shared_pool_live_count(&map_pair_pool), 1u);
    void *value = nullptr;
    ASSERT_EQ(map_find_pair_value(&m, key(1), &value), 0);
    EXPECT_EQ(value, key(100));
}

TEST_F(PairMapTest, FailedAllocationInsertsNothing) {
    map_pair p = {key(1), key(2)};
    ASSERT_EQ(map_insert_pair(&m, &p), 0);
    map_pair q = {key(3), key(4)};
    vx_malloc_fail_next(1);
    // The failed insert leaves no pair record and no node behind, and key 3 is not found
    // afterwards.
    EXPECT_EQ(map_insert_pair(&m, &q), 1025);
    EXPECT_EQ(shared_pool_live_count(&map_pair_pool), 1u);
    EXPECT_EQ(m.count, 1u);
    void *value = nullptr;
    EXPECT_EQ(map_find_pair_value(&m, key(3), &value), 1324);
}

TEST_F(PairMapTest, FindEraseAndClearPairs) {
    for (uint64_t k = 0; k < 20; k++) {
        map_pair p = {key(k), key(k + 1000)};
        ASSERT_EQ(map_insert_pair(&m, &p), 0);
    }
    void *value = key(1);
    // Pair lookups miss with 1324 and null the output; map_erase_pair gives the same code on a
    // miss.
    EXPECT_EQ(map_find_pair_value(&m, key(50), &value), 1324);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(map_erase_pair(&m, key(50)), 1324);
    EXPECT_EQ(map_erase_pair(&m, key(7)), 0);
    EXPECT_EQ(map_find_pair_value(&m, key(7), &value), 1324);
    ASSERT_EQ(map_find_pair_value(&m, key(8), &value), 0);
    EXPECT_EQ(value, key(1008));
    // Twenty records minus the erased key 7 leave 19.
    EXPECT_EQ(shared_pool_live_count(&map_pair_pool), 19u);
    map_clear_pairs(&m);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(shared_pool_live_count(&map_pair_pool), 0u);
}

TEST(MapPool, InitUninitInit) {
    map m;
    ASSERT_EQ(map_init(&m, compare_u64), 0);
    ASSERT_EQ(map_insert(&m, key(1)), 0);
    map_clear(&m);
    // Each pool can be destroyed twice, and map_init recreates both afterwards.
    EXPECT_EQ(map_pool_destroy(), 0);
    EXPECT_EQ(map_pair_pool_destroy(), 0);
    EXPECT_EQ(map_pool_destroy(), 0);
    EXPECT_EQ(map_pair_pool_destroy(), 0);
    EXPECT_EQ(map_node_pool.pool.load(), nullptr);
    EXPECT_EQ(map_pair_pool.pool.load(), nullptr);
    ASSERT_EQ(map_init(&m, compare_u64), 0);
    EXPECT_NE(map_node_pool.pool.load(), nullptr);
    EXPECT_NE(map_pair_pool.pool.load(), nullptr);
    ASSERT_EQ(map_insert(&m, key(1)), 0);
    map_clear(&m);
    map_pool_destroy();
    map_pair_pool_destroy();
}

}  // namespace
