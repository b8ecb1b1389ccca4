// The skeleton every threaded TCP server of localnet shares: a listener on
// 127.0.0.1, an accept loop on its own thread and one worker thread per
// connection, all joined by stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "localnet/lib/net.h"

namespace localnet::net {

class TcpService {
  public:
    // (connection, its number: 1, 2, ... in accept order)
    using Serve = std::function<void(Fd fd, int number)>;

    TcpService() = default;
    ~TcpService() { stop(); }
    TcpService(const TcpService &) = delete;
    TcpService &operator=(const TcpService &) = delete;

    bool start(uint16_t port, Serve serve, std::string *error);
    // Ends the accept loop and joins every worker (they poll stopping()).
    void stop();
    uint16_t port() const { return port_; }
    bool stopping() const { return stop_.load(); }
    int connections() const { return connections_.load(); }

  private:
    void accept_loop();

    Fd listener_;
    uint16_t port_ = 0;
    Serve serve_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex threads_mu_;
    std::vector<std::thread> workers_;
};

}  // namespace localnet::net
