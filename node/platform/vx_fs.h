// Files and folders.
//
// Every path is at most 1023 characters; '/' and '\\' both separate folders.
// Calls return 0, one of the codes below, or the system error.
#pragma once

#include <cstdint>

typedef int32_t vx_file_handle;
enum { VX_INVALID_FILE = -1 };

enum {
    VX_FS_OPEN_READ = 2,  // read only; the file must exist
    // Any other mode opens for reading and writing: odd modes create the
    // file when it is missing, even modes require it.
};

// 1624 / 1424 for a path that cannot be normalised. A folder is refused (EISDIR).
int vx_fs_open(const char *path, vx_file_handle *out, int32_t mode);
int vx_fs_close(vx_file_handle *handle);  // closes when valid and invalidates *handle

// One read or write of n bytes at offset; the count done goes to *count. A
// write reaches the disk before the call returns. 1624 when buf or count is
// missing with n > 0.
int vx_fs_read_at(uint32_t *count, vx_file_handle handle, void *buf, uint32_t n, uint64_t offset);
int vx_fs_write_at(uint32_t *count, vx_file_handle handle, const void *buf, uint32_t n,
                   uint64_t offset);

// Starts reading [offset, offset + n) into the system's cache for the reads
// that follow; files are opened for random access, so nothing else reads
// ahead. Advice only: a failure changes nothing but speed.
void vx_fs_prefetch(vx_file_handle handle, uint64_t offset, uint64_t n);

int vx_fs_seek(vx_file_handle handle, uint64_t offset);
int vx_fs_get_size(uint64_t *out, vx_file_handle handle);
// Last write time in seconds since 1970-01-01 UTC.
int vx_fs_get_mtime(vx_file_handle handle, uint32_t *out);

// Grows the file to exactly new_size and stores it in *size. 3172 when the
// file is already larger or cannot be grown (its size is then unchanged);
// 3174 when new_size needs more than 32 bits.
int vx_fs_enlarge(vx_file_handle handle, uint64_t new_size, uint64_t *size);

int vx_fs_delete(const char *path);
// The system's form of path (PATH_NORMALIZE_SIZE bytes): normalised, with '/'
// between folders. 1624 / 1424 when path cannot be normalised.
int vx_fs_native_path(char *out, const char *path);
// True when the path's attributes can be read.
bool vx_fs_exists(const char *path);
// Bytes available to the caller on the volume of path (free space hook).
int vx_fs_get_free_space(const char *path, uint64_t *out);

// Creates the folder path and any missing parents. 0 when it exists already;
// 12294 when a file stands in the way; 3082 when no existing parent is left
// to cut back to; 12293 for any other failure.
int vx_fs_make_dirs(const char *path);
int vx_fs_make_parent_dirs(const char *path);

// Converts a path buffer of n bytes from the ANSI code page to UTF-8 in
// place. Here both are UTF-8, so the text stays as it is.
int vx_fs_path_to_utf8(char *buffer, uint32_t n);
