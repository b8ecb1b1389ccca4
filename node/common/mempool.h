// Counted allocation with the caller's source place, and fixed-size pools.
//
// Every allocation of the node goes through vx_malloc_impl so that a failure
// can be logged with the file and line that asked. A mempool hands out items
// of one size and counts the live ones; it keeps no free list and owns no item
// memory, so destroying it never touches live items.
#pragma once

#include <cstdint>

#include "common/vx_errors.h"

// Log id of allocation lines.
enum { VX_LOGID_MEMPOOL = 1 };

// Allocates size bytes into *out. On failure *out is NULL, one line is logged
// at report level and 1025 is returned at once.
int vx_malloc_impl(uint32_t size, void **out, const char *file, uint32_t line);

// Frees p unless it is NULL. Always 0.
int vx_free(void *p);

#define vx_malloc(size, out) vx_malloc_impl((size), (void **)(out), __FILE__, __LINE__)

typedef struct mempool {
    uint32_t item_size;
    uint32_t item_count_hint;  // kept from creation, not used
    uint32_t live_count;       // relaxed atomic access: pools are shared across threads
} mempool;

int mempool_create(mempool **out, uint32_t item_size, uint32_t item_count_hint);
int mempool_alloc(mempool *pool, void **out);
// A NULL pool (one already destroyed) still frees the item.
int mempool_free(mempool *pool, void *item);
int mempool_destroy(mempool *pool);

// Items the pool has handed out and not yet taken back.
uint32_t mempool_live_count(const mempool *pool);

// Test seam: the next n allocations fail as if the system were out of memory.
void vx_malloc_fail_next(uint32_t n);
