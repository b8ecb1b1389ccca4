/*
 * Implements the file calls on Win32 handles, stored narrowed in the 32-bit vx_file_handle. Reads
 * and writes pass their offset in an OVERLAPPED record and the fault hook is asked first; each
 * write is then flushed. Growth moves the file pointer and sets the end of the file, and on
 * failure sets it back at the old size. Prefetch does nothing. Path text is converted from the
 * ANSI code page to UTF-8 by way of UTF-16 in a pooled scratch buffer.
 */
#include "platform/vx_fs.h"

#include "platform/vx_win32.h"

#include <cstring>

#include "common/mempool.h"
#include "common/str_util.h"
#include "common/vx_errors.h"
#include "platform/vx_fs_fault.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"

static HANDLE as_native(vx_file_handle handle) {
    // Widens the stored value back through intptr_t.
    return (HANDLE)(intptr_t)handle;
}

int vx_fs_open(const char *path, vx_file_handle *out, int32_t mode) {
    char native[PATH_NORMALIZE_SIZE];
    int rc = vx_fs_open_check(path, out, native);
    if (rc != VX_OK) {
        return rc;
    }
    // Mode 2 is read-only and any other mode reads and writes; odd modes use OPEN_ALWAYS, which
    // creates a missing file. Other handles may open the file for reading and writing alongside
    // this one.
    DWORD access = mode == VX_FS_OPEN_READ ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // A folder fails here with access denied: no backup-semantics flag.
    HANDLE h = CreateFileA(native, access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           (mode & 1) ? OPEN_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        return (int)GetLastError();
    }
    *out = (vx_file_handle)(intptr_t)h;
    return VX_OK;
}

int vx_fs_close(vx_file_handle *handle) {
    // Only VX_INVALID_FILE counts as closed; the handle is cleared before CloseHandle, so a second
    // close does nothing.
    if (handle == NULL || *handle == VX_INVALID_FILE) {
        return VX_OK;
    }
    HANDLE h = as_native(*handle);
    *handle = VX_INVALID_FILE;
    return CloseHandle(h) ? VX_OK : (int)GetLastError();
}

// One positioned read or write: the offset travels with the call, so
// threads sharing the handle never race on its file pointer.
static int io_at(bool writing, uint32_t *count, vx_file_handle handle, void *buf, uint32_t n,
                 uint64_t offset) {
    if ((buf == NULL || count == NULL) && n > 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    // The offset is split into two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = (DWORD)offset;
    at.OffsetHigh = (DWORD)(offset >> 32);
    DWORD done = 0;
    BOOL ok = writing ? WriteFile(as_native(handle), buf, n, &done, &at)
                      : ReadFile(as_native(handle), buf, n, &done, &at);
    if (!ok) {
        DWORD err = GetLastError();
        // A positioned read at or past the end reports it instead of 0 bytes.
        if (writing || err != ERROR_HANDLE_EOF) {
            return (int)err;
        }
        // The read then reports 0 bytes and succeeds.
        done = 0;
    }
    if (count != NULL) {
        *count = (uint32_t)done;
    }
    return VX_OK;
}

// An injected fault: a short answer does half of n.
static int faulted_io(int op, uint32_t *count, vx_file_handle handle, void *buf, uint32_t n,
                      uint64_t offset) {
    int fault = vx_fs_fault(op, NULL);
    if (fault > 0) {
        return fault;
    }
    // A short fault halves n, and success is reported with the smaller count.
    return io_at(op == VX_FS_OP_WRITE, count, handle, buf, fault == VX_FS_FAULT_SHORT ? n / 2 : n,
                 offset);
}

int vx_fs_read_at(uint32_t *count, vx_file_handle handle, void *buf, uint32_t n, uint64_t offset) {
    return faulted_io(VX_FS_OP_READ, count, handle, buf, n, offset);
}

int vx_fs_write_at(uint32_t *count, vx_file_handle handle, const void *buf, uint32_t n,
                   uint64_t offset) {
    int rc = faulted_io(VX_FS_OP_WRITE, count, handle, (void *)buf, n, offset);
    if (rc != VX_OK) {
        return rc;
    }
    int fault = vx_fs_fault(VX_FS_OP_FSYNC, NULL);
    if (fault != 0) {
        return fault > 0 ? fault : (int)VX_FS_FAULT_ERROR;
    }
    // FlushFileBuffers flushes all of the file's buffered data, not just this range.
    return FlushFileBuffers(as_native(handle)) ? VX_OK : (int)GetLastError();
}

void vx_fs_prefetch(vx_file_handle handle, uint64_t offset, uint64_t n) {
    // The system has no read-ahead advice for one range; the cache reads on demand.
    (void)handle;
    (void)offset;
    (void)n;
}

// Moves the file pointer to the absolute offset.
static int seek_to(HANDLE h, uint64_t offset) {
    LONG high = (LONG)(offset >> 32);
    // A high offset can return INVALID_SET_FILE_POINTER as a valid low part, so the cleared last
    // error tells success from failure.
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(h, (LONG)(DWORD)offset, &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        return (int)GetLastError();
    }
    return VX_OK;
}

int vx_fs_seek(vx_file_handle handle, uint64_t offset) {
    return seek_to(as_native(handle), offset);
}

int vx_fs_get_size(uint64_t *out, vx_file_handle handle) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(as_native(handle), &size)) {
        return (int)GetLastError();
    }
    *out = (uint64_t)size.QuadPart;
    return VX_OK;
}

int vx_fs_get_mtime(vx_file_handle handle, uint32_t *out) {
    // 100 ns units from 1601 to 1970.
    const uint64_t unix_epoch = 116444736000000000ull;
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    FILETIME written;
    if (!GetFileTime(as_native(handle), NULL, NULL, &written)) {
        return (int)GetLastError();
    }
    // FILETIME joins into 100 ns ticks; unix_epoch + 10000000 gives 1 second, and times up to 1970
    // give 0.
    uint64_t t = ((uint64_t)written.dwHighDateTime << 32) | written.dwLowDateTime;
    *out = t <= unix_epoch ? 0 : (uint32_t)((t - unix_epoch) / 10000000u);
    return VX_OK;
}

// Sets the end of the file at size.
static bool set_end(HANDLE h, uint64_t size) {
    // This moves the handle's file pointer as a side effect.
    return seek_to(h, size) == VX_OK && SetEndOfFile(h);
}

int vx_fs_enlarge(vx_file_handle handle, uint64_t new_size, uint64_t *size) {
    // The end is set at an absolute offset: the handle's position does not matter.
    uint64_t old_size = 0;
    int rc = vx_fs_enlarge_check(handle, new_size, size, &old_size);
    if (rc != VX_OK) {
        return rc;
    }
    HANDLE h = as_native(handle);
    int fault = vx_fs_fault(VX_FS_OP_ENLARGE, NULL);
    // A short fault stops halfway, so old 1000 and new 3000 leave 2000 bytes and give 3172.
    if (fault == VX_FS_FAULT_SHORT && set_end(h, (old_size + new_size) / 2)) {
        return VX_ERR_FILE_SIZE;
    }
    if (fault != 0 || !set_end(h, new_size)) {
        // The result of the reset is not checked; the call returns 3172 either way.
        set_end(h, old_size);
        return VX_ERR_FILE_SIZE;
    }
    *size = new_size;
    return VX_OK;
}

int vx_fs_delete(const char *path) {
    char native[PATH_NORMALIZE_SIZE];
    int rc = vx_fs_native_path(native, path);
    if (rc == VX_OK && !DeleteFileA(native)) {
        rc = (int)GetLastError();
    }
    return rc;
}

bool vx_fs_exists(const char *path) {
    char native[PATH_NORMALIZE_SIZE];
    // Readable attributes count as existing, folders included.
    return vx_fs_native_path(native, path) == VX_OK &&
           GetFileAttributesA(native) != INVALID_FILE_ATTRIBUTES;
}

int vx_default_free_space(const char *path, uint64_t *out) {
    ULARGE_INTEGER avail;
    // avail is the byte count free to the calling user, which can be less than the volume's total
    // free space.
    if (!GetDiskFreeSpaceExA(path, &avail, NULL, NULL)) {
        return (int)GetLastError();
    }
    *out = (uint64_t)avail.QuadPart;
    return VX_OK;
}

static bool is_folder(const char *path) {
    DWORD attrs = GetFileAttributesA(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int vx_fs_os_mkdir(const char *path) {
    if (CreateDirectoryA(path, NULL)) {
        return VX_OK;
    }
    DWORD err = GetLastError();
    // A drive's root refuses creation with access denied rather than "exists".
    if (is_folder(path)) {
        return VX_OK;
    }
    // An existing entry that is not a folder is a file in the way.
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
        return VX_ERR_PATH_IS_FILE;
    }
    // PATH_NOT_FOUND means a parent folder is missing, so make_dir creates the parents and tries
    // again.
    return err == ERROR_PATH_NOT_FOUND ? (int)VX_FS_PARENT_MISSING : (int)VX_ERR_MAKE_DIR;
}

bool vx_fs_os_is_root(const char *path, size_t len) {
    // For "C:\\a" the separator is at 2, so len is 2 and the drive counts as root.
    return len == 0 || (len == 2 && path[1] == ':');
}

int vx_fs_path_to_utf8(char *buffer, uint32_t n) {
    if (buffer == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (n == 0) {
        return VX_OK;
    }
    // At least 1024 bytes: n = 100 gives 1024 bytes (512 WCHARs), and n = 1000 gives 2001 (1000
    // WCHARs).
    uint32_t scratch_bytes = 2 * n + 1 > 1024 ? 2 * n + 1 : 1024;
    WCHAR *wide = NULL;
    int rc = vx_malloc(scratch_bytes, &wide);
    if (rc != VX_OK) {
        return rc;
    }
    int chars = (int)(scratch_bytes / sizeof(WCHAR));
    int len = (int)strnlen(buffer, n);
    // One WCHAR is kept in reserve; the result is 0 on failure.
    int wide_len = MultiByteToWideChar(CP_ACP, 0, buffer, len, wide, chars - 1);
    int out_len = 0;
    if (wide_len > 0 || len == 0) {
        // At most n - 1 bytes are written, leaving room for the terminator.
        out_len = WideCharToMultiByte(CP_UTF8, 0, wide, wide_len, buffer, (int)n - 1, NULL, NULL);
    }
    // An empty string stays empty: failures of the zero-length conversions are ignored and
    // buffer[0] is rewritten as the terminator.
    if ((wide_len == 0 || out_len == 0) && len > 0) {
        rc = (int)GetLastError();
    } else {
        buffer[out_len] = '\0';
    }
    vx_free(wide);
    return rc;
}
