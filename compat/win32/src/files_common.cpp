// Sharing checks, the copy through a temporary file, error helpers, FILETIME.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files_internal.h"
#include "kqwin32/errors.h"

namespace compat {

namespace {
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600;
}  // namespace

// Counts 100-nanosecond ticks since 1601 and splits them into low and high 32-bit halves. For ts =
// {0, 150}, the Unix epoch plus 150 ns, ticks = 11644473600 * 10000000 + 1 = 116444736000000001;
// the last 50 ns are dropped.
FILETIME filetime_from_timespec(const struct timespec &ts) {
    uint64_t ticks = static_cast<uint64_t>(ts.tv_sec + kEpochDelta) * 10000000u +
                     static_cast<uint64_t>(ts.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Reverses filetime_from_timespec: whole seconds come from ticks / 10^7 and the remainder becomes
// nanoseconds, so a round trip keeps time only to 100 ns.
struct timespec timespec_from_filetime(const FILETIME &ft) {
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ticks / 10000000u) - kEpochDelta;
    ts.tv_nsec = static_cast<long>(ticks % 10000000u) * 100;
    return ts;
}

}  // namespace compat

namespace compat::files {

// Both helpers set the thread's last error and then return FALSE, so a caller can end with "return
// fail(...)".
BOOL fail_errno(int err, const std::string &host) {
    set_last_error_from_errno(err, host);
    return FALSE;
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// True only when an exclusive flock cannot be taken because another descriptor holds a flock (see
// take_share_lock). An unopenable path, a link or any other lock error counts as not in use, and
// the probe lock ends with the close.
bool file_in_use(const std::string &host) {
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

namespace {

// Streams in to out through a 64 KiB stack buffer until read returns 0. It retries on EINTR and
// loops on partial writes, and returns false with errno set on any failure.
bool copy_bytes(int in, int out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                if (w == 0) {
                    // A write that stores nothing would loop forever; reporting ENOSPC gives the
                    // caller an error to map.
                    errno = ENOSPC;
                }
                return false;
            }
            done += w;
        }
    }
}

}  // namespace

// Returns a Win32 error code, not a BOOL. The data goes first into a mkostemp file beside dst,
// takes src's permission bits and access and modify times, and only then is renamed onto dst, so
// dst never holds a partial copy; any failure after mkostemp removes the temporary file.
DWORD copy_file(const std::string &src, const std::string &dst, bool no_replace) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return win32_error_from_errno(errno, src);
    }
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int err = errno;
        ::close(in);
        return win32_error_from_errno(err, src);
    }
    // With no '/' in dst, npos + 1 wraps to 0 and the temporary file is made in the current
    // folder.
    size_t slash = dst.find_last_of('/');
    std::string temp = dst.substr(0, slash + 1) + ".kqcopy-XXXXXX";
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return win32_error_from_errno(err, dst);
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    bool ok = copy_bytes(in, out) && ::fchmod(out, st.st_mode & 07777) == 0 &&
              ::futimens(out, times) == 0;
    // errno is saved before the closes below can change it; it is used only when ok is false.
    int err = errno;
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        // RENAME_NOREPLACE makes the rename fail with EEXIST when dst exists, and that is mapped
        // with ExistsAs::file_exists.
        int rc = no_replace
                     ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE)
                     : ::rename(temp.c_str(), dst.c_str());
        if (rc == 0) {
            return ERROR_SUCCESS;
        }
        err = errno;
    }
    ::unlink(temp.c_str());
    return win32_error_from_errno(err, dst, ExistsAs::file_exists);
}

}  // namespace compat::files
