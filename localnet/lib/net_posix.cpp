#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "localnet/lib/net_sockaddr.h"
#include "localnet/lib/net_sys.h"

namespace localnet::net {

static_assert(kStream == SOCK_STREAM && kDatagram == SOCK_DGRAM);

namespace {

// Retries a call interrupted by a signal.
template <class F>
long again_on_eintr(F call) {
    long r;
    do {
        r = static_cast<long>(call());
    } while (r < 0 && errno == EINTR);
    return r;
}

long counted(long r) {
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? kAgain : r;
}

}  // namespace

void close_socket(int fd) {
    ::close(fd);
}

uint32_t loopback_ip() {
    return htonl(INADDR_LOOPBACK);
}

bool parse_ipv4(const std::string &text, uint32_t *ip) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    *ip = a.s_addr;
    return true;
}

std::string ipv4_text(uint32_t ip) {
    char t[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, t, sizeof t);
    return t;
}

std::string last_error_text() {
    return strerror(errno);
}

Fd open_bound(int kind, Addr at, bool reuse_address, std::string *error) {
    Fd fd(::socket(AF_INET, kind | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = "socket: " + last_error_text();
        return Fd();
    }
    if (reuse_address) {
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in s = to_sockaddr(at);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) {
        *error = "bind: " + last_error_text();
        return Fd();
    }
    return fd;
}

bool start_listening(int fd, int backlog, std::string *error) {
    if (::listen(fd, backlog) != 0) {
        *error = "listen: " + last_error_text();
        return false;
    }
    return true;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

Fd accept_connection(int listener) {
    return Fd(static_cast<int>(
        again_on_eintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); })));
}

Fd connect_ipv4(int kind, Addr to) {
    Fd fd(::socket(AF_INET, kind | SOCK_CLOEXEC, 0));
    sockaddr_in s = to_sockaddr(to);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) {
        return Fd();
    }
    return fd;
}

long recv_some(int fd, void *p, size_t n) {
    return again_on_eintr([&] { return ::recv(fd, p, n, 0); });
}

long recv_now(int fd, void *p, size_t n) {
    return counted(again_on_eintr([&] { return ::recv(fd, p, n, MSG_DONTWAIT); }));
}

long send_some(int fd, const void *p, size_t n) {
    return again_on_eintr([&] { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

long send_now(int fd, const void *p, size_t n) {
    return counted(again_on_eintr([&] { return ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT); }));
}

long recv_from_now(int fd, void *p, size_t n, Addr *from) {
    sockaddr_in s{};
    socklen_t len = sizeof s;
    long r = counted(again_on_eintr([&] {
        return ::recvfrom(fd, p, n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&s), &len);
    }));
    if (r >= 0 && from != nullptr) {
        *from = from_sockaddr(s);
    }
    return r;
}

bool send_to(int fd, const void *p, size_t n, Addr to) {
    sockaddr_in s = to_sockaddr(to);
    return ::sendto(fd, p, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&s), sizeof s) >= 0;
}

void shutdown_write(int fd) {
    ::shutdown(fd, SHUT_WR);
}

void reset_on_close(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

int poll_sockets(PollEntry *entries, size_t n, int timeout_ms) {
    std::vector<pollfd> p(n);
    for (size_t i = 0; i < n; i++) {
        short ev = (entries[i].events & kReadable ? POLLIN : 0) |
                   (entries[i].events & kWritable ? POLLOUT : 0);
        p[i] = {entries[i].fd, ev, 0};
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int left = timeout_ms;
    int r;
    while ((r = ::poll(p.data(), n, left)) < 0 && errno == EINTR) {
        if (timeout_ms >= 0) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            left = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
        }
    }
    for (size_t i = 0; i < n; i++) {
        short rev = p[i].revents;
        entries[i].revents =
            static_cast<short>((rev & POLLIN ? kReadable : 0) | (rev & POLLOUT ? kWritable : 0) |
                               (rev & (POLLERR | POLLHUP | POLLNVAL) ? kBroken : 0));
    }
    return r;
}

bool Signal::open(std::string *error) {
    fd_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_) {
        *error = "eventfd: " + last_error_text();
        return false;
    }
    return true;
}

void Signal::raise() {
    uint64_t one = 1;
    if (::write(fd_.get(), &one, sizeof one) < 0) {
        // already raised to the counter's limit: it is readable anyway
    }
}

}  // namespace localnet::net
