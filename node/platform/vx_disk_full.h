// Whether an error code from the file calls means the volume (or the user's
// quota on it) is full. The node's own "a write moved nothing" code is
// ENOSPC on both platforms; the system's codes differ.
#pragma once

#include <cerrno>

#if defined(_WIN32)
enum { VX_WIN_ERROR_HANDLE_DISK_FULL = 39, VX_WIN_ERROR_DISK_FULL = 112 };
#endif

inline bool vx_is_disk_full(int err) {
#if defined(_WIN32)
    return err == ENOSPC || err == VX_WIN_ERROR_DISK_FULL || err == VX_WIN_ERROR_HANDLE_DISK_FULL;
#else
    return err == ENOSPC || err == EDQUOT;
#endif
}
