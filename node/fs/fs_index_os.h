// File calls of the index database outside SQLite, over the platform layer.
#pragma once

#include <cstdint>

// 1 when the path exists, else 0.
int fs_os_exists(const char *path);
// 0 also when the file did not exist.
int fs_os_delete(const char *path);
// CRC-32 of the whole file (0 for an empty one), read in windows. Error of
// the open, 12289 when its size cannot be read or it reads short.
int fs_os_crc_file(const char *path, uint32_t *crc);
// Last-write time (seconds since 1970) and size.
int fs_os_file_info(const char *path, uint32_t *mtime, uint64_t *size);
// Wall clock, seconds since 1970.
int fs_os_time_now(uint32_t *now);
