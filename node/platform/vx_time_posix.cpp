#include "platform/vx_time.h"

#include <ctime>

#include "platform/vx_os.h"

int vx_os_monotonic_ms(uint64_t *ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return 0;
}

// The real-time clock read directly: calendar time never passes through
// local broken-down time, which is ambiguous around daylight-saving changes.
int vx_os_wall_ms(int64_t *ms) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return -1;
    }
    *ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return 0;
}

bool vx_os_local_time(int64_t t, struct tm *out) {
    time_t seconds = static_cast<time_t>(t);
    return localtime_r(&seconds, out) != nullptr;
}
