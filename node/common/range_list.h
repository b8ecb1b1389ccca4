// Sorted list of disjoint 64-bit byte ranges.
//
// Nodes are sorted by offset, disjoint and never touching: a range that ends
// exactly where a node begins merges with it. Ranges come from peers, so a
// range whose offset + length does not fit in 64 bits is refused with 1624
// and leaves the list as it was.
#pragma once

#include <cstdint>

#include "common/shared_pool.h"

typedef struct range {
    uint64_t offset;
    uint64_t length;
} range;

typedef struct range_node {
    uint64_t offset;
    uint64_t length;
    struct range_node *next;
    struct range_node *prev;
} range_node;

typedef struct range_list {
    uint32_t count;
    range_node *head;
    range_node *tail;
} range_list;

extern shared_pool range_node_pool;

int range_list_init(range_list *list);
int range_list_clear(range_list *list);
// Unlinks and frees node.
int range_list_erase(range_node *node, range_list *list);
// Links a node for r before node (NULL: at the tail), without merging.
int range_list_insert_before(range_list *list, const range *r, range_node *node);

// Adds r, merging every node it overlaps or touches; *out = the node that
// holds it (NULL for a zero length, which changes nothing). The search starts
// at start (NULL: the head); start only shortens it.
int range_list_add(const range *r, range_list *list, range_node *start, range_node **out);
// Adds every range of from, each search starting at the previous result.
int range_list_add_list(const range_list *from, range_list *to);
// Removes r: nodes inside it go, nodes over one end are trimmed, a node around
// it is split. *out = a node next to the gap, a good start for the next call.
int range_list_sub(const range *r, range_list *list, range_node *start, range_node **out);
// Removes every range of what from `from`.
int range_list_sub_list(const range_list *what, range_list *from);
int range_list_total(const range_list *list, uint64_t *out);
// 1 when r lies wholly inside one node; 0 otherwise (also for a zero length);
// 1624 when r wraps.
int range_list_contains(const range *r, const range_list *list);
// Reduces list to its intersection with other.
int range_list_intersect(range_list *list, const range_list *other);

// Destroys the shared node pool (module uninit).
int range_list_pool_destroy();
