/*
 * Routes allocation through vx_malloc_impl. That function can be made to fail on demand for tests,
 * and it logs each real or injected failure with the caller's file and line. mempool records sit
 * on top of it: they take fixed-size items from the system allocator and keep only an atomic count
 * of items handed out and not yet freed.
 */
#include "common/mempool.h"

#include <atomic>
#include <cstdlib>

#include "common/vx_log_hook.h"

static std::atomic<uint32_t> g_fail_next{0};

void vx_malloc_fail_next(uint32_t n) { g_fail_next.store(n, std::memory_order_relaxed); }

// Consumes one injected failure when any is pending.
static bool take_injected_failure() {
    // compare_exchange_weak reloads n when another thread changed the counter or the exchange
    // fails spuriously. The loop therefore retries until it takes one failure or sees zero.
    uint32_t n = g_fail_next.load(std::memory_order_relaxed);
    while (n > 0) {
        if (g_fail_next.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

int vx_malloc_impl(uint32_t size, void **out, const char *file, uint32_t line) {
    // The injected failure is taken before malloc is tried, so the next n requests fail whatever
    // their size, zero included.
    bool injected = take_injected_failure();
    void *p = injected ? nullptr : std::malloc(size);
    // A zero-size request follows the system allocator: a NULL answer there
    // is not a failure.
    if (p == nullptr && (size != 0 || injected)) {
        *out = nullptr;
        // No pause here: a peer's huge length field must not freeze the
        // kernel thread. The caller undoes its work and passes 1025 up.
        vx_log_hook_write(VX_LOG_REPORT, __LINE__, "vx_malloc_impl", VX_LOGID_MEMPOOL,
                          "malloc fail:%u, file:%s, line:%u", size, file, line);
        return VX_ERR_NO_MEMORY;
    }
    *out = p;
    return VX_OK;
}

int vx_free(void *p) {
    std::free(p);
    return VX_OK;
}

// atomic_ref gives atomic access to the plain field, so the record stays a plain struct.
static std::atomic_ref<uint32_t> live_ref(mempool *pool) {
    return std::atomic_ref<uint32_t>(pool->live_count);
}

int mempool_create(mempool **out, uint32_t item_size, uint32_t item_count_hint) {
    mempool *pool = nullptr;
    int rc = vx_malloc_impl(sizeof(mempool), (void **)&pool, "..\\common\\mempool", 89);
    if (rc != VX_OK) {
        *out = nullptr;
        return rc;
    }
    pool->item_size = item_size;
    pool->item_count_hint = item_count_hint;
    pool->live_count = 0;
    *out = pool;
    return VX_OK;
}

int mempool_alloc(mempool *pool, void **out) {
    int rc = vx_malloc_impl(pool->item_size, out, "..\\common\\mempool", 116);
    if (rc != VX_OK) {
        return rc;
    }
    live_ref(pool).fetch_add(1, std::memory_order_relaxed);
    return VX_OK;
}

int mempool_free(mempool *pool, void *item) {
    if (item == nullptr) {
        return VX_OK;
    }
    vx_free(item);
    if (pool != nullptr) {
        live_ref(pool).fetch_sub(1, std::memory_order_relaxed);
    }
    return VX_OK;
}

int mempool_destroy(mempool *pool) {
    // Only the record is freed. Items still counted as live stay valid and can be freed later with
    // a NULL pool.
    vx_free(pool);
    return VX_OK;
}

uint32_t mempool_live_count(const mempool *pool) {
    return std::atomic_ref<uint32_t>(const_cast<mempool *>(pool)->live_count)
        .load(std::memory_order_relaxed);
}
