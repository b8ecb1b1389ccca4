#include "localnet/lib/net.h"

#include "localnet/lib/mgr_wire.h"

namespace localnet::net {

Fd bind_loopback(int kind, uint16_t port, std::string *error) {
    Fd fd = open_bound(kind, Addr{loopback_ip(), port}, kind == kStream, error);
    if (fd && kind == kStream && !start_listening(fd.get(), 16, error)) {
        return Fd();
    }
    return fd;
}

bool wait_readable(int fd, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) {
        return false;
    }
    PollEntry p{fd, kReadable, 0};
    return poll_sockets(&p, 1, static_cast<int>(left.count())) > 0;
}

bool read_exact(int fd, uint8_t *p, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        if (!wait_readable(fd, deadline)) {
            return false;
        }
        long r = recv_some(fd, p + got, n - got);
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        long r = send_some(fd, p + sent, n - sent);
        if (r < 0) {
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

Fd connect_loopback(int kind, uint16_t port) {
    return connect_ipv4(kind, Addr{loopback_ip(), port});
}

}  // namespace localnet::net
