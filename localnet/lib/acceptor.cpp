/*
 * Runs a loopback TCP listener. start binds the port and launches one accept thread, which waits
 * on the listener in short slices so it can notice the stop flag. Each accepted socket gets its
 * own worker thread, which owns the Fd and runs the handler with the connection's sequence number.
 * stop joins the accept thread first, then every worker, and only then closes the listener.
 */
#include "localnet/lib/acceptor.h"

#include <sys/socket.h>

#include <chrono>

namespace localnet::net {

namespace {

// The longest delay before the accept thread notices stop().
constexpr auto kSlice = std::chrono::milliseconds(100);

}  // namespace

bool Acceptor::start(uint16_t port, Handler handler, std::string *error) {
    listener_ = bind_loopback(SOCK_STREAM, port, error);
    if (!listener_) {
        return false;
    }
    handler_ = std::move(handler);
    port_ = local_port(listener_.get());
    // The port is read back before the thread starts, so port() already gives the real port when 0
    // was asked for.
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void Acceptor::stop() {
    stop_ = true;
    if (acceptor_.joinable()) {
        // Once the accept thread is joined, no new workers can appear. The list can then be
        // swapped out and joined without holding the lock.
        acceptor_.join();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(threads_mu_);
        workers.swap(workers_);
    }
    for (std::thread &t : workers) {
        t.join();
    }
    listener_.reset();
}

void Acceptor::accept_loop() {
    // Polls the stop flag every slice.
    while (!stop_) {
        if (!wait_readable(listener_.get(), Clock::now() + kSlice)) {
            continue;
        }
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Numbers start at 1 and follow the order of accepts.
        int number = ++connections_;
        std::lock_guard<std::mutex> lock(threads_mu_);
        workers_.emplace_back([this, fd, number] { handler_(Fd(fd), number); });
    }
}

}  // namespace localnet::net
