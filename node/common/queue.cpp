/*
 * Implements the ring queue. Pushes fill the node after write_pos and pops read the node after
 * read_pos; when a push finds the ring full, add_free_node splices in a node. Capacity is a
 * target, not a limit: while the ring has more nodes than capacity, pops unlink and free the node
 * they read, and queue_shrink frees spare slots at once. queue_reserve and the two tuning checks
 * move the capacity, each check only after twelve consecutive checks of the same kind.
 */
#include "common/queue.h"

#include <algorithm>

shared_pool queue_node_pool = {{nullptr}, sizeof(queue_node), 64};

// Consecutive checks before a tuning call acts.
enum { QUEUE_TUNE_CHECKS = 12, QUEUE_MIN_CAPACITY = 5 };

// The difference wraps in u16, so the count stays right after the counters pass 65535: push_count
// 2 and pop_count 65534 give 4.
uint16_t queue_items(const queue *q) {
    return (uint16_t)(q->push_count - q->pop_count);
}
uint16_t queue_nodes(const queue *q) {
    return (uint16_t)(q->nodes_allocated - q->nodes_freed);
}
uint16_t queue_capacity(const queue *q) {
    return (uint16_t)(q->capacity_end - q->capacity_base);
}

static void set_capacity(queue *q, uint32_t n) {
    q->capacity_end = (uint16_t)(q->capacity_base + n);
}

// Links a new node after write_pos, where the free slots are. On a full ring
// read_pos == write_pos and the oldest item follows it, so the new node also
// becomes read_pos: otherwise it would be read before the oldest item.
static int add_free_node(queue *q) {
    queue_node *node = nullptr;
    int rc = shared_pool_alloc(&queue_node_pool, (void **)&node);
    if (rc != VX_OK) {
        return rc;
    }
    // A ring of n nodes holds n items, so items equal to nodes means full.
    bool full = queue_items(q) == queue_nodes(q);
    node->data = nullptr;
    node->next = q->write_pos->next;
    q->write_pos->next = node;
    if (full) {
        q->read_pos = node;
    }
    q->nodes_allocated++;
    return VX_OK;
}

int queue_init(queue *q) {
    *q = queue{};
    int rc = shared_pool_open(&queue_node_pool);
    queue_node *a = nullptr;
    queue_node *b = nullptr;
    if (rc == VX_OK) {
        rc = shared_pool_alloc(&queue_node_pool, (void **)&a);
    }
    if (rc == VX_OK) {
        rc = shared_pool_alloc(&queue_node_pool, (void **)&b);
        if (rc != VX_OK) {
            shared_pool_free(&queue_node_pool, a);
        }
    }
    if (rc != VX_OK) {
        return rc;
    }
    a->data = nullptr;
    b->data = nullptr;
    a->next = b;
    b->next = a;
    q->read_pos = a;
    q->write_pos = a;
    q->nodes_allocated = 2;
    // The ring starts with 2 nodes and capacity 16, so pops free no node until the ring grows past
    // 16.
    set_capacity(q, 16);
    return VX_OK;
}

static void store(queue *q, void *item) {
    queue_node *slot = q->write_pos->next;
    slot->data = item;
    q->write_pos = slot;
    q->push_count++;
}

int queue_push(queue *q, void *item) {
    uint16_t items = queue_items(q);
    if (items == QUEUE_MAX_ITEMS) {
        return VX_ERR_CALL_QUEUE_FULL;
    }
    // Items never exceed nodes, so this is the full case; the node added becomes the slot store
    // fills.
    if (items >= queue_nodes(q)) {
        int rc = add_free_node(q);
        if (rc != VX_OK) {
            return rc;
        }
    }
    store(q, item);
    return VX_OK;
}

int queue_try_push(queue *q, void *item) {
    uint16_t items = queue_items(q);
    if (items == QUEUE_MAX_ITEMS || items >= queue_nodes(q)) {
        return VX_ERR_CALL_QUEUE_FULL;
    }
    store(q, item);
    return VX_OK;
}

int queue_pop(queue *q, void **out) {
    uint16_t items = queue_items(q);
    if (items == 0) {
        *out = nullptr;
        return VX_OK;
    }
    queue_node *node = q->read_pos->next;
    *out = node->data;
    // Example: capacity 5 with 8 nodes, so each pop frees the node it read until 5 nodes remain.
    uint16_t capacity = queue_capacity(q);
    // The node write_pos points at must stay: the next push links from it.
    if ((capacity < items || capacity < queue_nodes(q)) && node != q->write_pos) {
        q->read_pos->next = node->next;
        shared_pool_free(&queue_node_pool, node);
        q->nodes_freed++;
    } else {
        // Otherwise the read node stays in the ring as an empty slot and becomes the new read_pos.
        q->read_pos = node;
    }
    q->pop_count++;
    return VX_OK;
}

int queue_reserve(queue *q, uint32_t n) {
    // Requests are clamped to 5..65535, so reserve(3) gives 5 nodes and capacity 5. Capacity is
    // set even when more nodes exist; later pops then free the surplus.
    n = std::clamp<uint32_t>(n, QUEUE_MIN_CAPACITY, QUEUE_MAX_ITEMS);
    while (queue_nodes(q) < n) {
        int rc = add_free_node(q);
        if (rc != VX_OK) {
            return rc;
        }
    }
    set_capacity(q, n);
    return VX_OK;
}

int queue_shrink(queue *q) {
    uint32_t items = queue_items(q);
    // Example: 8 nodes, 3 items and capacity 5 give target 5 and spare 4, so three slots are freed
    // and the loop stops at 5 nodes.
    uint32_t target = std::max<uint32_t>(items, queue_capacity(q));
    // Free slots lie after write_pos; read_pos itself is never one of them.
    uint32_t spare = queue_nodes(q) - items - (items < queue_nodes(q) ? 1 : 0);
    while (queue_nodes(q) > target && spare > 0) {
        queue_node *node = q->write_pos->next;
        q->write_pos->next = node->next;
        shared_pool_free(&queue_node_pool, node);
        q->nodes_freed++;
        spare--;
    }
    return VX_OK;
}

static uint32_t half_capacity(const queue *q) {
    return std::max<uint32_t>(queue_nodes(q) / 2u, QUEUE_MIN_CAPACITY);
}

int queue_check_grow(queue *q) {
    uint32_t items = queue_items(q);
    uint32_t nodes = queue_nodes(q);
    // With at least two free slots, under-half use counts towards a shrink and anything else
    // resets it.
    if (items + 1 < nodes) {
        q->grow_checks = 0;
        if (items * 2 < nodes) {
            if (++q->shrink_checks >= QUEUE_TUNE_CHECKS) {
                q->shrink_checks = 0;
                // Only the capacity drops here; the nodes go as later pops free them.
                set_capacity(q, half_capacity(q));
            }
        } else {
            q->shrink_checks = 0;
        }
        return VX_OK;
    }
    q->shrink_checks = 0;
    if (++q->grow_checks >= QUEUE_TUNE_CHECKS) {
        q->grow_checks = 0;
        // Grows by half, at least one node: 10 nodes become 15, and queue_reserve raises small
        // results to 5.
        return queue_reserve(q, std::max(nodes * 3 / 2, nodes + 1));
    }
    return VX_OK;
}

int queue_check_shrink(queue *q) {
    if ((uint32_t)queue_items(q) * 2 < queue_nodes(q)) {
        if (++q->shrink_checks >= QUEUE_TUNE_CHECKS) {
            q->shrink_checks = 0;
            set_capacity(q, half_capacity(q));
            // Unlike queue_check_grow, this frees the spare nodes at once through queue_shrink.
            return queue_shrink(q);
        }
        return VX_OK;
    }
    q->shrink_checks = 0;
    return VX_OK;
}

int queue_uninit(queue *q) {
    // queue_uninit zeroes the record, so a NULL read_pos means there is no ring to free. Items
    // still stored are never freed here.
    if (q->read_pos == nullptr) {
        return VX_OK;
    }
    queue_node *node = q->read_pos->next;
    while (node != q->read_pos) {
        queue_node *next = node->next;
        shared_pool_free(&queue_node_pool, node);
        node = next;
    }
    shared_pool_free(&queue_node_pool, q->read_pos);
    *q = queue{};
    return VX_OK;
}

int queue_pool_destroy() {
    return shared_pool_destroy(&queue_node_pool);
}
