// A loopback TCP listener that serves every connection on its own thread
// until stopped; stop joins every thread. Handlers poll stopping().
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

class Acceptor {
  public:
    // The connection and its number (1, 2, ... in accept order).
    using Handler = std::function<void(Fd fd, int number)>;

    Acceptor() = default;
    ~Acceptor() { stop(); }
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Binds 127.0.0.1:port (0: any free port) and starts accepting.
    bool start(uint16_t port, Handler handler, std::string *error);
    void stop();
    uint16_t port() const { return port_; }
    bool stopping() const { return stop_.load(); }
    int connections() const { return connections_.load(); }

  private:
    void accept_loop();

    Handler handler_;
    Fd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex threads_mu_;
    std::vector<std::thread> workers_;
};

}  // namespace localnet::net
