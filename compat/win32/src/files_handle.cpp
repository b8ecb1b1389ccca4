// File handles: CreateFileW and the calls on an open file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files_internal.h"
#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/system_info.h"
#include "kqwin32/text.h"

namespace compat::files {

namespace {

// Owns one descriptor and closes it when the object is destroyed; copying is deleted, so no second
// object can close the same descriptor. The fields are fixed at open, and readable and writable
// record the access asked for in CreateFileW, which each call checks.
class FileObject : public KernelObject {
  public:
    FileObject(int fd, ResolvedPath path, bool readable, bool writable)
        : fd(fd), path(std::move(path)), readable(readable), writable(writable) {}
    ~FileObject() override { ::close(fd); }
    FileObject(const FileObject &) = delete;
    FileObject &operator=(const FileObject &) = delete;

    const int fd;
    const ResolvedPath path;
    const bool readable;
    const bool writable;
};

// These are the attribute bits CreateFileW accepts in dwFlagsAndAttributes;
// FILE_FLAG_SEQUENTIAL_SCAN is also accepted and then ignored.
constexpr DWORD kAttributeBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                 FILE_ATTRIBUTE_NORMAL;

// The machine.ini fault switch: [write_faults] <path> = zero | disk_full.
enum class WriteFault { none, zero, disk_full };

// Looks up the handle's Windows path, as UTF-8, in the write_faults section on every WriteFile
// call. A value other than "zero" or "disk_full" means no fault.
WriteFault write_fault_for(const ResolvedPath &path) {
    auto value = machine_ini()->value("write_faults", to_utf8(path.win));
    if (!value) {
        return WriteFault::none;
    }
    if (*value == "zero") {
        return WriteFault::zero;
    }
    return *value == "disk_full" ? WriteFault::disk_full : WriteFault::none;
}

// Takes the lock the share mode asks for. Without delete sharing a shared
// lock (deletes and moves then see the file in use); without read or write
// sharing an exclusive one. Every opener at least checks that nobody holds
// the file exclusively.
bool take_share_lock(int fd, DWORD share) {
    // Examples: sharing READ only keeps a shared lock, so DeleteFileW's exclusive probe fails.
    // Sharing READ, WRITE and DELETE takes a shared lock and drops it at once, which only checks
    // that nobody holds the file exclusively. Sharing nothing keeps an exclusive lock, so every
    // later CreateFileW on the file fails.
    bool exclusive = (share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0;
    bool hold = exclusive || (share & FILE_SHARE_DELETE) == 0;
    // LOCK_NB makes a conflict fail at once instead of waiting. flock locks belong to the open
    // descriptor, so closing fd releases them.
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        return false;
    }
    if (!hold) {
        ::flock(fd, LOCK_UN);
    }
    return true;
}

}  // namespace

// Returns a new close-on-exec descriptor for the same open file, which the caller must close. The
// result is -1 when the handle is not a file or the duplication fails.
int duplicate_descriptor(HANDLE file) {
    auto object = lookup_handle_as<FileObject>(file);
    if (!object) {
        return -1;
    }
    int fd = ::fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        set_last_error_from_errno(errno);
    }
    return fd;
}

}  // namespace compat::files

using compat::files::fail;
using compat::files::fail_errno;
using compat::files::FileObject;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)lpSecurityAttributes;
    // Device paths skip every check below and go to open_device.
    if (compat::is_device_path(lpFileName)) {
        return compat::open_device(lpFileName, dwDesiredAccess, dwShareMode);
    }
    const DWORD known_flags = compat::files::kAttributeBits | FILE_FLAG_SEQUENTIAL_SCAN;
    // Refuses any unsupported access, share or flag bit, a disposition outside
    // CREATE_NEW..TRUNCATE_EXISTING, a template handle, and TRUNCATE_EXISTING without write
    // access.
    if ((dwDesiredAccess & ~(GENERIC_READ | GENERIC_WRITE)) != 0 ||
        (dwShareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0 ||
        dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwFlagsAndAttributes & ~known_flags) != 0 || hTemplateFile != nullptr ||
        (dwCreationDisposition == TRUNCATE_EXISTING && (dwDesiredAccess & GENERIC_WRITE) == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto path = compat::resolve_path(lpFileName);
    if (!path) {
        return INVALID_HANDLE_VALUE;
    }
    bool readable = (dwDesiredAccess & GENERIC_READ) != 0;
    bool writable = (dwDesiredAccess & GENERIC_WRITE) != 0;
    // creates covers CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS; truncates covers CREATE_ALWAYS and
    // TRUNCATE_EXISTING.
    bool creates =
        dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != TRUNCATE_EXISTING;
    bool truncates =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
    if ((writable || creates) && compat::refuse_read_only(*path, "CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // stat follows links, so a link to a folder is refused like the folder itself. existed decides
    // below whether the file counts as new.
    bool existed = ::stat(path->host.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) {
        fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // This early check sets the error code, while O_EXCL still catches a file made after this
    // stat.
    if (existed && dwCreationDisposition == CREATE_NEW) {
        fail(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    // A file that is_read_only reports as read-only cannot be opened for writing or truncated.
    if (existed && (writable || truncates) && compat::files::is_read_only(st)) {
        fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC | (readable && writable ? O_RDWR : writable ? O_WRONLY : O_RDONLY);
    if (creates) {
        flags |= O_CREAT | (dwCreationDisposition == CREATE_NEW ? O_EXCL : 0);
    }
    // A new file with FILE_ATTRIBUTE_READONLY gets mode 0444, less the umask, and this open can
    // still write to it because it created the file.
    mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    int fd = ::open(path->host.c_str(), flags, mode);
    if (fd < 0) {
        compat::set_last_error_from_errno(errno, path->host, compat::ExistsAs::file_exists);
        return INVALID_HANDLE_VALUE;
    }
    // The lock comes before truncation, so a file held exclusively elsewhere is refused with its
    // data untouched. A file this call just created is removed again.
    if (!compat::files::take_share_lock(fd, dwShareMode)) {
        ::close(fd);
        if (!existed) {
            ::unlink(path->host.c_str());
        }
        fail(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // This is why O_TRUNC is not used: truncation waits until the lock is held.
    if (truncates && existed && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        fail_errno(err, path->host);
        return INVALID_HANDLE_VALUE;
    }
    // Stored bits are set only for a new file or for CREATE_ALWAYS, and NORMAL alone stores zero
    // bits. A new file without bits forgets any stale stored bits, while CREATE_ALWAYS on an
    // existing file without bits keeps the old ones.
    if (!existed || dwCreationDisposition == CREATE_ALWAYS) {
        DWORD bits = dwFlagsAndAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                             FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL);
        if (bits != 0) {
            compat::files::store_bits(*path, bits & ~FILE_ATTRIBUTE_NORMAL);
        } else if (!existed) {
            compat::files::forget_bits(*path);
        }
    }
    HANDLE handle = compat::insert_handle(
        std::make_shared<FileObject>(fd, std::move(*path), readable, writable));
    // Opening an existing file "always" reports that it existed.
    bool report_existing =
        existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
    SetLastError(report_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    auto file = compat::lookup_handle_as<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    // Overlapped I/O is refused, and a null buffer is allowed only for a read of zero bytes.
    if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToRead > 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *lpNumberOfBytesRead = 0;
    // The count is set to 0 before this check, so a refused read reports 0 bytes.
    if (!file->readable) {
        return fail(ERROR_ACCESS_DENIED);
    }
    auto *out = static_cast<char *>(lpBuffer);
    DWORD done = 0;
    // Loops because read may return fewer bytes than asked. Only end of file stops the loop early,
    // so a short count means end of file, and a read at end of file returns TRUE with 0.
    while (done < nNumberOfBytesToRead) {
        ssize_t n = ::read(file->fd, out + done, nNumberOfBytesToRead - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail_errno(errno, file->path.host);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<DWORD>(n);
    }
    *lpNumberOfBytesRead = done;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    auto file = compat::lookup_handle_as<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    if (lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToWrite > 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *lpNumberOfBytesWritten = 0;
    if (!file->writable) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // The fault applies after the parameter and access checks: "zero" returns TRUE with nothing
    // written and a count of 0, and "disk_full" fails without writing.
    switch (compat::files::write_fault_for(file->path)) {
        case compat::files::WriteFault::zero:
            return TRUE;
        case compat::files::WriteFault::disk_full:
            return fail(ERROR_DISK_FULL);
        case compat::files::WriteFault::none:
            break;
    }
    const auto *in = static_cast<const char *>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        ssize_t n = ::write(file->fd, in + done, nNumberOfBytesToWrite - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // On failure the count reports the bytes already written, and a write of 0 bytes is
        // treated as ENOSPC.
        if (n <= 0) {
            *lpNumberOfBytesWritten = done;
            return fail_errno(n == 0 ? ENOSPC : errno, file->path.host);
        }
        done += static_cast<DWORD>(n);
    }
    *lpNumberOfBytesWritten = done;
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    auto file = compat::lookup_handle_as<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    struct stat st;
    if (lpFileSize == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // The size comes from fstat on the open descriptor, so it includes data written through this
    // handle.
    if (::fstat(file->fd, &st) != 0) {
        return fail_errno(errno, file->path.host);
    }
    lpFileSize->QuadPart = st.st_size;
    return TRUE;
}

// INVALID_FILE_SIZE is also a possible low half, so success clears the last error and callers can
// tell the two cases apart. For 0x100000010 bytes, *lpFileSizeHigh gets 1 and the return value is
// 0x10.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) {
        return INVALID_FILE_SIZE;
    }
    if (lpFileSizeHigh != nullptr) {
        *lpFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size.QuadPart);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    auto file = compat::lookup_handle_as<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    // Any other method maps to -1 and is refused.
    int whence = dwMoveMethod == FILE_BEGIN     ? SEEK_SET
                 : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
                 : dwMoveMethod == FILE_END     ? SEEK_END
                                                : -1;
    if (whence < 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Seeking past the end is allowed; lseek fails with EINVAL on a negative result, which is
    // reported as ERROR_NEGATIVE_SEEK.
    off_t at = ::lseek(file->fd, liDistanceToMove.QuadPart, whence);
    if (at < 0) {
        return fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
    }
    if (lpNewFilePointer != nullptr) {
        lpNewFilePointer->QuadPart = at;
    }
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    LARGE_INTEGER distance;
    // With a high part, the distance is high:low as 64 bits, so low = -1 (0xFFFFFFFF) with high =
    // 0 moves forward 4294967295 bytes. Without it, low is sign-extended and -1 moves back one
    // byte.
    distance.QuadPart =
        lpDistanceToMoveHigh != nullptr
            ? static_cast<LONGLONG>(
                  (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                  static_cast<uint32_t>(lDistanceToMove))
            : lDistanceToMove;
    LARGE_INTEGER at;
    if (!SetFilePointerEx(hFile, distance, &at, dwMoveMethod)) {
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh != nullptr) {
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(at.QuadPart) >> 32);
    }
    // Success clears the last error, so a position whose low half equals INVALID_SET_FILE_POINTER
    // can be told apart from a failure.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(at.QuadPart);
}

BOOL SetEndOfFile(HANDLE hFile) {
    auto file = compat::lookup_handle_as<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    if (!file->writable) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // Cuts or extends the file to the current position; ftruncate fills any extension with zero
    // bytes.
    off_t at = ::lseek(file->fd, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(file->fd, at) != 0) {
        return fail_errno(errno, file->path.host);
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    auto file = compat::lookup_handle_as<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    // Works on any file handle, writable or not.
    if (::fsync(file->fd) != 0) {
        return fail_errno(errno, file->path.host);
    }
    return TRUE;
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime) {
    auto file = compat::lookup_handle_as<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        return fail_errno(errno, file->path.host);
    }
    // Linux keeps no creation time here: the change time stands in.
    if (lpCreationTime != nullptr) {
        *lpCreationTime = compat::filetime_from_timespec(st.st_ctim);
    }
    if (lpLastAccessTime != nullptr) {
        *lpLastAccessTime = compat::filetime_from_timespec(st.st_atim);
    }
    if (lpLastWriteTime != nullptr) {
        *lpLastWriteTime = compat::filetime_from_timespec(st.st_mtim);
    }
    return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime, const FILETIME *lpLastAccessTime,
                 const FILETIME *lpLastWriteTime) {
    (void)lpCreationTime;  // no creation time to set on Linux
    auto file = compat::lookup_handle_as<FileObject>(hFile);
    if (!file) {
        return FALSE;
    }
    if (!file->writable) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // A null time becomes UTIME_OMIT, which leaves that time unchanged; the creation time is never
    // set.
    struct timespec times[2];
    times[0] = lpLastAccessTime != nullptr ? compat::timespec_from_filetime(*lpLastAccessTime)
                                           : timespec{0, UTIME_OMIT};
    times[1] = lpLastWriteTime != nullptr ? compat::timespec_from_filetime(*lpLastWriteTime)
                                          : timespec{0, UTIME_OMIT};
    if (::futimens(file->fd, times) != 0) {
        return fail_errno(errno, file->path.host);
    }
    return TRUE;
}
