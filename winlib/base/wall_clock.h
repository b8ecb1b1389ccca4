#pragma once

#include <cstdint>

namespace kq {

// Seconds since 1970 as the C runtime's time gives them; tests install a
// hook (nullptr restores the system clock).
using wall_clock_hook = int64_t (*)();
int64_t wall_clock_seconds();
void set_wall_clock_hook(wall_clock_hook hook);

}  // namespace kq
