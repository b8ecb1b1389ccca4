// Ordered map: a red-black tree over a caller-supplied comparison.
//
// The header node lives in the map record (so a map must not be copied or
// moved while it holds nodes): its parent is the root, its left the leftmost
// node, its right the rightmost, and it stands for every missing child. An
// empty map's header links to itself. Iteration runs from header.left through
// map_next_node until the header comes back. The map never owns its items.
#pragma once

#include <cstdint>

#include "common/shared_pool.h"

enum { MAP_BLACK = 0, MAP_RED = 1 };

typedef struct map_node {
    void *item;
    struct map_node *left;
    struct map_node *right;
    struct map_node *parent;
    uint32_t color;
} map_node;

// <0, 0, >0 as key_item sorts before, with or after node_item.
typedef int (*map_compare_fn)(const void *key_item, const void *node_item);

typedef struct map {
    uint32_t count;
    map_compare_fn compare;
    map_node header;
} map;

// Key and value of a pair map. A pair map's compare function receives
// map_pair pointers on both sides and looks at the keys.
typedef struct map_pair {
    void *key;
    void *value;
} map_pair;

extern shared_pool map_node_pool;
extern shared_pool map_pair_pool;

int map_init(map *m, map_compare_fn compare);
// 1274 when an equal item is present (nothing changes); 1025 without memory.
int map_insert(map *m, void *item);
// *out = the node whose item compares equal to key, or the header.
int map_find_node(map *m, const void *key, map_node **out);
// *out = the equal item; NULL and 1325 when none.
int map_find(map *m, void **out, const void *key);
// Erases the equal node (not its item); 1324 when none.
int map_erase(map *m, const void *key);
// Erases node (not its item); 1374 for the header.
int map_erase_node(map *m, map_node *node);
// *out = the in-order successor of node: the header after the last node, the
// first node after the header.
int map_next_node(map_node *node, map *m, map_node **out);
// Frees every node (not the items).
int map_clear(map *m);
// Frees every node and its map_pair record (not the key or value).
int map_clear_pairs(map *m);

// Copies *pair into a new record and inserts it; on failure (1274, 1025) the
// record is freed again.
int map_insert_pair(map *m, const map_pair *pair);
// Erases the pair of key and frees its record; 1324 when none.
int map_erase_pair(map *m, void *key);
// *out = the value of key (NULL first); 1324 when none.
int map_find_pair_value(map *m, void *key, void **out);

// Destroy the shared pools (module uninit).
int map_pool_destroy();
int map_pair_pool_destroy();
