/*
 * Thin wrappers over the platform file and clock layer for the index database. Each call that
 * opens a file closes its handle before returning, so no state outlives a call.
 */
#include "fs/fs_index_os.h"

#include <errno.h>

#include "common/crc32.h"
#include "common/mempool.h"
#include "fs/fs_errors.h"
#include "platform/vx_fs.h"
#include "platform/vx_time.h"

int fs_os_exists(const char *path) {
    return vx_fs_exists(path) ? 1 : 0;
}

int fs_os_delete(const char *path) {
    int rc = vx_fs_delete(path);
    // A missing file counts as deleted, so deleting twice succeeds.
    return rc == ENOENT ? 0 : rc;
}

int fs_os_crc_file(const char *path, uint32_t *crc) {
    *crc = 0;
    vx_file_handle handle = VX_INVALID_FILE;
    int rc = vx_fs_open(path, &handle, VX_FS_OPEN_READ);
    if (rc != VX_OK) {
        return rc;
    }
    // Reads go through a buffer of at most 1 MiB: a 3 MiB file takes three reads of one window
    // each.
    const uint32_t window = 1 << 20;
    uint64_t bytes = 0;
    uint8_t *buf = nullptr;
    // Sizes above UINT32_MAX are refused because the read counters are 32-bit.
    if (vx_fs_get_size(&bytes, handle) != VX_OK || bytes > UINT32_MAX) {
        rc = FS_ERR_READ;
    } else if (bytes > 0) {
        uint32_t n = (uint32_t)bytes;
        rc = vx_malloc(n < window ? n : window, &buf);
        vx_fs_prefetch(handle, 0, n);
        uint32_t c = 0;
        for (uint32_t done = 0; rc == VX_OK && done < n;) {
            uint32_t want = n - done < window ? n - done : window;
            uint32_t got = 0;
            // A zero-byte read is taken as a short file, which also keeps the loop from spinning
            // if the file shrank.
            if (vx_fs_read_at(&got, handle, buf, want, done) != VX_OK || got == 0) {
                rc = FS_ERR_READ;
                break;
            }
            c = crc32_update(c, buf, got);
            done += got;
        }
        if (rc == VX_OK) {
            *crc = c;
        }
    }
    vx_free(buf);
    vx_fs_close(&handle);
    return rc;
}

int fs_os_file_info(const char *path, uint32_t *mtime, uint64_t *size) {
    vx_file_handle handle = VX_INVALID_FILE;
    int rc = vx_fs_open(path, &handle, VX_FS_OPEN_READ);
    if (rc != VX_OK) {
        return rc;
    }
    rc = vx_fs_get_mtime(handle, mtime);
    if (rc == VX_OK) {
        rc = vx_fs_get_size(size, handle);
    }
    vx_fs_close(&handle);
    return rc;
}

int fs_os_time_now(uint32_t *now) {
    return vx_time(now);
}
