// Files and folders.
//
// Every path is at most 1023 characters; '/' and '\\' both separate folders.
// Calls return 0, one of the codes below, or the system error.
#pragma once

#include <cstdint>

typedef int32_t vx_file_handle;
enum { VX_INVALID_FILE = -1 };

int vx_fs_close(vx_file_handle *handle);  // closes when valid and invalidates *handle

// One read or write of n bytes at offset; the count done goes to *count. A
// write reaches the disk before the call returns. 1624 when buf or count is
// missing with n > 0.
int vx_fs_read_at(uint32_t *count, vx_file_handle handle, void *buf, uint32_t n, uint64_t offset);
int vx_fs_write_at(uint32_t *count, vx_file_handle handle, const void *buf, uint32_t n,
                   uint64_t offset);

int vx_fs_seek(vx_file_handle handle, uint64_t offset);
int vx_fs_get_size(uint64_t *out, vx_file_handle handle);
// Last write time in seconds since 1970-01-01 UTC.
int vx_fs_get_mtime(vx_file_handle handle, uint32_t *out);

// Grows the file to exactly new_size and stores it in *size. 3172 when the
// file is already larger or cannot be grown (its size is then unchanged);
// 3174 when new_size needs more than 32 bits.
int vx_fs_enlarge(vx_file_handle handle, uint64_t new_size, uint64_t *size);

// Bytes available to the caller on a volume are asked through the free
// space hook (vx_platform_hooks.h).

// Converts a path buffer of n bytes from the ANSI code page to UTF-8 in
// place. Here both are UTF-8, so the text stays as it is.
int vx_fs_path_to_utf8(char *buffer, uint32_t n);
