#pragma once

#include <cstdint>

namespace kq {

// The helper library's own last-error code for a missing or bad argument.
inline constexpr uint32_t error_bad_argument = 20100001;

// Sets the calling thread's last error, as the system's SetLastError does.
void set_last_error(uint32_t code);
uint32_t get_last_error();

}  // namespace kq
