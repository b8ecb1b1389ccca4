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

bool vx_os_local_time(int64_t t, struct tm *out) {
    // Seconds in 400 Gregorian years: the calendar and its weekdays repeat.
    const __time64_t cycle = (__time64_t)146097 * 86400;
    // The C runtime keeps the result per thread. It refuses local times
    // before 1970, which a zone west of UTC gives for the first hours: those
    // are read 400 years later.
    __time64_t seconds = t;
    const struct tm *local = _localtime64(&seconds);
    int years_back = 0;
    if (local == nullptr && t >= 0 && t < cycle) {
        seconds = t + cycle;
        local = _localtime64(&seconds);
        years_back = 400;
    }
    if (local == nullptr) {
        return false;
    }
    *out = *local;
    out->tm_year -= years_back;
    return true;
}
