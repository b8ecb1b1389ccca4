/*
 * Reads each system's clocks and sets its time zone for the clock tests, choosing the Windows
 * calls or the POSIX calls at compile time.
 */
#include "clock_test_os.h"

#include <cstdlib>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace clock_test {

#if defined(_WIN32)
void set_tz(const char *tz) {
    _putenv_s("TZ", tz);
    // _tzset makes the runtime reread TZ; without it local time keeps the old zone.
    _tzset();
}

uint64_t system_tick_ms() {
    return GetTickCount64();
}

uint32_t system_wall_seconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t t = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
    // FILETIME counts 100-nanosecond ticks since 1601; subtracting the tick count at 1970 and
    // dividing by 10,000,000 gives whole Unix seconds.
    return static_cast<uint32_t>((t - 116444736000000000ull) / 10000000u);
}
#else
void set_tz(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

uint64_t system_tick_ms() {
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // For example, 2 s and 1,999,999 ns become 2000 + 1 = 2001 ms; the leftover nanoseconds are
    // dropped.
    return static_cast<uint64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
}

uint32_t system_wall_seconds() {
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    return static_cast<uint32_t>(wall.tv_sec);
}
#endif

}  // namespace clock_test
