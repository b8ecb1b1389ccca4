/*
 * Tests a circular doubly linked list whose head is a sentinel node stored inside the list, with
 * nodes taken from the shared list_node_pool. The fixture initializes one list per test. On
 * teardown it cancels any pending injected malloc failure, clears the list and requires the pool
 * to have no live nodes, so a leaked node fails the test. The last test destroys and recreates the
 * pool, including eight threads racing on first use.
 */
#include "common/list.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Reads forward checking each next->prev link, then reads backward from head.prev; both orders and
// count must agree, so a broken link in either direction shows up.
std::vector<int> contents(const list &l) {
    std::vector<int> out;
    for (const list_node *n = l.head.next; n != &l.head; n = n->next) {
        EXPECT_EQ(n->next->prev, n);
        out.push_back((int)(intptr_t)n->data);
    }
    std::vector<int> backwards;
    for (const list_node *n = l.head.prev; n != &l.head; n = n->prev) {
        backwards.insert(backwards.begin(), (int)(intptr_t)n->data);
    }
    EXPECT_EQ(out, backwards);
    EXPECT_EQ(out.size(), l.count);
    return out;
}

// Stores a small int in the data pointer, so payloads need no allocation.
void *item(int v) {
    return (void *)(intptr_t)v;
}

class ListTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(list_init(&l), 0); }
    void TearDown() override {
        vx_malloc_fail_next(0);
        list_clear(&l);
        EXPECT_EQ(shared_pool_live_count(&list_node_pool), 0u);
    }
    list l;
};

TEST_F(ListTest, InsertBeforeNodesAndHeadPopsInOrder) {
    // list_insert puts the item before the given node. Before the head means at the end, so 2 then
    // 4 give [2,4]; before head.next gives [1,2,4]; before head.prev (4) gives [1,2,3,4].
    ASSERT_EQ(list_insert(&l.head, &l, item(2)), 0);
    ASSERT_EQ(list_insert(&l.head, &l, item(4)), 0);
    ASSERT_EQ(list_insert(l.head.next, &l, item(1)), 0);
    ASSERT_EQ(list_insert(l.head.prev, &l, item(3)), 0);
    EXPECT_EQ(contents(l), (std::vector<int>{1, 2, 3, 4}));

    void *out = nullptr;
    ASSERT_EQ(list_pop_front(&l, &out), 0);
    EXPECT_EQ(out, item(1));
    ASSERT_EQ(list_erase(l.head.prev, &l), 0);
    EXPECT_EQ(contents(l), (std::vector<int>{2, 3}));

    ASSERT_EQ(list_clear(&l), 0);
    EXPECT_EQ(contents(l), std::vector<int>{});
    out = item(9);
    // Popping an empty list still succeeds and writes null over the 9.
    ASSERT_EQ(list_pop_front(&l, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ListTest, ErasingTheHeadChangesNothing) {
    ASSERT_EQ(list_insert(&l.head, &l, item(7)), 0);
    // The sentinel cannot be erased; count and contents stay as they were.
    EXPECT_EQ(list_erase(&l.head, &l), 1374);
    EXPECT_EQ(contents(l), std::vector<int>{7});
}

TEST_F(ListTest, FailedInsertLeavesListAsItWas) {
    ASSERT_EQ(list_insert(&l.head, &l, item(1)), 0);
    // The next allocation fails, so the node for 0 is never made and 1025 comes back.
    vx_malloc_fail_next(1);
    EXPECT_EQ(list_insert(l.head.next, &l, item(0)), 1025);
    EXPECT_EQ(contents(l), std::vector<int>{1});
}

TEST(ListPool, InitUninitInitAndConcurrentFirstUse) {
    list a;
    ASSERT_EQ(list_init(&a), 0);
    ASSERT_EQ(list_insert(&a.head, &a, item(1)), 0);
    list_clear(&a);
    // Destroying twice is accepted, and after the first the pool pointer is null, so the next
    // list_init has to create the pool again.
    EXPECT_EQ(list_pool_destroy(), 0);
    EXPECT_EQ(list_node_pool.pool.load(), nullptr);
    EXPECT_EQ(list_pool_destroy(), 0);

    // Eight threads race to create the pool; a second pool would leak.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([] {
            list mine;
            ASSERT_EQ(list_init(&mine), 0);
            for (int i = 0; i < 100; i++) {
                ASSERT_EQ(list_insert(&mine.head, &mine, item(i)), 0);
            }
            EXPECT_EQ(mine.count, 100u);
            list_clear(&mine);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_NE(list_node_pool.pool.load(), nullptr);
    EXPECT_EQ(shared_pool_live_count(&list_node_pool), 0u);
    list_pool_destroy();
}

}  // namespace
