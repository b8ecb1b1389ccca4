/*
 * Runs a loopback TCP listener whose accept loop starts one worker per connection. stop sets the
 * flag, joins the acceptor first so no worker is added afterwards, then joins the workers and
 * closes the listener.
 */
#include "localnet/lib/tcp_service.h"

namespace localnet::net {

namespace {
constexpr auto kSlice = std::chrono::milliseconds(50);
}

bool TcpService::start(uint16_t port, Serve serve, std::string *error) {
    listener_ = bind_loopback(kStream, port, error);
    if (!listener_) {
        return false;
    }
    port_ = local_port(listener_.get());
    serve_ = std::move(serve);
    stop_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void TcpService::stop() {
    stop_ = true;
    if (acceptor_.joinable()) {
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

void TcpService::accept_loop() {
    while (!stop_) {
        // Waits in 50 ms slices so a stop is noticed within about that time.
        if (!wait_readable(listener_.get(), Clock::now() + kSlice)) {
            continue;
        }
        // The raw fd moves into the worker, which wraps it again as Fd and so owns its closing.
        // Numbers start at 1.
        int fd = accept_connection(listener_.get()).release();
        if (fd < 0) {
            continue;
        }
        int number = ++connections_;
        std::lock_guard<std::mutex> lock(threads_mu_);
        workers_.emplace_back([this, fd, number] { serve_(Fd(fd), number); });
    }
}

}  // namespace localnet::net
