/*
 * Clocks read through replaceable function pointers: a millisecond counter, by default monotonic,
 * and a wall clock in milliseconds. Setting either to null restores the OS default. The 32-bit
 * forms keep only the low bits. Wall time is split into seconds and milliseconds with rounding
 * toward minus infinity, and a time in seconds can be formatted as local date-time text.
 */
#include "platform/vx_time.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "platform/vx_os.h"

// Device threads read the clocks too, hence atomics.
static std::atomic<vx_ms_source_fn> g_ms_source{vx_os_monotonic_ms};
static std::atomic<vx_wall_clock_fn> g_wall_clock{vx_os_wall_ms};

int vx_time_set_ms_source(vx_ms_source_fn fn) {
    // Null puts back the OS monotonic clock.
    g_ms_source.store(fn != nullptr ? fn : vx_os_monotonic_ms);
    return 0;
}

int vx_time_set_wall_clock(vx_wall_clock_fn fn) {
    g_wall_clock.store(fn != nullptr ? fn : vx_os_wall_ms);
    return 0;
}

int vx_time_ms64(uint64_t *out) {
    uint64_t ms = 0;
    g_ms_source.load()(&ms);
    *out = ms;
    return 0;
}

int vx_time_ms(uint32_t *out) {
    uint64_t ms = 0;
    vx_time_ms64(&ms);
    *out = static_cast<uint32_t>(ms);
    return 0;
}

// Wall clock split into whole seconds (rounded down) and milliseconds.
static int wall_clock(int64_t *sec, uint32_t *ms) {
    int64_t now = 0;
    if (g_wall_clock.load()(&now) != 0) {
        return -1;
    }
    // Makes the remainder non-negative for times before the epoch. For example, -1500 gives rem
    // 500 and sec -2.
    int64_t rem = now % 1000;
    if (rem < 0) {
        rem += 1000;
    }
    *sec = (now - rem) / 1000;
    *ms = static_cast<uint32_t>(rem);
    return 0;
}

int vx_time(uint32_t *out) {
    int64_t sec = 0;
    uint32_t ms = 0;
    if (wall_clock(&sec, &ms) != 0) {
        return -1;
    }
    *out = static_cast<uint32_t>(sec);
    return 0;
}

int vx_gettimeofday(uint32_t out[2]) {
    int64_t sec = 0;
    uint32_t ms = 0;
    if (wall_clock(&sec, &ms) != 0) {
        return -1;
    }
    out[0] = static_cast<uint32_t>(sec);
    // Milliseconds become microseconds, at most 999000.
    out[1] = ms * 1000;
    return 0;
}

int vx_time_to_str(char *buf, uint32_t seconds) {
    struct tm local;
    if (!vx_os_local_time(static_cast<int64_t>(seconds), &local)) {
        // buf is emptied when the conversion fails.
        buf[0] = '\0';
        return -1;
    }
    // buf must hold VX_TIME_STR_SIZE bytes. The year is offset by 1900 and the zero-based month by
    // 1.
    std::snprintf(buf, VX_TIME_STR_SIZE, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return 0;
}
