// The buddy tree of one data file: which 256 KiB units are taken.
//
// tree[0] is n, the number of units (a power of two); tree[1 .. 2n - 1] are
// the nodes in heap order (node i has children 2i + 1 and 2i + 2), each the
// largest free run, in units, inside its subtree. A run is named by its node
// index, its inodeindex.
#pragma once

#include <cstdint>

enum {
    FS_UNIT_SIZE = 0x40000,  // 256 KiB
    FS_CHUNK_SIZE = 0x4000,  // 16 KiB: the cipher restarts at each chunk
    FS_DATAFILE_SIZE = 0x20000000,
    FS_DATAFILE_UNITS = FS_DATAFILE_SIZE / FS_UNIT_SIZE,
};

// Units of a block of length bytes: the length rounded up to a power of
// two, at least one unit. 1624 for 0 or more than a whole file.
int fs_buddy_units(uint32_t length, uint32_t *units);
// Units of node i in a tree of n units; 0 outside the tree.
uint32_t fs_buddy_node_units(uint32_t n, uint32_t i);
// Byte position of node i in its file.
uint32_t fs_buddy_node_pos(uint32_t n, uint32_t i);

// A tree with every unit free; 1025 without memory or when n is not a power
// of two. Free it with vx_free.
int fs_buddy_create(uint32_t n, uint32_t **tree);
// Takes a run for length bytes: 0, or 12309 when no run is large enough.
int fs_buddy_alloc(uint32_t *tree, uint32_t length, uint32_t *inodeindex, uint32_t *units,
                   uint32_t *pos);
// Marks node i taken when it is a whole free run: 1624 when i lies outside
// the tree or its run overlaps one already taken.
int fs_buddy_take(uint32_t *tree, uint32_t i);
// Returns the run of node i and merges free buddies: 1624 unless node i is
// a taken run.
int fs_buddy_free(uint32_t *tree, uint32_t i);
