/*
 * Keeps the fault hook and the sparse-growth switch in process-wide atomics, so a test can change
 * either from any thread while file calls read them.
 */
#include "platform/vx_fs_fault.h"

#include <atomic>

static std::atomic<vx_fs_fault_fn> g_fault{nullptr};
static std::atomic<int> g_sparse{0};

void vx_hook_set_fs_fault(vx_fs_fault_fn fn) {
    g_fault.store(fn, std::memory_order_release);
}

int vx_fs_fault(int op, const char *path) {
    vx_fs_fault_fn fn = g_fault.load(std::memory_order_acquire);
    return fn != nullptr ? fn(op, path) : 0;
}

void vx_fs_set_sparse_enlarge(int sparse) {
    // Any nonzero argument is stored as 1.
    g_sparse.store(sparse != 0 ? 1 : 0, std::memory_order_relaxed);
}

int vx_fs_sparse_enlarge(void) {
    return g_sparse.load(std::memory_order_relaxed);
}
