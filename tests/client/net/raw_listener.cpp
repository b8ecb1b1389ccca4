/*
 * A one-shot loopback HTTP peer for tests. The constructor binds an ephemeral loopback port,
 * records it for port(), and starts run() on a thread. run() waits up to 3 s for one connection,
 * reads until the head and its Content-Length body are in or 2 s pass, sends the fixed answer and
 * closes. received() and the destructor join the thread first, so received_ is read only after
 * run() has ended.
 */
#include "raw_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace client_net_test {

RawListener::RawListener(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

RawListener::~RawListener() {
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(fd_);
}

std::string RawListener::received() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return received_;
}

void RawListener::run() {
    pollfd p{fd_, POLLIN, 0};
    // If nobody connects within 3 s, the thread ends with nothing received and sends nothing.
    if (::poll(&p, 1, 3000) != 1) {
        return;
    }
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        size_t blank = received_.find("\r\n\r\n");
        if (blank != std::string::npos) {
            size_t at = received_.find("Content-Length:");
            // The value is read after the 15-character "Content-Length:" label; stoul skips the
            // space before it. Without that header the body length counts as 0.
            size_t length = at != std::string::npos ? std::stoul(received_.substr(at + 15)) : 0;
            if (received_.size() >= blank + 4 + length) {
                break;
            }
        }
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) != 1) {
            continue;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        received_.append(buf, static_cast<size_t>(n));
    }
    ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(c);
}

}  // namespace client_net_test
