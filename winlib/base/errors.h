#pragma once

#include <cstdint>

#include "kqwin32/windows.h"

namespace kq {

// The helper library's own last-error code for a missing or bad argument,
// set with SetLastError.
inline constexpr DWORD error_bad_argument = 20100001;

}  // namespace kq
