/*
 * Keeps sets of 64-bit ranges as doubly linked lists of pooled nodes in ascending order.
 * range_list_add merges ranges that overlap or touch, so add and sub keep nodes disjoint with gaps
 * between them. Both take an optional start node as a search hint and return a node near the
 * change; apply_each feeds that node into the next call, so applying a whole sorted list walks
 * forward once. range_list_intersect first counts the nodes its splits need, allocates them all,
 * then rewrites the list in a second walk that cannot fail. Calls that take ranges refuse any
 * whose end would pass UINT64_MAX.
 */
#include "common/range_list.h"

#include <algorithm>

shared_pool range_node_pool = {{nullptr}, sizeof(range_node), 4096};

// True when offset + length would pass UINT64_MAX: offset UINT64_MAX - 1 wraps with length 2, but
// not with length 1.
static bool wraps(uint64_t offset, uint64_t length) {
    return length > UINT64_MAX - offset;
}

static uint64_t end_of(const range_node *n) {
    return n->offset + n->length;
}

int range_list_init(range_list *list) {
    list->count = 0;
    list->head = nullptr;
    list->tail = nullptr;
    return shared_pool_open(&range_node_pool);
}

int range_list_clear(range_list *list) {
    range_node *node = list->head;
    while (node != nullptr) {
        range_node *next = node->next;
        shared_pool_free(&range_node_pool, node);
        node = next;
    }
    list->count = 0;
    list->head = nullptr;
    list->tail = nullptr;
    return VX_OK;
}

int range_list_erase(range_node *node, range_list *list) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    shared_pool_free(&range_node_pool, node);
    // The guard keeps count from wrapping below zero.
    if (list->count > 0) {
        list->count--;
    }
    return VX_OK;
}

// Links an allocated node before `before` (NULL: at the tail).
static void link_before(range_list *list, range_node *node, range_node *before) {
    node->next = before;
    // With before NULL the node follows the current tail, which also covers the empty list.
    node->prev = before != nullptr ? before->prev : list->tail;
    if (node->prev != nullptr) {
        node->prev->next = node;
    } else {
        list->head = node;
    }
    if (before != nullptr) {
        before->prev = node;
    } else {
        list->tail = node;
    }
    list->count++;
}

static int new_node(uint64_t offset, uint64_t length, range_node **out) {
    int rc = shared_pool_alloc(&range_node_pool, (void **)out);
    if (rc != VX_OK) {
        return rc;
    }
    (*out)->offset = offset;
    (*out)->length = length;
    return VX_OK;
}

// Links r without merging or order checks; the caller chooses node so the list stays sorted and
// disjoint.
int range_list_insert_before(range_list *list, const range *r, range_node *node) {
    if (wraps(r->offset, r->length)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    range_node *fresh = nullptr;
    int rc = new_node(r->offset, r->length, &fresh);
    if (rc != VX_OK) {
        return rc;
    }
    link_before(list, fresh, node);
    return VX_OK;
}

// The first node whose end is at least `at`, searched from start (or the
// head). Ends rise with offsets, so walking back then forward finds it.
static range_node *first_ending_at_or_after(const range_list *list, range_node *start,
                                            uint64_t at) {
    range_node *n = start != nullptr ? start : list->head;
    if (n == nullptr) {
        return nullptr;
    }
    // Walking back lets a start hint that lies past the answer still find it.
    while (n->prev != nullptr && end_of(n->prev) >= at) {
        n = n->prev;
    }
    while (n != nullptr && end_of(n) < at) {
        n = n->next;
    }
    return n;
}

int range_list_add(const range *r, range_list *list, range_node *start, range_node **out) {
    *out = nullptr;
    if (wraps(r->offset, r->length)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (r->length == 0) {
        return VX_OK;
    }
    // Example: with list [10,20) [30,40), adding [18,32) finds n = [10,20), lo 10, hi 32. [30,40)
    // starts at 30 <= 32, so hi becomes 40 and it is erased, leaving [10,40).
    uint64_t end = r->offset + r->length;
    // Searching at offset rather than offset + 1 finds a node ending exactly at r->offset, so
    // touching ranges merge: [10,20) plus [20,25) gives [10,25).
    range_node *n = first_ending_at_or_after(list, start, r->offset);
    // When no node reaches r, or the first one starts after its end, r goes in alone before n, or
    // at the tail when n is NULL.
    if (n == nullptr || n->offset > end) {
        range_node *fresh = nullptr;
        int rc = new_node(r->offset, r->length, &fresh);
        if (rc != VX_OK) {
            return rc;
        }
        link_before(list, fresh, n);
        *out = fresh;
        return VX_OK;
    }
    uint64_t lo = std::min(n->offset, r->offset);
    uint64_t hi = std::max(end, end_of(n));
    // Every later node starting at or before hi overlaps or touches the grown range and is folded
    // into n.
    while (n->next != nullptr && n->next->offset <= hi) {
        hi = std::max(hi, end_of(n->next));
        range_list_erase(n->next, list);
    }
    *out = n;
    // Ranges already held are common: leave the node untouched then.
    if (lo != n->offset || hi - lo != n->length) {
        n->offset = lo;
        n->length = hi - lo;
    }
    return VX_OK;
}

int range_list_sub(const range *r, range_list *list, range_node *start, range_node **out) {
    *out = nullptr;
    if (wraps(r->offset, r->length)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // An empty range changes nothing and hands the hint back for the next call.
    if (r->length == 0) {
        *out = start;
        return VX_OK;
    }
    uint64_t end = r->offset + r->length;
    // offset + 1 cannot wrap: length >= 1 and offset + length fits.
    range_node *n = first_ending_at_or_after(list, start, r->offset + 1);
    // before tracks the last node left wholly before the removed area; it is the result when one
    // exists.
    range_node *before = n != nullptr ? n->prev : list->tail;
    // Example: [10,40) minus [20,25) keeps [10,20) in n and links [25,40) after it.
    if (n != nullptr && n->offset < r->offset && end_of(n) > end) {
        // The range lies inside n: split it in two.
        range_node *rest = nullptr;
        int rc = new_node(end, end_of(n) - end, &rest);
        if (rc != VX_OK) {
            return rc;
        }
        n->length = r->offset - n->offset;
        link_before(list, rest, n->next);
        *out = n;
        return VX_OK;
    }
    // Each overlapping node keeps its left part and is passed, keeps its right part and ends the
    // walk, or lies wholly inside r and is erased.
    while (n != nullptr && n->offset < end) {
        if (n->offset < r->offset) {
            n->length = r->offset - n->offset;
            before = n;
            n = n->next;
        } else if (end_of(n) > end) {
            n->length = end_of(n) - end;
            n->offset = end;
            break;
        } else {
            range_node *next = n->next;
            range_list_erase(n, list);
            n = next;
        }
    }
    *out = before != nullptr ? before : n;
    return VX_OK;
}

typedef int (*range_op)(const range *r, range_list *list, range_node *start, range_node **out);

// Applies op to dst with every range of src in order, each search starting at
// the previous result, so the whole pass is linear.
static int apply_each(range_op op, const range_list *src, range_list *dst) {
    range_node *hint = nullptr;
    for (const range_node *n = src->head; n != nullptr; n = n->next) {
        range r = {n->offset, n->length};
        range_node *out = nullptr;
        int rc = op(&r, dst, hint, &out);
        if (rc != VX_OK) {
            return rc;
        }
        hint = out;
    }
    return VX_OK;
}

int range_list_add_list(const range_list *from, range_list *to) {
    // Adding a list to itself changes nothing, so nothing is done.
    if (from == to) {
        return VX_OK;
    }
    return apply_each(range_list_add, from, to);
}

int range_list_sub_list(const range_list *what, range_list *from) {
    // Subtracting a list from itself leaves nothing.
    if (what == from) {
        return range_list_clear(from);
    }
    return apply_each(range_list_sub, what, from);
}

int range_list_total(const range_list *list, uint64_t *out) {
    uint64_t sum = 0;
    for (const range_node *n = list->head; n != nullptr; n = n->next) {
        sum += n->length;
    }
    *out = sum;
    return VX_OK;
}

int range_list_contains(const range *r, const range_list *list) {
    if (wraps(r->offset, r->length)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (r->length == 0) {
        return 0;
    }
    uint64_t end = r->offset + r->length;
    // r counts as contained only when a single node covers all of it. The walk stops at the first
    // node starting after r->offset, since no such node can contain r.
    for (const range_node *n = list->head; n != nullptr && n->offset <= r->offset; n = n->next) {
        if (end <= end_of(n)) {
            return 1;
        }
    }
    return 0;
}

static bool any_wraps(const range_list *list) {
    for (const range_node *n = list->head; n != nullptr; n = n->next) {
        if (wraps(n->offset, n->length)) {
            return true;
        }
    }
    return false;
}

// Walks list against other as the intersection does. Each node of list keeps
// its first piece; further pieces take nodes from *spare. Without spare it
// only counts the nodes it would take.
static uint32_t intersect_walk(range_list *list, const range_list *other, range_node **spare) {
    uint32_t extra = 0;
    const range_node *b = other->head;
    range_node *a = list->head;
    while (a != nullptr) {
        range_node *next_a = a->next;
        uint64_t a_lo = a->offset;
        uint64_t a_end = end_of(a);
        bool filled = false;
        while (b != nullptr && b->offset < a_end) {
            if (end_of(b) <= a_lo) {
                b = b->next;
                continue;
            }
            // Example: list [0,100) with other [10,20) [30,40) leaves a as [10,20) and turns one
            // spare node into [30,40) after it, so the count pass returns 1.
            uint64_t lo = std::max(a_lo, b->offset);
            uint64_t hi = std::min(a_end, end_of(b));
            range_node *piece = a;
            if (filled) {
                extra++;
                if (spare != nullptr) {
                    piece = *spare;
                    *spare = piece->next;
                    // Pieces are linked before next_a, so the outer loop never visits them as
                    // nodes of list.
                    link_before(list, piece, next_a);
                }
            }
            if (spare != nullptr) {
                piece->offset = lo;
                piece->length = hi - lo;
            }
            filled = true;
            if (end_of(b) > a_end) {
                break;  // b reaches into the next node of list
            }
            b = b->next;
        }
        // A node that meets nothing in other is dropped. The count pass skips this, so it leaves
        // the list exactly as the second pass will find it.
        if (!filled && spare != nullptr) {
            range_list_erase(a, list);
        }
        a = next_a;
    }
    return extra;
}

int range_list_intersect(range_list *list, const range_list *other) {
    if (list == other) {
        return VX_OK;
    }
    // Lists holding a wrapping node are refused before anything changes.
    if (any_wraps(list) || any_wraps(other)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Take every node the splits need first, so that running out of memory
    // leaves the list as it was.
    uint32_t needed = intersect_walk(list, other, nullptr);
    range_node *spare = nullptr;
    for (uint32_t i = 0; i < needed; i++) {
        range_node *node = nullptr;
        int rc = shared_pool_alloc(&range_node_pool, (void **)&node);
        if (rc != VX_OK) {
            while (spare != nullptr) {
                range_node *next = spare->next;
                shared_pool_free(&range_node_pool, spare);
                spare = next;
            }
            return rc;
        }
        node->next = spare;
        spare = node;
    }
    // The second walk takes exactly the counted nodes from the same unchanged list, so it
    // allocates nothing and cannot fail.
    intersect_walk(list, other, &spare);
    return VX_OK;
}

int range_list_pool_destroy() {
    return shared_pool_destroy(&range_node_pool);
}
