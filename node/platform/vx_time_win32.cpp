#include "platform/vx_time.h"

#include "platform/vx_win32.h"

#include <ctime>

#include "platform/vx_os.h"

int vx_os_monotonic_ms(uint64_t *ms) {
    // The tick count; its 64-bit form never wraps.
    *ms = (uint64_t)GetTickCount64();
    return 0;
}

int vx_os_wall_ms(int64_t *ms) {
    // 100 ns units from 1601 to 1970.
    const int64_t unix_epoch = 116444736000000000ll;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int64_t t = (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
    *ms = (t - unix_epoch) / 10000;
    return 0;
}

bool vx_os_local_time(time_t t, struct tm *out) {
    // The C runtime keeps localtime's result per thread.
    const struct tm *local = localtime(&t);
    if (local == nullptr) {
        return false;
    }
    *out = *local;
    return true;
}
