// The thread's last error and the errno mappings.
#include "kqwin32/errors.h"

#include <cerrno>
#include <netdb.h>
#include <string>
#include <sys/stat.h>

namespace {

// One error slot per thread, starting at 0; the Win32 and Winsock getters and setters below all
// share it, so a Winsock error overwrites a Win32 one and the other way round.
thread_local DWORD t_last_error = 0;

// Tells a missing file from a missing folder: "/a/b/c" checks "/a/b", "/c" checks "/", and a name
// without a slash counts as having its parent.
bool parent_folder_exists(std::string_view host_path) {
    size_t slash = host_path.find_last_of('/');
    if (slash == std::string_view::npos) {
        return true;
    }
    std::string parent(host_path.substr(0, slash == 0 ? 1 : slash));
    struct stat st;
    // A parent that exists but is not a folder counts as missing.
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DWORD GetLastError() {
    return t_last_error;
}
void SetLastError(DWORD dwErrCode) {
    t_last_error = dwErrCode;
}
// Reads the same slot as GetLastError, as a signed int.
int WSAGetLastError() {
    return static_cast<int>(t_last_error);
}
void WSASetLastError(int iError) {
    t_last_error = static_cast<DWORD>(iError);
}

namespace compat {

// Example: ENOENT on "/a/b/c" gives ERROR_FILE_NOT_FOUND when "/a/b" is a folder and
// ERROR_PATH_NOT_FOUND otherwise; with no host path it is ERROR_FILE_NOT_FOUND.
DWORD win32_error_from_errno(int err, std::string_view host_path, ExistsAs exists) {
    switch (err) {
        case 0:
            // 0 maps to success, so callers may pass errno through without checking it first.
            return ERROR_SUCCESS;
        case ENOENT:
            return host_path.empty() || parent_folder_exists(host_path) ? ERROR_FILE_NOT_FOUND
                                                                        : ERROR_PATH_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            // The caller chooses which of the two exists codes its Win32 call would report.
            return exists == ExistsAs::file_exists ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBUSY:
        case ETXTBSY:
        case EWOULDBLOCK:
            return ERROR_SHARING_VIOLATION;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EIO:
            return ERROR_GEN_FAILURE;
        default:
            // Unlisted errno values, like EIO, end as ERROR_GEN_FAILURE.
            return ERROR_GEN_FAILURE;
    }
}

// Returns the code it stored, so a caller can set the last error and return it in one step.
DWORD set_last_error_from_errno(int err, std::string_view host_path, ExistsAs exists) {
    DWORD code = win32_error_from_errno(err, host_path, exists);
    SetLastError(code);
    return code;
}

int winsock_error_from_errno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return WSAEINTR;
        case EBADF:
            return WSAEBADF;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        // A non-blocking connect in progress reads as "would block" on Windows.
        case EWOULDBLOCK:
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
        // A write on a closed connection reads as a reset.
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            // Unlisted errno values become WSAEINVAL.
            return WSAEINVAL;
    }
}

// Maps getaddrinfo results; EAI_SYSTEM reads errno at the time of this call, so it must run before
// anything else can change errno.
int winsock_error_from_eai(int eai) {
    switch (eai) {
        case 0:
            return 0;
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_NODATA:
            return WSANO_DATA;
        case EAI_MEMORY:
            return WSAENOBUFS;
        case EAI_SYSTEM:
            return winsock_error_from_errno(errno);
        default:
            // Any other getaddrinfo failure is reported as unrecoverable.
            return WSANO_RECOVERY;
    }
}

}  // namespace compat
