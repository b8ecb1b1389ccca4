/*
 * Tests a queue kept as a ring of linked nodes, one item per node, read at read_pos. The
 * queue_push path adds nodes when the ring is full. Size is tracked three ways: queue_items,
 * queue_nodes and queue_capacity, which the check_shrink and check_grow calls change only after
 * repeated checks and never below five. Teardown uninitializes twice to show uninit can be
 * repeated, then requires queue_node_pool to be empty. The helpers push and pop consecutive
 * integers so each pop can check FIFO order.
 */
#include "common/queue.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

void *item(uintptr_t v) {
    return (void *)v;
}

// Walks the ring: it must close after exactly `nodes` nodes.
void expect_ring_closes(const queue &q) {
    const queue_node *n = q.read_pos;
    uint32_t steps = 0;
    do {
        n = n->next;
        steps++;
    } while (n != q.read_pos && steps <= 0x10000u);
    EXPECT_EQ(steps, queue_nodes(&q));
}

class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(queue_init(&q), 0); }
    void TearDown() override {
        vx_malloc_fail_next(0);
        EXPECT_EQ(queue_uninit(&q), 0);
        EXPECT_EQ(queue_uninit(&q), 0);
        EXPECT_EQ(shared_pool_live_count(&queue_node_pool), 0u);
    }
    void push_range(uintptr_t from, uintptr_t to) {
        for (uintptr_t i = from; i < to; i++) {
            ASSERT_EQ(queue_push(&q, item(i)), 0);
        }
    }
    void pop_expect(uintptr_t from, uintptr_t to) {
        for (uintptr_t i = from; i < to; i++) {
            void *out = nullptr;
            ASSERT_EQ(queue_pop(&q, &out), 0);
            ASSERT_EQ(out, item(i));
        }
    }
    queue q;
};

TEST_F(QueueTest, StartsWithTwoNodesAndCapacity16) {
    // A new queue has two nodes but reports a capacity of 16.
    EXPECT_EQ(queue_nodes(&q), 2);
    EXPECT_EQ(queue_capacity(&q), 16);
    void *out = item(1);
    ASSERT_EQ(queue_pop(&q, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(QueueTest, FifoAcrossGrowthAndInterleaving) {
    push_range(1, 40);
    // Two nodes hold two items, so each further push adds one node: 39 items, 39 nodes.
    EXPECT_EQ(queue_nodes(&q), 39);
    pop_expect(1, 11);
    push_range(40, 100);
    pop_expect(11, 60);
    push_range(100, 130);
    pop_expect(60, 130);
    expect_ring_closes(q);
    void *out = item(1);
    ASSERT_EQ(queue_pop(&q, &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(QueueTest, TryPushFillsTheRingWithoutGrowing) {
    EXPECT_EQ(queue_try_push(&q, item(1)), 0);
    EXPECT_EQ(queue_try_push(&q, item(2)), 0);
    // queue_try_push never adds a node, so a third item in the two-node ring is refused with 1124,
    // the same code a queue full at QUEUE_MAX_ITEMS gives.
    EXPECT_EQ(queue_try_push(&q, item(3)), 1124);
    EXPECT_EQ(queue_nodes(&q), 2);
    pop_expect(1, 3);
    expect_ring_closes(q);
}

TEST_F(QueueTest, ShrinkChecksAfterEmptyingNeverGoBelowFive) {
    push_range(0, 100);
    pop_expect(0, 100);
    // Pops free nodes down to the capacity.
    EXPECT_EQ(queue_nodes(&q), 16);
    struct Step {
        uint16_t capacity;
    } steps[] = {{8}, {5}, {5}};
    uint16_t previous = 16;
    for (const Step &s : steps) {
        // Eleven checks on the empty queue change nothing, and the twelfth shrinks. Capacity goes
        // 16 to 8, then 8 halves to 4 and is raised to 5, and after that it stays at 5.
        for (int i = 0; i < 11; i++) {
            ASSERT_EQ(queue_check_shrink(&q), 0);
        }
        EXPECT_EQ(queue_capacity(&q), previous);
        ASSERT_EQ(queue_check_shrink(&q), 0);
        previous = s.capacity;
        EXPECT_EQ(queue_capacity(&q), s.capacity);
        // Shrinking also frees nodes so the ring size matches the new capacity.
        EXPECT_EQ(queue_nodes(&q), s.capacity);
        expect_ring_closes(q);
    }
    push_range(0, 20);
    pop_expect(0, 20);
}

TEST_F(QueueTest, ShrinkCountResetsWhenTheQueueFillsAgain) {
    push_range(0, 100);
    pop_expect(0, 100);
    for (int i = 0; i < 11; i++) {
        queue_check_shrink(&q);
    }
    push_range(0, 10);  // 10 of 16: at least half full
    // A check while at least half full resets the count, so the next eleven empty checks start
    // over and only the twelfth shrinks.
    queue_check_shrink(&q);
    pop_expect(0, 10);
    for (int i = 0; i < 11; i++) {
        queue_check_shrink(&q);
    }
    EXPECT_EQ(queue_capacity(&q), 16);
    queue_check_shrink(&q);
    EXPECT_EQ(queue_capacity(&q), 8);
}

TEST_F(QueueTest, GrowChecksReserveWhenNearlyFull) {
    // Reserving 10 grows the ring to 10 nodes at once.
    ASSERT_EQ(queue_reserve(&q, 10), 0);
    EXPECT_EQ(queue_nodes(&q), 10);
    for (uintptr_t i = 0; i < 9; i++) {
        ASSERT_EQ(queue_try_push(&q, item(i)), 0);
    }
    // With 9 of 10 nodes in use, eleven grow checks change nothing. The twelfth adds half again:
    // 10 to 15 nodes and capacity.
    for (int i = 0; i < 11; i++) {
        ASSERT_EQ(queue_check_grow(&q), 0);
    }
    EXPECT_EQ(queue_nodes(&q), 10);
    ASSERT_EQ(queue_check_grow(&q), 0);
    EXPECT_EQ(queue_nodes(&q), 15);
    EXPECT_EQ(queue_capacity(&q), 15);
    pop_expect(0, 9);
    expect_ring_closes(q);
}

TEST_F(QueueTest, ReserveRaisesSmallRequestsToFive) {
    // A request for 1 is raised to the minimum of five, in both capacity and nodes.
    ASSERT_EQ(queue_reserve(&q, 1), 0);
    EXPECT_EQ(queue_capacity(&q), 5);
    EXPECT_EQ(queue_nodes(&q), 5);
}

// The last pop while the ring is bigger than its capacity must keep the node
// the producer links from; the push after it would otherwise write into
// freed memory.
TEST_F(QueueTest, LastPopAboveCapacityKeepsTheWriteNode) {
    push_range(0, 10);
    pop_expect(0, 9);
    // One item in ten nodes: twelve grow checks lower capacity to five without freeing nodes, so
    // the ring is left larger than its capacity.
    for (int i = 0; i < 12; i++) {
        ASSERT_EQ(queue_check_grow(&q), 0);
    }
    ASSERT_EQ(queue_capacity(&q), 5);
    ASSERT_LT(queue_capacity(&q), queue_nodes(&q));
    pop_expect(9, 10);
    push_range(10, 13);
    pop_expect(10, 13);
    expect_ring_closes(q);
}

TEST_F(QueueTest, FailedGrowthLeavesQueueAsItWas) {
    push_range(0, 2);
    vx_malloc_fail_next(1);
    // Both nodes are in use, so queue_push must add a node. The injected failure makes it return
    // 1025 with items and nodes unchanged.
    EXPECT_EQ(queue_push(&q, item(2)), 1025);
    EXPECT_EQ(queue_items(&q), 2);
    EXPECT_EQ(queue_nodes(&q), 2);
    pop_expect(0, 2);
}

TEST_F(QueueTest, FullAt65535Items) {
    // Once QUEUE_MAX_ITEMS items are queued, both push forms return 1124 until something is
    // popped.
    push_range(0, QUEUE_MAX_ITEMS);
    EXPECT_EQ(queue_items(&q), QUEUE_MAX_ITEMS);
    EXPECT_EQ(queue_push(&q, item(1)), 1124);
    EXPECT_EQ(queue_try_push(&q, item(1)), 1124);
    pop_expect(0, QUEUE_MAX_ITEMS);
    EXPECT_EQ(queue_items(&q), 0);
}

TEST(QueuePool, InitUninitInit) {
    queue q;
    ASSERT_EQ(queue_init(&q), 0);
    queue_uninit(&q);
    // Destroying twice is accepted; queue_init creates the pool again.
    EXPECT_EQ(queue_pool_destroy(), 0);
    EXPECT_EQ(queue_pool_destroy(), 0);
    EXPECT_EQ(queue_node_pool.pool.load(), nullptr);
    ASSERT_EQ(queue_init(&q), 0);
    EXPECT_NE(queue_node_pool.pool.load(), nullptr);
    EXPECT_EQ(queue_push(&q, item(5)), 0);
    queue_uninit(&q);
    EXPECT_EQ(shared_pool_live_count(&queue_node_pool), 0u);
    queue_pool_destroy();
}

}  // namespace
