/*
 * Tests a sorted, doubly linked list of byte ranges held as offset plus length. Nodes never
 * overlap or touch, so adding merges neighbours and subtracting trims, splits or deletes. Each
 * result is read back through dump(), which rechecks links, tail, count, positive lengths and the
 * gap rule. It is compared with expected {offset, end} pairs, a case table or a bitset of bytes.
 * Ranges whose end would pass UINT64_MAX are refused with 1624, and allocation failures must leave
 * a list unchanged. Nodes come from range_node_pool, which TearDown requires to be empty after
 * clearing both lists.
 */
#include "common/range_list.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // {offset, end}

// The list as {offset, end} pairs, checking links, order and the no-touch rule.
Ranges dump(const range_list &l) {
    Ranges out;
    const range_node *prev = nullptr;
    for (const range_node *n = l.head; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        EXPECT_GT(n->length, 0u);
        if (prev != nullptr) {
            // Strict less-than demands a gap of at least one byte, so [0,10) and [10,20) must be a
            // single node.
            EXPECT_LT(prev->offset + prev->length, n->offset) << "nodes touch or overlap";
        }
        out.push_back({n->offset, n->offset + n->length});
        prev = n;
    }
    EXPECT_EQ(l.tail, prev);
    EXPECT_EQ(out.size(), l.count);
    return out;
}

// Adds each {from, to} pair as offset from and length to - from. Because it goes through
// range_list_add, pairs that touch would merge.
void fill(range_list *l, const Ranges &ranges) {
    for (auto [from, to] : ranges) {
        range r = {from, to - from};
        range_node *out = nullptr;
        // No start node is given, so nothing narrows the search.
        ASSERT_EQ(range_list_add(&r, l, nullptr, &out), 0);
    }
}

class RangeListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(range_list_init(&a), 0);
        ASSERT_EQ(range_list_init(&b), 0);
    }
    void TearDown() override {
        vx_malloc_fail_next(0);
        range_list_clear(&a);
        range_list_clear(&b);
        EXPECT_EQ(shared_pool_live_count(&range_node_pool), 0u);
    }
    range_list a;
    range_list b;
};

// Each case rebuilds list a, applies one add or sub and compares the dump. In "bridges three",
// adding 1+8 covers [1,9), which touches [0,2), [4,6) and [8,10), so all three merge into [0,10)
// while [20,30) stays. "top of u64" shows an end of exactly UINT64_MAX is accepted.
TEST_F(RangeListTest, AddAndSubTable) {
    struct Case {
        const char *name;
        Ranges start;
        bool add;
        uint64_t offset, length;
        Ranges expect;
    } cases[] = {
        {"touching merges", {{0, 10}}, true, 10, 10, {{0, 20}}},
        {"touching before merges", {{10, 20}}, true, 0, 10, {{0, 20}}},
        {"overlap merges", {{0, 10}}, true, 5, 10, {{0, 15}}},
        {"bridges three", {{0, 2}, {4, 6}, {8, 10}, {20, 30}}, true, 1, 8, {{0, 10}, {20, 30}}},
        {"gap stays apart", {{0, 10}}, true, 11, 4, {{0, 10}, {11, 15}}},
        {"inserted first", {{10, 20}}, true, 0, 5, {{0, 5}, {10, 20}}},
        {"inside changes nothing", {{0, 10}}, true, 2, 3, {{0, 10}}},
        {"zero length add", {{0, 10}}, true, 20, 0, {{0, 10}}},
        {"split", {{0, 20}}, false, 5, 2, {{0, 5}, {7, 20}}},
        {"trim both ends", {{0, 10}, {20, 30}}, false, 5, 20, {{0, 5}, {25, 30}}},
        {"delete inside", {{0, 2}, {4, 6}, {8, 10}}, false, 3, 4, {{0, 2}, {8, 10}}},
        {"exact node", {{0, 2}, {4, 6}}, false, 4, 2, {{0, 2}}},
        {"touching sub does nothing", {{0, 10}}, false, 10, 5, {{0, 10}}},
        {"zero length sub", {{0, 10}}, false, 5, 0, {{0, 10}}},
        {"top of u64", {{0, 1}}, true, UINT64_MAX - 4, 4, {{0, 1}, {UINT64_MAX - 4, UINT64_MAX}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        range_list_clear(&a);
        fill(&a, c.start);
        range r = {c.offset, c.length};
        range_node *out = nullptr;
        ASSERT_EQ(
            c.add ? range_list_add(&r, &a, nullptr, &out) : range_list_sub(&r, &a, nullptr, &out),
            0);
        EXPECT_EQ(dump(a), c.expect);
        // For a nonempty add, out is the node now covering the added range, new or merged: adding
        // 5+10 to [0,10) gives out = [0,15).
        if (c.add && c.length > 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_LE(out->offset, c.offset);
            EXPECT_GE(out->offset + out->length, c.offset + c.length);
        }
    }
}

TEST_F(RangeListTest, ContainsOnlyWithinOneNode) {
    // The one-byte gap at 10 keeps these as two nodes, so a range crossing it is not contained.
    fill(&a, {{0, 10}, {11, 20}});
    struct Case {
        uint64_t offset, length;
        int expect;
    } cases[] = {
        {0, 10, 1}, {2, 3, 1},  {11, 9, 1}, {5, 10, 0},  // across two nodes
        {9, 2, 0},  {10, 1, 0}, {15, 6, 0}, {3, 0, 0},   // zero length
        {30, 1, 0},
    };
    for (const Case &c : cases) {
        range r = {c.offset, c.length};
        // Only a nonempty range inside one node gives 1. {5,10} spans both nodes and {3,0} is
        // empty, so both give 0.
        EXPECT_EQ(range_list_contains(&r, &a), c.expect) << c.offset << "+" << c.length;
    }
    range r = {0, 1};
    // An empty list contains nothing.
    EXPECT_EQ(range_list_contains(&r, &b), 0);
}

TEST_F(RangeListTest, IntersectTrimsSplitsAndDeletes) {
    fill(&a, {{0, 100}, {200, 210}, {300, 310}});
    fill(&b, {{10, 20}, {30, 40}, {95, 205}, {400, 500}});
    // Only bytes also in b stay in a. [0,100) is cut into [10,20), [30,40) and [95,100); [200,210)
    // trims to [200,205); [300,310) meets nothing and goes. b keeps its four nodes.
    ASSERT_EQ(range_list_intersect(&a, &b), 0);
    EXPECT_EQ(dump(a), (Ranges{{10, 20}, {30, 40}, {95, 100}, {200, 205}}));
    EXPECT_EQ(dump(b).size(), 4u);
    // Intersecting a list with itself leaves it unchanged.
    ASSERT_EQ(range_list_intersect(&a, &a), 0);
    EXPECT_EQ(dump(a).size(), 4u);
    range_list_clear(&b);
    // Intersecting with an empty list empties a.
    ASSERT_EQ(range_list_intersect(&a, &b), 0);
    EXPECT_EQ(dump(a), Ranges{});
}

TEST_F(RangeListTest, WrappingRangesAreRefusedAndChangeNothing) {
    fill(&a, {{0, 10}, {UINT64_MAX - 10, UINT64_MAX - 5}});
    const Ranges before = dump(a);
    struct Case {
        uint64_t offset, length;
    } cases[] = {{UINT64_MAX, 1}, {UINT64_MAX - 5, 6}, {1, UINT64_MAX}, {5, UINT64_MAX - 1}};
    for (const Case &c : cases) {
        range r = {c.offset, c.length};
        range_node *out = nullptr;
        EXPECT_EQ(range_list_add(&r, &a, nullptr, &out), 1624);
        EXPECT_EQ(range_list_sub(&r, &a, nullptr, &out), 1624);
        EXPECT_EQ(range_list_contains(&r, &a), 1624);
        // range_list_insert_before applies the same end check, here on the empty list b.
        EXPECT_EQ(range_list_insert_before(&b, &r, nullptr), 1624);
        EXPECT_EQ(dump(a), before);
    }
    // A wrapping node can only come from a bad caller: intersect refuses too.
    range_node bad = {UINT64_MAX, 2, nullptr, nullptr};
    // The stack node is linked straight into b. b is reset to empty afterwards so TearDown's clear
    // never touches it.
    b.head = b.tail = &bad;
    b.count = 1;
    EXPECT_EQ(range_list_intersect(&a, &b), 1624);
    EXPECT_EQ(dump(a), before);
    b = range_list{};
}

TEST_F(RangeListTest, FailedAllocationsLeaveTheListAsItWas) {
    fill(&a, {{0, 100}, {200, 300}});
    fill(&b, {{10, 20}, {30, 40}, {250, 260}});
    const Ranges before = dump(a);
    // Removing [50,60) from [0,100) needs a split, and so one new node, which fails.
    range r = {50, 10};
    range_node *out = nullptr;
    vx_malloc_fail_next(1);
    EXPECT_EQ(range_list_sub(&r, &a, nullptr, &out), 1025);
    EXPECT_EQ(dump(a), before);
    // [120,130) falls in the gap between nodes and needs a new node.
    r = {120, 10};
    vx_malloc_fail_next(1);
    EXPECT_EQ(range_list_add(&r, &a, nullptr, &out), 1025);
    EXPECT_EQ(dump(a), before);
    // The intersection needs one split node; the second of them fails.
    vx_malloc_fail_next(1);
    EXPECT_EQ(range_list_intersect(&a, &b), 1025);
    // The dump must match, so a cannot keep any trimming done before the failed allocation.
    EXPECT_EQ(dump(a), before);
}

// Random operations over a small universe, each checked against a set of
// bytes; start nodes are picked at random since they may only shorten a search.
TEST_F(RangeListTest, RandomOperationsMatchAByteSet) {
    // A 200-byte universe makes ranges collide often, so merges, splits and deletions all occur.
    constexpr uint64_t kUniverse = 200;
    std::bitset<kUniverse> ref_a, ref_b;
    std::mt19937_64 rng(12345);
    auto random_node = [&](range_list *l) -> range_node * {
        // On an empty list, and one time in four otherwise, no start node is passed.
        if (l->count == 0 || rng() % 4 == 0) {
            return nullptr;
        }
        range_node *n = l->head;
        // Steps from the head a random number of links below count, so the result is always a real
        // node.
        for (uint64_t i = rng() % l->count; i > 0; i--) {
            n = n->next;
        }
        return n;
    };
    auto as_bits = [&](const range_list &l) {
        std::bitset<kUniverse> bits;
        for (auto [from, to] : dump(l)) {
            for (uint64_t i = from; i < to; i++) {
                bits.set(i);
            }
        }
        return bits;
    };
    for (int step = 0; step < 3000; step++) {
        uint64_t off = rng() % kUniverse;
        // Lengths stay below 20 and are capped so off + len never passes the universe: off 195
        // allows lengths 0 to 5.
        uint64_t len = rng() % std::min<uint64_t>(20, kUniverse - off + 1);
        range r = {off, len};
        range_node *out = nullptr;
        bool on_b = rng() % 2 == 0;
        range_list *l = on_b ? &b : &a;
        std::bitset<kUniverse> &ref = on_b ? ref_b : ref_a;
        switch (rng() % 8) {
            case 0:
            case 1:
            case 2:
                ASSERT_EQ(range_list_add(&r, l, random_node(l), &out), 0);
                for (uint64_t i = off; i < off + len; i++) {
                    ref.set(i);
                }
                break;
            case 3:
            case 4: {
                ASSERT_EQ(range_list_sub(&r, l, random_node(l), &out), 0);
                for (uint64_t i = off; i < off + len; i++) {
                    ref.reset(i);
                }
                break;
            }
            case 5: {
                // An empty range counts as not contained, as range_list_contains gives 0 for zero
                // length.
                bool all = len > 0;
                for (uint64_t i = off; i < off + len; i++) {
                    all = all && ref.test(i);
                }
                // Nodes never touch, so a run of set bytes is one node.
                EXPECT_EQ(range_list_contains(&r, l), all ? 1 : 0);
                break;
            }
            case 6:
                if (rng() % 3 == 0) {
                    // intersect, add_list and sub_list rewrite a from b and leave b alone, so only
                    // ref_a changes.
                    ASSERT_EQ(range_list_intersect(&a, &b), 0);
                    ref_a &= ref_b;
                } else if (rng() % 2 == 0) {
                    ASSERT_EQ(range_list_add_list(&b, &a), 0);
                    ref_a |= ref_b;
                } else {
                    ASSERT_EQ(range_list_sub_list(&b, &a), 0);
                    ref_a &= ~ref_b;
                }
                break;
            default: {
                uint64_t total = 0;
                // Since nodes never overlap, the summed lengths must equal the number of set
                // bytes.
                ASSERT_EQ(range_list_total(l, &total), 0);
                EXPECT_EQ(total, ref.count());
            }
        }
        // Both lists are checked every step, so an operation that changed the wrong list is
        // caught.
        ASSERT_EQ(as_bits(a), ref_a) << "step " << step;
        ASSERT_EQ(as_bits(b), ref_b) << "step " << step;
    }
}

TEST(RangeListPool, InitUninitInit) {
    range_list l;
    ASSERT_EQ(range_list_init(&l), 0);
    range r = {1, 2};
    ASSERT_EQ(range_list_insert_before(&l, &r, nullptr), 0);
    range_list_clear(&l);
    // Destroying twice is accepted. The pool pointer stays null until range_list_init creates the
    // pool again.
    EXPECT_EQ(range_list_pool_destroy(), 0);
    EXPECT_EQ(range_list_pool_destroy(), 0);
    EXPECT_EQ(range_node_pool.pool.load(), nullptr);
    ASSERT_EQ(range_list_init(&l), 0);
    EXPECT_NE(range_node_pool.pool.load(), nullptr);
    range_list_clear(&l);
    range_list_pool_destroy();
}

}  // namespace
