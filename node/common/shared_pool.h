// Process-wide pools of container nodes.
//
// Each kind of container node (list, queue, map, pair, range) comes from one
// pool shared by every container of that kind. The first init of the kind
// creates it, even when two threads get there at once; destroying it is
// idempotent and clears the pointer, so init -> uninit -> init works.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/mempool.h"

typedef struct shared_pool {
    std::atomic<mempool *> pool;
    uint32_t item_size;
    uint32_t item_count_hint;
} shared_pool;

// Creates the pool unless it exists; 1025 when it cannot be created.
int shared_pool_open(shared_pool *sp);

// One item from the pool (created first when it is missing); 1025 on failure.
int shared_pool_alloc(shared_pool *sp, void **out);

// Frees an item; NULL is ignored. Also works after the pool is destroyed.
int shared_pool_free(shared_pool *sp, void *item);

// Destroys the pool and clears the pointer; a second call does nothing.
int shared_pool_destroy(shared_pool *sp);

// Live items of the pool, 0 when it does not exist.
uint32_t shared_pool_live_count(const shared_pool *sp);
