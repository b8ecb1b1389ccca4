// Circular doubly linked list with a count.
//
// The head is a node of its own: an empty list's head links to itself, the
// head's next is the first node and its prev the last. Passing the head as
// `before` appends. The list never owns the data it carries.
#pragma once

#include <cstdint>

#include "common/shared_pool.h"

typedef struct list_node {
    void *data;
    struct list_node *prev;
    struct list_node *next;
} list_node;

typedef struct list {
    list_node head;  // data unused; prev = last node, next = first node
    uint32_t count;
} list;

// Nodes of every list.
extern shared_pool list_node_pool;

int list_init(list *l);
// Puts a new node carrying data before `before` (the head appends); 1025 when
// no node can be allocated.
int list_insert(list_node *before, list *l, void *data);
// Unlinks and frees node; 1374 (nothing changed) when node is the head.
int list_erase(list_node *node, list *l);
// *out = the first node's data, which leaves the list; NULL when empty.
int list_pop_front(list *l, void **out);
// Frees every node (not the data).
int list_clear(list *l);

// Destroys the shared node pool (module uninit).
int list_pool_destroy();
