// What the code shared by both systems asks of each system's own files.
// Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/vx_handle.h"
#include "platform/vx_socket.h"

// ---- files and folders ----

// The separator of the system's paths.
#if defined(_WIN32)
enum { VX_FS_SEP = '\\' };
#else
enum { VX_FS_SEP = '/' };
#endif

// vx_fs_os_mkdir's answer when a folder above path is missing.
enum { VX_FS_PARENT_MISSING = -3 };

// Creates the one folder path: 0 (also when a folder is there already), 12294
// when a file stands there, VX_FS_PARENT_MISSING, or 12293.
int vx_fs_os_mkdir(const char *path);

// True when the first len characters of path name a root that always exists
// (the file system's root, a drive).
bool vx_fs_os_is_root(const char *path, size_t len);

#if !defined(_WIN32)
// The descriptor that polls readable exactly while the event is set, for the
// layer's own waits (vx_poll). 1624 for a handle that is no event.
int vx_event_get_fd(vx_handle event, int *out);
#endif

// ---- sockets ----

// The socket fault hook's answer for one call: 0 without a hook.
int vx_socket_injected_fault(int call, vx_socket s);

// ---- name resolution ----

// The layer's code for a failure code of the system's resolver; saved_errno
// is errno right after the call.
int vx_resolve_os_error(int code, int saved_errno);

// ---- clocks ----

// The system's monotonic milliseconds and its wall clock in ms since 1970.
int vx_os_monotonic_ms(uint64_t *ms);
int vx_os_wall_ms(int64_t *ms);
// Local broken-down time of t; false when it cannot be converted.
bool vx_os_local_time(time_t t, struct tm *out);
