/*
 * Forwards low-layer log lines to the last registered function, dropping them until one exists;
 * the atomic pointer lets any thread register or write.
 */
#include "common/vx_log_hook.h"

#include <atomic>

static std::atomic<vx_log_hook_fn> g_log_hook{nullptr};

void vx_log_hook_set(vx_log_hook_fn fn) { g_log_hook.store(fn, std::memory_order_release); }

void vx_log_hook_write(int level, int line, const char *func, int log_id, const char *fmt, ...) {
    vx_log_hook_fn fn = g_log_hook.load(std::memory_order_acquire);
    if (fn == nullptr) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    fn(level, line, func, log_id, fmt, args);
    va_end(args);
}
