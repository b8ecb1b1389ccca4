// The system clocks and time zone, read and set the way each system does,
// for the clock tests.
#pragma once

#include <cstdint>

namespace clock_test {

// Makes the C runtime's local time follow tz (POSIX TZ form, e.g. "ZZZ-2").
void set_tz(const char *tz);
// The system's own monotonic milliseconds, as the tick count's default reads them.
uint64_t system_tick_ms();
// The system's wall clock in whole seconds since 1970.
uint32_t system_wall_seconds();

}  // namespace clock_test
