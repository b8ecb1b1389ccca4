/*
 * Keeps a buddy allocator over the units of one data file in a flat array: word 0 holds n and the
 * rest is a complete binary tree in which each node stores the largest free run inside its
 * subtree. An allocation walks down from the root to a node whose size equals the rounded request,
 * sets that node to 0 and repairs its ancestors. A free restores the node's full size and merges
 * upward. A taken node leaves its subtree at full values. Take and free use this to tell a taken
 * run from a node emptied by full children, and to refuse a run nested inside one already taken.
 */
#include "fs/fs_buddy.h"

#include <bit>

#include "common/mempool.h"
#include "fs/fs_errors.h"

#define NODE(tree, i) ((tree)[1 + (i)])

int fs_buddy_units(uint32_t length, uint32_t *units) {
    if (length == 0 || length > FS_DATAFILE_SIZE || units == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Example: 300000 bytes rounds up to 524288, which is two units. Any length up to 256 KiB
    // rounds to less than a unit or exactly one, and takes one unit.
    uint32_t rounded = std::bit_ceil(length);
    *units = rounded < FS_UNIT_SIZE ? 1 : rounded / FS_UNIT_SIZE;
    return VX_OK;
}

uint32_t fs_buddy_node_units(uint32_t n, uint32_t i) {
    if (i >= 2 * n - 1) {
        return 0;
    }
    // bit_width(i + 1) - 1 is the node's depth, and each level halves the size. With n = 4, node 0
    // has 4 units, nodes 1 and 2 have 2, and nodes 3 to 6 have 1.
    return n >> (std::bit_width(i + 1) - 1);
}

uint32_t fs_buddy_node_pos(uint32_t n, uint32_t i) {
    uint32_t size = fs_buddy_node_units(n, i);
    // Example with n = 4: node 2 has size 2, and (3 * 2 - 4) gives 2 units, so it starts 512 KiB
    // in. Node 3 has size 1 and (4 - 4) places it at 0.
    return ((i + 1) * size - n) * (uint32_t)FS_UNIT_SIZE;
}

int fs_buddy_create(uint32_t n, uint32_t **tree) {
    *tree = nullptr;
    if (n == 0 || !std::has_single_bit(n) || n > FS_DATAFILE_UNITS) {
        return VX_ERR_NO_MEMORY;
    }
    uint32_t *t = nullptr;
    int rc = vx_malloc(2 * n * (uint32_t)sizeof(uint32_t), &t);
    if (rc != VX_OK) {
        return rc;
    }
    t[0] = n;
    for (uint32_t i = 0; i < 2 * n - 1; i++) {
        NODE(t, i) = fs_buddy_node_units(n, i);
    }
    *tree = t;
    return VX_OK;
}

static uint32_t max_u32(uint32_t a, uint32_t b) {
    return a > b ? a : b;
}

// Parents of i take the larger free run of their children; two whole free
// buddies merge into their parent.
static void update_up(uint32_t *tree, uint32_t i) {
    uint32_t n = tree[0];
    while (i > 0) {
        i = (i - 1) / 2;
        uint32_t left = NODE(tree, 2 * i + 1);
        uint32_t right = NODE(tree, 2 * i + 2);
        uint32_t size = fs_buddy_node_units(n, i);
        NODE(tree, i) = left + right == size ? size : max_u32(left, right);
    }
}

int fs_buddy_alloc(uint32_t *tree, uint32_t length, uint32_t *inodeindex, uint32_t *units,
                   uint32_t *pos) {
    uint32_t u = 0;
    int rc = fs_buddy_units(length, &u);
    if (rc != VX_OK) {
        return rc;
    }
    uint32_t n = tree[0];
    if (u > n || NODE(tree, 0) < u) {
        return FS_ERR_NO_ROOM;
    }
    uint32_t i = 0;
    // Every node on this path holds at least u, so one of its children holds u as well. The left
    // child is preferred, which packs runs toward the start of the file.
    for (uint32_t size = n; size != u; size /= 2) {
        i = NODE(tree, 2 * i + 1) >= u ? 2 * i + 1 : 2 * i + 2;
    }
    NODE(tree, i) = 0;
    update_up(tree, i);
    *inodeindex = i;
    *units = u;
    *pos = fs_buddy_node_pos(n, i);
    return VX_OK;
}

// A taken run is 0 with its subtree whole and free as when it was taken; a
// node that is 0 because its children are full is no run.
static bool whole_children(const uint32_t *tree, uint32_t i) {
    uint32_t n = tree[0];
    uint32_t child = 2 * i + 1;
    return child >= 2 * n - 1 || (NODE(tree, child) == fs_buddy_node_units(n, child) &&
                                  NODE(tree, child + 1) == fs_buddy_node_units(n, child + 1));
}

// True when an ancestor of i is a taken run that encloses it.
static bool enclosed(const uint32_t *tree, uint32_t i) {
    while (i > 0) {
        i = (i - 1) / 2;
        if (NODE(tree, i) == 0 && whole_children(tree, i)) {
            return true;
        }
    }
    return false;
}

int fs_buddy_take(uint32_t *tree, uint32_t i) {
    uint32_t n = tree[0];
    if (i >= 2 * n - 1 || NODE(tree, i) != fs_buddy_node_units(n, i) || enclosed(tree, i)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    NODE(tree, i) = 0;
    update_up(tree, i);
    return VX_OK;
}

static bool is_run(const uint32_t *tree, uint32_t i) {
    return NODE(tree, i) == 0 && whole_children(tree, i) && !enclosed(tree, i);
}

int fs_buddy_free(uint32_t *tree, uint32_t i) {
    uint32_t n = tree[0];
    if (i >= 2 * n - 1 || !is_run(tree, i)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    NODE(tree, i) = fs_buddy_node_units(n, i);
    update_up(tree, i);
    return VX_OK;
}
