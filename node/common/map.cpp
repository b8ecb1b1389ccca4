/*
 * Implements a red-black tree whose header node stands for every nil leaf and also keeps the root
 * (parent), the smallest node (left) and the largest (right), so the first node, the last node and
 * the end of iteration need no search. Nodes, and the key-value records of the pair calls, come
 * from two shared pools. Insert and erase make a plain binary-tree change, keep the extremes
 * current, then restore the colour rules through rotate, which serves both mirror-image cases by a
 * side argument. Lookups go through map_find_node, which yields the header on a miss.
 */
#include "common/map.h"

shared_pool map_node_pool = {{nullptr}, sizeof(map_node), 256};
shared_pool map_pair_pool = {{nullptr}, sizeof(map_pair), 256};

// The header is the tree's nil: rotations and erase never write its links,
// except the root link (header.parent) and the extremes (header.left/right).

static map_node *nil_of(map *m) {
    return &m->header;
}

// An empty map is a black header linked to itself in all three directions with count 0; the black
// colour matters because the fixups read the colour of nil children and of the root's parent.
static void reset_header(map *m) {
    m->header.item = nullptr;
    m->header.left = &m->header;
    m->header.right = &m->header;
    m->header.parent = &m->header;
    m->header.color = MAP_BLACK;
    m->count = 0;
}

int map_init(map *m, map_compare_fn compare) {
    m->compare = compare;
    reset_header(m);
    int rc = shared_pool_open(&map_node_pool);
    if (rc != VX_OK) {
        return rc;
    }
    return shared_pool_open(&map_pair_pool);
}

static map_node *minimum(map_node *x, map_node *nil) {
    while (x->left != nil) {
        x = x->left;
    }
    return x;
}

static map_node *maximum(map_node *x, map_node *nil) {
    while (x->right != nil) {
        x = x->right;
    }
    return x;
}

// Puts v where u was under u's parent.
static void replace_child(map *m, map_node *u, map_node *v) {
    map_node *nil = nil_of(m);
    map_node *p = u->parent;
    // Under the root, u's parent is the header, so the root link is rewritten instead of a child
    // slot.
    if (p == nil) {
        m->header.parent = v;
    } else if (u == p->left) {
        p->left = v;
    } else {
        p->right = v;
    }
    // v may be the header standing for an empty child; its parent is never set, which is why erase
    // tracks x_parent apart from x.
    if (v != nil) {
        v->parent = p;
    }
}

// The mirror-image cases of the rebalancing share one body: side 0 is left,
// side 1 right.
enum { LEFT = 0, RIGHT = 1 };

static map_node **child(map_node *n, int side) {
    return side == LEFT ? &n->left : &n->right;
}

// Lifts the child on the far side of `side` above x (a left rotation for LEFT).
static void rotate(map *m, map_node *x, int side) {
    map_node *nil = nil_of(m);
    // For side LEFT, y = x->right comes up, y's old left subtree becomes x's right, and x becomes
    // y's left; the in-order sequence is unchanged.
    map_node *y = *child(x, !side);
    map_node *inner = *child(y, side);
    *child(x, !side) = inner;
    if (inner != nil) {
        inner->parent = x;
    }
    replace_child(m, x, y);
    *child(y, side) = x;
    x->parent = y;
}

static void insert_fixup(map *m, map_node *z) {
    // z's parent is the header (black) once z is the root, which ends the loop.
    while (z->parent->color == MAP_RED) {
        map_node *p = z->parent;
        map_node *g = p->parent;
        int side = p == g->left ? LEFT : RIGHT;
        map_node *uncle = *child(g, !side);
        // A red uncle is recoloured with the parent, making g red, which moves the possible
        // red-red pair two levels up.
        if (uncle->color == MAP_RED) {
            p->color = MAP_BLACK;
            uncle->color = MAP_BLACK;
            g->color = MAP_RED;
            z = g;
            continue;
        }
        // A z on the inner side is first rotated to the outside so that a single rotation at g can
        // finish.
        if (z == *child(p, !side)) {
            z = p;
            rotate(m, z, side);
            p = z->parent;
        }
        p->color = MAP_BLACK;
        g->color = MAP_RED;
        rotate(m, g, !side);
    }
    // Recolouring may have turned the root red; blackening it adds one black to every path alike.
    m->header.parent->color = MAP_BLACK;
}

int map_insert(map *m, void *item) {
    map_node *nil = nil_of(m);
    map_node *parent = nil;
    map_node *x = m->header.parent;
    int c = 0;
    while (x != nil) {
        parent = x;
        // compare gets the new item first and the stored one second; an equal item is refused
        // before any node is allocated, leaving the map unchanged.
        c = m->compare(item, x->item);
        if (c < 0) {
            x = x->left;
        } else if (c > 0) {
            x = x->right;
        } else {
            return VX_ERR_MAP_DUPLICATE;
        }
    }
    map_node *z = nullptr;
    int rc = shared_pool_alloc(&map_node_pool, (void **)&z);
    if (rc != VX_OK) {
        return rc;
    }
    z->item = item;
    z->left = nil;
    z->right = nil;
    z->parent = parent;
    z->color = MAP_RED;
    if (parent == nil) {
        m->header.parent = z;
        m->header.left = z;
        m->header.right = z;
    } else if (c < 0) {
        parent->left = z;
        // A new left child of the leftmost node is the new minimum; the right side does the same
        // for the maximum.
        if (parent == m->header.left) {
            m->header.left = z;
        }
    } else {
        parent->right = z;
        if (parent == m->header.right) {
            m->header.right = z;
        }
    }
    insert_fixup(m, z);
    m->count++;
    return VX_OK;
}

int map_find_node(map *m, const void *key, map_node **out) {
    map_node *nil = nil_of(m);
    map_node *x = m->header.parent;
    while (x != nil) {
        int c = m->compare(key, x->item);
        if (c < 0) {
            x = x->left;
        } else if (c > 0) {
            x = x->right;
        } else {
            break;
        }
    }
    *out = x;
    // Always succeeds; a miss shows as *out equal to the header, which callers compare against.
    return VX_OK;
}

int map_find(map *m, void **out, const void *key) {
    map_node *node = nullptr;
    map_find_node(m, key, &node);
    if (node == nil_of(m)) {
        *out = nullptr;
        return VX_ERR_MAP_FIND_MISS;
    }
    *out = node->item;
    return VX_OK;
}

// Restores the rules after a black node left the tree; x took its place
// below x_parent (x may be the header, whose links are never written).
static void erase_fixup(map *m, map_node *x, map_node *x_parent) {
    map_node *nil = nil_of(m);
    // Runs while x carries an extra black and is not the root. A red sibling is rotated into a
    // black one. When both nephews are black, the deficit moves up to x_parent. A black far nephew
    // is made red by rotating the sibling. The last case rotates at x_parent and ends.
    while (x != m->header.parent && x->color == MAP_BLACK) {
        int side = x == x_parent->left ? LEFT : RIGHT;
        map_node *w = *child(x_parent, !side);
        if (w->color == MAP_RED) {
            w->color = MAP_BLACK;
            x_parent->color = MAP_RED;
            rotate(m, x_parent, side);
            w = *child(x_parent, !side);
        }
        if (w->left->color == MAP_BLACK && w->right->color == MAP_BLACK) {
            w->color = MAP_RED;
            x = x_parent;
            x_parent = x_parent->parent;
            continue;
        }
        if ((*child(w, !side))->color == MAP_BLACK) {
            (*child(w, side))->color = MAP_BLACK;
            w->color = MAP_RED;
            rotate(m, w, !side);
            w = *child(x_parent, !side);
        }
        w->color = x_parent->color;
        x_parent->color = MAP_BLACK;
        (*child(w, !side))->color = MAP_BLACK;
        rotate(m, x_parent, side);
        break;
    }
    // When x stands for an empty slot it is the header, whose colour must stay black.
    if (x != nil) {
        x->color = MAP_BLACK;
    }
}

int map_erase_node(map *m, map_node *z) {
    map_node *nil = nil_of(m);
    if (z == nil) {
        return VX_ERR_IS_HEAD;
    }
    // The extremes have at most one child, so their neighbours are known now.
    if (z == m->header.left) {
        // For example, erasing leftmost 1 whose right child 3 has left child 2 makes 2 the
        // minimum; without a right child the parent becomes it.
        m->header.left = z->right != nil ? minimum(z->right, nil) : z->parent;
    }
    if (z == m->header.right) {
        m->header.right = z->left != nil ? maximum(z->left, nil) : z->parent;
    }
    map_node *x;
    map_node *x_parent;
    // With at most one child, z itself leaves; otherwise its in-order successor y takes z's place
    // and colour, so the colour that actually leaves the tree is y's.
    uint32_t removed_color = z->color;
    if (z->left == nil || z->right == nil) {
        x = z->left != nil ? z->left : z->right;
        x_parent = z->parent;
        replace_child(m, z, x);
    } else {
        map_node *y = minimum(z->right, nil);
        removed_color = y->color;
        x = y->right;
        // When y is z's right child, y keeps its right subtree, and x's parent is y itself.
        if (y->parent == z) {
            x_parent = y;
        } else {
            x_parent = y->parent;
            replace_child(m, y, x);
            y->right = z->right;
            y->right->parent = y;
        }
        replace_child(m, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->color = z->color;
    }
    if (removed_color == MAP_BLACK) {
        erase_fixup(m, x, x_parent);
    }
    // After erasing the last node, reset_header also sets count to 0, so the decrement is skipped.
    if (m->header.parent == nil) {
        reset_header(m);
    } else {
        m->count--;
    }
    shared_pool_free(&map_node_pool, z);
    return VX_OK;
}

int map_erase(map *m, const void *key) {
    map_node *node = nullptr;
    map_find_node(m, key, &node);
    if (node == nil_of(m)) {
        return VX_ERR_MAP_NOT_FOUND;
    }
    return map_erase_node(m, node);
}

int map_next_node(map_node *node, map *m, map_node **out) {
    map_node *nil = nil_of(m);
    if (node == nil) {
        *out = m->header.left;
        return VX_OK;
    }
    // Iteration starts and ends at the header: from the header comes the minimum, after the
    // maximum comes the header, and an empty map returns the header at once.
    if (node == m->header.right) {
        *out = nil;
        return VX_OK;
    }
    if (node->right != nil) {
        *out = minimum(node->right, nil);
        return VX_OK;
    }
    map_node *p = node->parent;
    // Climb while coming from a right child; the first ancestor reached from its left side is the
    // successor, and one exists because node is not the maximum.
    while (node == p->right) {
        node = p;
        p = p->parent;
    }
    *out = p;
    return VX_OK;
}

// Frees a subtree without recursion: each node is freed once its left side is
// gone, by rotating left children up.
static void free_tree(map *m, bool pairs) {
    map_node *nil = nil_of(m);
    map_node *x = m->header.parent;
    while (x != nil) {
        // For example, root 2 with left child 1: 1 is lifted with 2 as its right child, then 1 is
        // freed, then 2.
        if (x->left != nil) {
            map_node *l = x->left;
            x->left = l->right;
            l->right = x;
            x = l;
            continue;
        }
        map_node *next = x->right;
        if (pairs) {
            // With pairs, each item is a record from map_pair_pool and goes back there with its
            // node.
            shared_pool_free(&map_pair_pool, x->item);
        }
        shared_pool_free(&map_node_pool, x);
        x = next;
    }
    reset_header(m);
}

int map_clear(map *m) {
    free_tree(m, false);
    return VX_OK;
}

int map_clear_pairs(map *m) {
    free_tree(m, true);
    return VX_OK;
}

int map_insert_pair(map *m, const map_pair *pair) {
    map_pair *record = nullptr;
    // The pair is copied into a pool record, so the caller's pair need not outlive the call.
    int rc = shared_pool_alloc(&map_pair_pool, (void **)&record);
    if (rc != VX_OK) {
        return rc;
    }
    *record = *pair;
    rc = map_insert(m, record);
    if (rc != VX_OK) {
        // A duplicate key or a failed node allocation gives the record back, leaving the map
        // unchanged.
        shared_pool_free(&map_pair_pool, record);
    }
    return rc;
}

int map_erase_pair(map *m, void *key) {
    // The probe carries only the key with a null value, so the comparison function must order
    // pairs by key alone for this to find the stored record.
    map_pair probe = {key, nullptr};
    map_node *node = nullptr;
    map_find_node(m, &probe, &node);
    if (node == nil_of(m)) {
        return VX_ERR_MAP_NOT_FOUND;
    }
    void *record = node->item;
    map_erase_node(m, node);
    // map_erase_node frees only the tree node, so the record goes back to its pool here.
    shared_pool_free(&map_pair_pool, record);
    return VX_OK;
}

int map_find_pair_value(map *m, void *key, void **out) {
    *out = nullptr;
    map_pair probe = {key, nullptr};
    map_node *node = nullptr;
    map_find_node(m, &probe, &node);
    // A miss returns not-found with *out already NULL.
    if (node == nil_of(m)) {
        return VX_ERR_MAP_NOT_FOUND;
    }
    *out = ((map_pair *)node->item)->value;
    return VX_OK;
}

int map_pool_destroy() {
    return shared_pool_destroy(&map_node_pool);
}
int map_pair_pool_destroy() {
    return shared_pool_destroy(&map_pair_pool);
}
