#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "localnet/lib/net_sockaddr.h"
#include "localnet/lib/net_sys.h"

// mingw's headers lack it; the value is the documented one.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace localnet::net {

static_assert(kStream == SOCK_STREAM && kDatagram == SOCK_DGRAM);
static_assert(sizeof(SOCKET) == sizeof(int), "a socket must fit the int the callers hold");

namespace {

// Winsock needs WSAStartup before the first call; it is never undone, as the
// process ends with the sockets.
bool started() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

SOCKET sock(int fd) {
    return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

int as_int(SOCKET s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

// Child processes must not keep our ports open, as SOCK_CLOEXEC ensures on
// POSIX.
Fd new_socket(int kind) {
    if (!started()) {
        return Fd();
    }
    SOCKET s = ::socket(AF_INET, kind, 0);
    if (s == INVALID_SOCKET) {
        return Fd();
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (kind == SOCK_DGRAM) {
        // Otherwise an ICMP "port unreachable" for an earlier datagram fails
        // the next recvfrom with WSAECONNRESET.
        BOOL off = FALSE;
        DWORD bytes = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
    }
    return Fd(as_int(s));
}

long counted(int r) {
    if (r == SOCKET_ERROR) {
        return WSAGetLastError() == WSAEWOULDBLOCK ? kAgain : -1;
    }
    return r;
}

int clamp(size_t n) {
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

bool readable_now(int fd) {
    PollEntry e{fd, kReadable, 0};
    return poll_sockets(&e, 1, 0) > 0;
}

}  // namespace

void close_socket(int fd) {
    ::closesocket(sock(fd));
}

uint32_t loopback_ip() {
    return htonl(INADDR_LOOPBACK);
}

bool parse_ipv4(const std::string &text, uint32_t *ip) {
    in_addr a{};
    if (!started() || inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    *ip = a.s_addr;
    return true;
}

std::string ipv4_text(uint32_t ip) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&ip);
    char t[16];
    snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return t;
}

std::string last_error_text() {
    return "Winsock error " + std::to_string(WSAGetLastError());
}

Fd open_bound(int kind, Addr at, bool, std::string *error) {
    Fd fd = new_socket(kind);
    if (!fd) {
        *error = "socket: " + last_error_text();
        return Fd();
    }
    sockaddr_in s = to_sockaddr(at);
    if (::bind(sock(fd.get()), reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) {
        *error = "bind: " + last_error_text();
        return Fd();
    }
    return fd;
}

bool start_listening(int fd, int backlog, std::string *error) {
    if (::listen(sock(fd), backlog) != 0) {
        *error = "listen: " + last_error_text();
        return false;
    }
    return true;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    int len = sizeof a;
    if (getsockname(sock(fd), reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

Fd accept_connection(int listener) {
    SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return Fd(as_int(s));
}

Fd connect_ipv4(int kind, Addr to) {
    Fd fd = new_socket(kind);
    sockaddr_in s = to_sockaddr(to);
    if (!fd || ::connect(sock(fd.get()), reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) {
        return Fd();
    }
    return fd;
}

long recv_some(int fd, void *p, size_t n) {
    return counted(::recv(sock(fd), static_cast<char *>(p), clamp(n), 0));
}

// Winsock has no per-call MSG_DONTWAIT. One thread reads a socket, so a
// socket found readable cannot be emptied before the recv.
long recv_now(int fd, void *p, size_t n) {
    if (!readable_now(fd)) {
        return kAgain;
    }
    return recv_some(fd, p, n);
}

long send_some(int fd, const void *p, size_t n) {
    return counted(::send(sock(fd), static_cast<const char *>(p), clamp(n), 0));
}

// A writable socket may still take less than n, so the socket is made
// non-blocking for this call only; its one writer is the caller.
long send_now(int fd, const void *p, size_t n) {
    u_long on = 1;
    u_long off = 0;
    ioctlsocket(sock(fd), FIONBIO, &on);
    int r = ::send(sock(fd), static_cast<const char *>(p), clamp(n), 0);
    int err = WSAGetLastError();
    ioctlsocket(sock(fd), FIONBIO, &off);
    WSASetLastError(err);
    return counted(r);
}

long recv_from_now(int fd, void *p, size_t n, Addr *from) {
    if (!readable_now(fd)) {
        return kAgain;
    }
    sockaddr_in s{};
    int len = sizeof s;
    long r = counted(::recvfrom(sock(fd), static_cast<char *>(p), clamp(n), 0,
                                reinterpret_cast<sockaddr *>(&s), &len));
    if (r >= 0 && from != nullptr) {
        *from = from_sockaddr(s);
    }
    return r;
}

bool send_to(int fd, const void *p, size_t n, Addr to) {
    sockaddr_in s = to_sockaddr(to);
    return ::sendto(sock(fd), static_cast<const char *>(p), clamp(n), 0,
                    reinterpret_cast<sockaddr *>(&s), sizeof s) != SOCKET_ERROR;
}

void shutdown_write(int fd) {
    ::shutdown(sock(fd), SD_SEND);
}

void reset_on_close(int fd) {
    linger hard{1, 0};
    ::setsockopt(sock(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard),
                 sizeof hard);
}

int poll_sockets(PollEntry *entries, size_t n, int timeout_ms) {
    // Absent entries are left out rather than trusted to WSAPoll.
    std::vector<WSAPOLLFD> p;
    std::vector<size_t> at;
    for (size_t i = 0; i < n; i++) {
        entries[i].revents = 0;
        if (entries[i].fd < 0) {
            continue;
        }
        WSAPOLLFD w{};
        w.fd = sock(entries[i].fd);
        w.events = static_cast<short>((entries[i].events & kReadable ? POLLRDNORM : 0) |
                                      (entries[i].events & kWritable ? POLLWRNORM : 0));
        p.push_back(w);
        at.push_back(i);
    }
    if (p.empty()) {
        Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    int r = WSAPoll(p.data(), static_cast<ULONG>(p.size()), timeout_ms < 0 ? -1 : timeout_ms);
    for (size_t k = 0; k < p.size(); k++) {
        short rev = p[k].revents;
        entries[at[k]].revents = static_cast<short>(
            (rev & (POLLRDNORM | POLLHUP) ? kReadable : 0) | (rev & POLLWRNORM ? kWritable : 0) |
            (rev & (POLLERR | POLLHUP | POLLNVAL) ? kBroken : 0));
    }
    return r == SOCKET_ERROR ? -1 : r;
}

// Winsock waits on sockets only: the signal is a datagram socket connected
// to itself, readable once the one datagram arrives. Nobody reads it.
bool Signal::open(std::string *error) {
    Fd fd = open_bound(kDatagram, Addr{loopback_ip(), 0}, false, error);
    if (!fd) {
        return false;
    }
    sockaddr_in self = to_sockaddr(Addr{loopback_ip(), local_port(fd.get())});
    if (::connect(sock(fd.get()), reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
        *error = "connect: " + last_error_text();
        return false;
    }
    fd_ = std::move(fd);
    return true;
}

void Signal::raise() {
    char one = 1;
    ::send(sock(fd_.get()), &one, 1, 0);
}

}  // namespace localnet::net
