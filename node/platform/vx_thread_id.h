// The calling thread's system-wide id, as log lines show it.
#pragma once

#include <cstdint>

// Always 0.
int vx_thread_current_id(uint32_t *out);
