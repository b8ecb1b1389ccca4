// The POSIX side of the Winsock calls (see winsock_posix.h).
#include "winsock_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace compat::net {

int tcp_socket() {
    // SOCK_CLOEXEC keeps the socket out of programs started with exec.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

bool is_socket(int fd) {
    struct stat st;
    // A negative or closed descriptor fails fstat and gives false.
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

int connect_ipv4(int fd, uint32_t address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = address;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        return 0;
    }
    // Only a blocking connect interrupted by a signal is waited out; a non-blocking one returns
    // its errno, such as EINPROGRESS, as it is.
    if (errno != EINTR || is_nonblocking(fd)) {
        return -1;
    }
    // The connection goes on after a signal: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    // POLLOUT means the outcome is known; interrupted polls are restarted, and there is no time
    // limit.
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    int err = 0;
    if (pending_error(fd, &err) != 0) {
        return -1;
    }
    // errno takes the connect's own error, so the caller sees it as if connect had failed
    // directly.
    errno = err;
    return err == 0 ? 0 : -1;
}

ssize_t send_some(int fd, const void *data, size_t size) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
        n = ::send(fd, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t recv_some(int fd, void *data, size_t size, bool peek) {
    ssize_t n;
    do {
        n = ::recv(fd, data, size, peek ? MSG_PEEK : 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t peek_now(int fd) {
    char byte;
    ssize_t n;
    do {
        // MSG_DONTWAIT keeps this from waiting even on a blocking socket.
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

int close_socket(int fd) {
    return ::close(fd);
}

int set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    // Read, change and write back, so other status flags are kept.
    flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return ::fcntl(fd, F_SETFL, flags);
}

bool is_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int readable_bytes(int fd, int *count) {
    return ::ioctl(fd, FIONREAD, count);
}

int set_timeout_ms(int fd, bool receive, uint32_t ms) {
    // Example: 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv);
}

int get_timeout_ms(int fd, bool receive, uint32_t *ms) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, &len) != 0) {
        return -1;
    }
    *ms = static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return 0;
}

int pending_error(int fd, int *err) {
    socklen_t len = sizeof *err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len);
}

int socket_address(int fd, bool peer, uint32_t *address, uint16_t *port) {
    sockaddr_in in{};
    socklen_t len = sizeof in;
    auto *out = reinterpret_cast<sockaddr *>(&in);
    if ((peer ? ::getpeername(fd, out, &len) : ::getsockname(fd, out, &len)) != 0) {
        return -1;
    }
    // A socket of another family fails here with EAFNOSUPPORT.
    if (in.sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    *address = in.sin_addr.s_addr;
    *port = in.sin_port;
    return 0;
}

bool parse_ipv4(const char *text, uint32_t *address) {
    in_addr out{};
    // inet_aton returns 0 for text it cannot read.
    if (::inet_aton(text, &out) == 0) {
        return false;
    }
    *address = out.s_addr;
    return true;
}

}  // namespace compat::net
