/*
 * Creates each shared pool on first need with double-checked locking: the pointer is published by
 * a release store under the one lock and read with acquire loads, so a thread that sees it also
 * sees the built pool. Allocation opens a missing pool itself; destroy swaps the pointer to null
 * under the same lock.
 */
#include "common/shared_pool.h"

#include <mutex>

// One lock for every shared pool: it is taken only to create or destroy one.
static std::mutex g_create_lock;

int shared_pool_open(shared_pool *sp) {
    if (sp->pool.load(std::memory_order_acquire) != nullptr) {
        return VX_OK;
    }
    std::lock_guard<std::mutex> guard(g_create_lock);
    // Another thread may have created the pool while this one waited; the lock already orders that
    // store, so a relaxed load is enough.
    if (sp->pool.load(std::memory_order_relaxed) != nullptr) {
        return VX_OK;
    }
    mempool *pool = nullptr;
    int rc = mempool_create(&pool, sp->item_size, sp->item_count_hint);
    if (rc != VX_OK) {
        return rc;
    }
    sp->pool.store(pool, std::memory_order_release);
    return VX_OK;
}

int shared_pool_alloc(shared_pool *sp, void **out) {
    mempool *pool = sp->pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        int rc = shared_pool_open(sp);
        if (rc != VX_OK) {
            *out = nullptr;
            return rc;
        }
        pool = sp->pool.load(std::memory_order_acquire);
    }
    return mempool_alloc(pool, out);
}

int shared_pool_free(shared_pool *sp, void *item) {
    return mempool_free(sp->pool.load(std::memory_order_acquire), item);
}

int shared_pool_destroy(shared_pool *sp) {
    std::lock_guard<std::mutex> guard(g_create_lock);
    mempool_destroy(sp->pool.exchange(nullptr, std::memory_order_acq_rel));
    return VX_OK;
}

uint32_t shared_pool_live_count(const shared_pool *sp) {
    const mempool *pool = sp->pool.load(std::memory_order_acquire);
    return pool == nullptr ? 0 : mempool_live_count(pool);
}
