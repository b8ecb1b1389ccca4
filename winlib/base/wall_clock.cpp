/*
 * Gives the current time in seconds, from a hook when one is stored and from _time64 otherwise.
 * The hook is held atomically, so it can be swapped while other threads read the clock.
 */
#include "base/wall_clock.h"

#include <atomic>

#include "kqwin32/crt.h"

namespace kq {

namespace {

std::atomic<wall_clock_hook> g_hook{nullptr};

}  // namespace

int64_t wall_clock_seconds() {
    wall_clock_hook hook = g_hook.load();
    return hook != nullptr ? hook() : _time64(nullptr);
}

void set_wall_clock_hook(wall_clock_hook hook) {
    g_hook.store(hook);
}

}  // namespace kq
