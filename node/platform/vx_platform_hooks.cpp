/*
 * Keeps one atomic function-pointer slot for each platform question (free space, adapters, volume
 * serial, local IP, resolver, process exit). A setter stores into its slot, and a reader returns
 * that pointer, or the matching vx_default_* function while the slot is NULL. The choice is made
 * on every reader call, so a caller that keeps a returned pointer goes on using it after the hook
 * changes.
 */
#include "platform/vx_platform_hooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

static std::atomic<vx_free_space_fn> g_free_space{nullptr};
static std::atomic<vx_adapters_fn> g_adapters{nullptr};
static std::atomic<vx_volume_serial_fn> g_volume_serial{nullptr};
static std::atomic<vx_local_ip_fn> g_local_ip{nullptr};
static std::atomic<vx_resolver_fn> g_resolver{nullptr};
static std::atomic<vx_process_exit_fn> g_process_exit{nullptr};

// A hook slot holds NULL while the default applies.
template <typename Fn>
static Fn hook_or(const std::atomic<Fn> &slot, Fn fallback) {
    // The acquire load pairs with the setters' sequentially consistent stores, so whatever a test
    // set up before registering its hook is visible to the thread that calls it.
    Fn fn = slot.load(std::memory_order_acquire);
    return fn != nullptr ? fn : fallback;
}

void vx_hook_set_free_space(vx_free_space_fn fn) {
    g_free_space.store(fn);
}
void vx_hook_set_adapters(vx_adapters_fn fn) {
    g_adapters.store(fn);
}
void vx_hook_set_volume_serial(vx_volume_serial_fn fn) {
    g_volume_serial.store(fn);
}
void vx_hook_set_local_ip(vx_local_ip_fn fn) {
    g_local_ip.store(fn);
}
void vx_hook_set_resolver(vx_resolver_fn fn) {
    g_resolver.store(fn);
}

vx_free_space_fn vx_hook_free_space(void) {
    return hook_or(g_free_space, vx_default_free_space);
}
vx_adapters_fn vx_hook_adapters(void) {
    return hook_or(g_adapters, vx_default_adapters);
}
vx_volume_serial_fn vx_hook_volume_serial(void) {
    return hook_or(g_volume_serial, vx_default_volume_serial);
}
vx_local_ip_fn vx_hook_local_ip(void) {
    return hook_or(g_local_ip, vx_default_local_ip);
}
vx_resolver_fn vx_hook_resolver(void) {
    return hook_or(g_resolver, vx_default_resolver);
}
void vx_hook_set_process_exit(vx_process_exit_fn fn) {
    g_process_exit.store(fn);
}
vx_process_exit_fn vx_hook_process_exit(void) {
    return hook_or(g_process_exit, vx_default_process_exit);
}

void vx_default_process_exit(int32_t status) {
    // Passing nullptr flushes every output stream, because _Exit skips the stdio flushing that
    // exit would do.
    fflush(nullptr);
    std::_Exit(status);
}
