// Ring queue of pooled nodes.
//
// The nodes form a ring. read_pos is the node before the next item to read,
// write_pos the node whose successor takes the next item; a full ring has
// read_pos == write_pos. All counters are u16 and every derived value wraps:
//   items = push_count - pop_count, nodes = nodes_allocated - nodes_freed,
//   capacity = capacity_end - capacity_base.
// Pops free nodes while the ring is bigger than its capacity; the tuning calls
// move the capacity after 12 consecutive checks.
//
// The queue has no lock of its own: a queue shared by two threads is used
// under its owner's lock.
#pragma once

#include <cstdint>

#include "common/shared_pool.h"

typedef struct queue_node {
    void *data;
    struct queue_node *next;
} queue_node;

typedef struct queue {
    queue_node *read_pos;
    queue_node *write_pos;
    uint16_t push_count;
    uint16_t pop_count;
    uint16_t nodes_allocated;
    uint16_t nodes_freed;
    uint16_t capacity_end;
    uint16_t capacity_base;
    uint16_t shrink_checks;
    uint16_t grow_checks;
} queue;

// Most items a queue holds: the u16 counters must not wrap.
enum { QUEUE_MAX_ITEMS = 0xFFFF };

// Nodes of every queue.
extern shared_pool queue_node_pool;

// A ring of 2 nodes, capacity 16.
int queue_init(queue *q);
// Grows the ring by one node when it is full; 1124 at QUEUE_MAX_ITEMS items,
// 1025 when no node can be allocated.
int queue_push(queue *q, void *item);
// 1124 when the ring is full; never grows.
int queue_try_push(queue *q, void *item);
// *out = the oldest item, NULL when empty.
int queue_pop(queue *q, void **out);
// Grows the ring to max(n, 5) nodes and makes that the capacity.
int queue_reserve(queue *q, uint32_t n);
// Frees spare nodes down to max(items, capacity).
int queue_shrink(queue *q);
// Tuning after taking an item off a ring the other thread fills.
int queue_check_grow(queue *q);
// Tuning after pushing onto a ring the other thread empties.
int queue_check_shrink(queue *q);
// Frees every node; a second call does nothing.
int queue_uninit(queue *q);

uint16_t queue_items(const queue *q);
uint16_t queue_nodes(const queue *q);
uint16_t queue_capacity(const queue *q);

// Destroys the shared node pool (module uninit).
int queue_pool_destroy();
