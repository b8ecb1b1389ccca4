// Clock readings: calendar seconds, the millisecond tick count and local
// time text.
//
// Two test seams stand behind them: the monotonic millisecond source and the
// wall clock. Their defaults read the system clocks; tests register their own
// to move time without sleeping.
#pragma once

#include <cstdint>

// Size of vx_time_to_str's output buffer.
enum { VX_TIME_STR_SIZE = 64 };

// Seconds since 1970 (low 32 bits). -1 when the clock fails, else 0.
int vx_time(uint32_t *out);

// The tick count in ms: the low 32 bits of vx_time_ms64, so it wraps after
// 49.7 days. Always 0.
int vx_time_ms(uint32_t *out);

// The monotonic millisecond source behind the tick count; never wraps. For
// measurements that must stay steady across the 32-bit wrap. Always 0.
int vx_time_ms64(uint64_t *out);

// Local time of seconds as "YYYY-MM-DD hh:mm:ss" into buf (VX_TIME_STR_SIZE
// bytes). -1 with an empty text when the time cannot be converted.
int vx_time_to_str(char *buf, uint32_t seconds);

// {seconds since 1970, microseconds} from the wall clock, at millisecond
// resolution. -1 when the clock fails, else 0.
int vx_gettimeofday(uint32_t out[2]);

// Test seams. A source returns 0 with its reading, or non-zero on failure
// (the millisecond source cannot fail). NULL restores the system clock.
typedef int (*vx_ms_source_fn)(uint64_t *ms);
// Wall clock: milliseconds since 1970 (negative before it).
typedef int (*vx_wall_clock_fn)(int64_t *ms);

int vx_time_set_ms_source(vx_ms_source_fn fn);
int vx_time_set_wall_clock(vx_wall_clock_fn fn);
