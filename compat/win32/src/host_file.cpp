// Bounded reads and atomic writes of host files.
#include "host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace compat {

int read_host_file(const std::string &host_path, size_t max_bytes, std::string &out) {
    out.clear();
    int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int result = 0;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        // Checked before appending, so out never grows past max_bytes; a file of exactly max_bytes
        // is accepted.
        if (out.size() + static_cast<size_t>(n) > max_bytes) {
            result = EFBIG;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (result != 0) {
        // On any error out is left empty, never partly filled.
        out.clear();
    }
    return result;
}

int write_host_file_atomic(const std::string &host_path, std::string_view bytes, int mode) {
    // The temp name sits beside the target, e.g. "notes.txt.kqtmp4242", so the rename stays on one
    // file system and is atomic; the pid keeps two processes from sharing the same temp name.
    std::string temp = host_path + ".kqtmp" + std::to_string(::getpid());
    // O_NOFOLLOW refuses a symlink at the temp name rather than writing through it.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return errno;
    }
    size_t done = 0;
    int result = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 would repeat without end, so it is reported as EIO.
        if (n <= 0) {
            result = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename so the new contents reach the disk before they replace the old
    // file.
    if (result == 0 && ::fsync(fd) != 0) {
        result = errno;
    }
    ::close(fd);
    if (result == 0 && ::rename(temp.c_str(), host_path.c_str()) != 0) {
        result = errno;
    }
    if (result != 0) {
        ::unlink(temp.c_str());
    }
    return result;
}

}  // namespace compat
