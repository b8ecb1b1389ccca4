#include "localnet/lib/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "localnet/lib/mgr_wire.h"

namespace localnet::net {

Fd &Fd::operator=(Fd &&o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

Fd bind_loopback(int type, uint16_t port, std::string *error) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = std::string("socket: ") + strerror(errno);
        return Fd();
    }
    if (type == SOCK_STREAM) {
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0)) {
        *error = std::string("bind: ") + strerror(errno);
        return Fd();
    }
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) {
            return true;
        }
        if (rc == 0 || errno != EINTR) {
            return false;
        }
    }
}

bool read_exact(int fd, uint8_t *p, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        if (!wait_readable(fd, deadline)) {
            return false;
        }
        ssize_t r = ::recv(fd, p + got, n - got, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<size_t>(r);
    }
    return true;
}

std::optional<Bytes> read_frame(int fd, Clock::time_point deadline) {
    Bytes frame(mgr::HEADER_SIZE);
    if (!read_exact(fd, frame.data(), frame.size(), deadline)) {
        return std::nullopt;
    }
    auto n = mgr::header_body_length(frame.data());
    if (!n) {
        return std::nullopt;
    }
    frame.resize(mgr::HEADER_SIZE + *n);
    if (!read_exact(fd, frame.data() + mgr::HEADER_SIZE, *n, deadline)) {
        return std::nullopt;
    }
    return frame;
}

Fd connect_loopback(int type, uint16_t port) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        return Fd();
    }
    return fd;
}

}  // namespace localnet::net
