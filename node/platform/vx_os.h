// What the code shared by both systems asks of each system's own files.
// Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/vx_fs.h"
#include "platform/vx_handle.h"
#include "platform/vx_socket.h"
#include "platform/vx_thread.h"

// ---- files and folders ----

// The separator of the system's paths.
#if defined(_WIN32)
enum { VX_FS_SEP = '\\' };
#else
enum { VX_FS_SEP = '/' };
#endif

// The checks before vx_fs_open opens: 0 with the native path in native
// (PATH_NORMALIZE_SIZE bytes) and *out invalid, or the call's result.
int vx_fs_open_check(const char *path, vx_file_handle *out, char *native);

// The checks before vx_fs_enlarge grows the file: 0 with the file's size
// in *old_size, or the call's result (1624, 3172, 3174, the system error).
int vx_fs_enlarge_check(vx_file_handle handle, uint64_t new_size, const uint64_t *size,
                        uint64_t *old_size);

// Renames from over to (native paths), the name change durable when it returns.
int vx_fs_os_rename(char *from, char *to);

// What an injected fault without a code of its own fails with: an I/O error.
#if defined(_WIN32)
enum { VX_FS_FAULT_ERROR = 29 };  // ERROR_WRITE_FAULT
#else
enum { VX_FS_FAULT_ERROR = 5 };  // EIO
#endif

// vx_fs_os_mkdir's answer when a folder above path is missing.
enum { VX_FS_PARENT_MISSING = -3 };

// Creates the one folder path: 0 (also when a folder is there already), 12294
// when a file stands there, VX_FS_PARENT_MISSING, or 12293.
int vx_fs_os_mkdir(const char *path);

// True when the first len characters of path name a root that always exists
// (the file system's root, a drive).
bool vx_fs_os_is_root(const char *path, size_t len);

// ---- threads and events ----

// A new auto-reset (manual 0) or manual-reset event, clear.
int vx_event_os_create(vx_handle *out, int manual);

// What a new thread is handed: it runs vx_thread_run_start(start).
typedef struct vx_thread_start {
    vx_thread_entry entry;
    void *arg;
} vx_thread_start;

// Starts a thread on start (which it then owns) with at least stack_size
// bytes of stack; *out is its handle. 0 or the system error.
int vx_thread_os_create(vx_handle *out, uint32_t stack_size, vx_thread_start *start);
// Runs the entry of start on the new thread and frees start.
uint32_t vx_thread_run_start(vx_thread_start *start);

#if defined(_WIN32)
// True when the event is set; the look leaves it as it was.
bool vx_event_peek(vx_handle event);
#else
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
// Local broken-down time of t seconds since 1970; false when it cannot be
// converted.
bool vx_os_local_time(int64_t t, struct tm *out);
