/*
 * Implements the file calls on POSIX descriptors. Public calls first turn the path into its native
 * form through the shared code, then ask the fault hook, then make the system call, retrying it
 * while it fails with EINTR. Reads and writes go through one positioned helper that never moves
 * the descriptor's offset, and each write is followed by fdatasync. Growth reserves the blocks and
 * then sets the size, shrinking back to the old size when either step fails. The folder and root
 * helpers answer the shared folder-creation code in its own result codes.
 */
#include "platform/vx_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/str_util.h"
#include "common/vx_errors.h"
#include "platform/vx_fs_fault.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"

int vx_fs_close(vx_file_handle *handle) {
    // Any negative value counts as already closed, and the result is 0.
    if (handle == NULL || *handle < 0) {
        return VX_OK;
    }
    // The handle is cleared before close, so a second close on the same variable does nothing.
    int fd = *handle;
    *handle = VX_INVALID_FILE;
    // The descriptor is gone even when close reports EINTR: never retry.
    return close(fd) == 0 || errno == EINTR ? VX_OK : errno;
}

typedef ssize_t (*io_fn)(int fd, void *buf, size_t n, off_t offset);

// Adapts pwrite to the non-const buffer of io_fn, so that pread and writes share io_at.
static ssize_t write_fn(int fd, void *buf, size_t n, off_t offset) {
    return pwrite(fd, buf, n, offset);
}

// One positioned read or write, retried only when interrupted.
static int io_at(io_fn fn, uint32_t *count, vx_file_handle handle, void *buf, uint32_t n,
                 uint64_t offset) {
    // With n == 0 both buf and count may be NULL.
    if ((buf == NULL || count == NULL) && n > 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    ssize_t done;
    do {
        done = fn(handle, buf, n, (off_t)offset);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        return errno;
    }
    // count is optional when n is 0, and done never exceeds n, so it fits in 32 bits.
    if (count != NULL) {
        *count = (uint32_t)done;
    }
    return VX_OK;
}

// An injected fault: a short answer does half of n.
static int faulted_io(int op, io_fn fn, uint32_t *count, vx_file_handle handle, void *buf,
                      uint32_t n, uint64_t offset) {
    int fault = vx_fs_fault(op, NULL);
    if (fault > 0) {
        return fault;
    }
    // A short fault asks for half the bytes and still reports success: for n = 4096, 2048 bytes
    // are written and *count is 2048.
    return io_at(fn, count, handle, buf, fault == VX_FS_FAULT_SHORT ? n / 2 : n, offset);
}

int vx_fs_read_at(uint32_t *count, vx_file_handle handle, void *buf, uint32_t n, uint64_t offset) {
    return faulted_io(VX_FS_OP_READ, pread, count, handle, buf, n, offset);
}

int vx_fs_write_at(uint32_t *count, vx_file_handle handle, const void *buf, uint32_t n,
                   uint64_t offset) {
    int rc = faulted_io(VX_FS_OP_WRITE, write_fn, count, handle, (void *)buf, n, offset);
    if (rc != VX_OK) {
        return rc;
    }
    // The bytes have already been written when this fault fails the call; only the flush is
    // skipped.
    int fault = vx_fs_fault(VX_FS_OP_FSYNC, NULL);
    if (fault != 0) {
        return fault > 0 ? fault : (int)VX_FS_FAULT_ERROR;
    }
    // fdatasync flushes the data and the metadata needed to read it back, such as a grown size.
    return fdatasync(handle) == 0 ? VX_OK : errno;
}

int vx_fs_seek(vx_file_handle handle, uint64_t offset) {
    return lseek(handle, (off_t)offset, SEEK_SET) < 0 ? errno : VX_OK;
}

// The size or the last write time of the file, whichever is asked.
static int file_stat(vx_file_handle handle, uint64_t *size, uint32_t *mtime) {
    struct stat st;
    // At least one output must be asked for.
    if (size == NULL && mtime == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (fstat(handle, &st) != 0) {
        return errno;
    }
    if (size != NULL) {
        *size = (uint64_t)st.st_size;
    }
    if (mtime != NULL) {
        *mtime = (uint32_t)st.st_mtime;
    }
    return VX_OK;
}

int vx_fs_get_size(uint64_t *out, vx_file_handle handle) {
    return file_stat(handle, out, NULL);
}

int vx_fs_get_mtime(vx_file_handle handle, uint32_t *out) {
    return file_stat(handle, NULL, out);
}

int vx_fs_enlarge(vx_file_handle handle, uint64_t new_size, uint64_t *size) {
    uint64_t old_size = 0;
    int rc = vx_fs_enlarge_check(handle, new_size, size, &old_size);
    if (rc != VX_OK) {
        return rc;
    }
    int fault = vx_fs_fault(VX_FS_OP_ENLARGE, NULL);
    // A short fault leaves the file halfway: old 1000 and new 3000 give 2000 bytes and 3172. When
    // that ftruncate fails, the next branch restores the old size.
    if (fault == VX_FS_FAULT_SHORT && ftruncate(handle, (off_t)(old_size + new_size) / 2) == 0) {
        return VX_ERR_FILE_SIZE;
    }
    // Reserving the blocks first makes a full disk fail here rather than on
    // a later write into the grown part.
    if (fault != 0 ||
        (!vx_fs_sparse_enlarge() && posix_fallocate(handle, 0, (off_t)new_size) != 0) ||
        ftruncate(handle, (off_t)new_size) != 0) {
        // The shrink back is retried only on EINTR; whether it succeeds or not, the result is
        // 3172.
        int restored;
        do {
            restored = ftruncate(handle, (off_t)old_size);
        } while (restored != 0 && errno == EINTR);
        return VX_ERR_FILE_SIZE;
    }
    *size = new_size;
    return VX_OK;
}

int vx_default_free_space(const char *path, uint64_t *out) {
    struct statvfs st;
    if (statvfs(path, &st) != 0) {
        return errno;
    }
    *out = (uint64_t)st.f_bavail * (uint64_t)st.f_frsize;
    return VX_OK;
}

// Only a missing buffer is refused.
int vx_fs_path_to_utf8(char *buffer, uint32_t n) {
    (void)n;
    return buffer == NULL ? VX_ERR_BAD_ARGUMENT : VX_OK;
}

int vx_fs_open(const char *path, vx_file_handle *out, int32_t mode) {
    char native[PATH_NORMALIZE_SIZE];
    int rc = vx_fs_open_check(path, out, native);
    if (rc != VX_OK) {
        return rc;
    }
    // Mode 2 is read-only; 0 opens read-write and needs the file; 1 and 3 open read-write and
    // create it. O_CLOEXEC keeps the descriptor from passing to programs started by exec.
    int flags = (mode == VX_FS_OPEN_READ ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    if (mode & 1) {
        flags |= O_CREAT;
    }
    int fd;
    do {
        // New files get 0666 less the process umask.
        fd = open(native, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    // A folder opens here but is no file to the callers.
    struct stat st;
    rc = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : VX_OK;
    if (rc != VX_OK) {
        close(fd);
        return rc;
    }
    // The result is ignored, because the advice changes only speed.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    *out = fd;
    return VX_OK;
}

void vx_fs_prefetch(vx_file_handle handle, uint64_t offset, uint64_t n) {
    // offset + n must fit a signed 64-bit off_t: offset INT64_MAX - 10 with n = 11 is skipped.
    if (handle >= 0 && n > 0 && offset <= INT64_MAX && n <= INT64_MAX - offset) {
        (void)posix_fadvise(handle, (off_t)offset, (off_t)n, POSIX_FADV_WILLNEED);
    }
}

int vx_fs_delete(const char *path) {
    char native[PATH_NORMALIZE_SIZE];
    int rc = vx_fs_native_path(native, path);
    // The result is the normalisation error or unlink's errno.
    if (rc == VX_OK && unlink(native) != 0) {
        rc = errno;
    }
    return rc;
}

bool vx_fs_exists(const char *path) {
    char native[PATH_NORMALIZE_SIZE];
    struct stat st;
    // stat follows links, and a folder counts as existing.
    return vx_fs_native_path(native, path) == VX_OK && stat(native, &st) == 0;
}

int vx_fs_os_mkdir(const char *path) {
    if (mkdir(path, 0777) == 0) {
        return VX_OK;
    }
    if (errno == EEXIST) {
        struct stat st;
        // EEXIST is success only when a folder stands there; a file, anything else, or a failing
        // stat gives 12294.
        return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? (int)VX_OK : (int)VX_ERR_PATH_IS_FILE;
    }
    // ENOENT tells make_dir to create the parents and try again.
    return errno == ENOENT ? (int)VX_FS_PARENT_MISSING : (int)VX_ERR_MAKE_DIR;
}

// Only the empty prefix is the root: for "/a" the separator is at 0, so len is 0.
bool vx_fs_os_is_root(const char *path, size_t len) {
    (void)path;
    return len == 0;
}
