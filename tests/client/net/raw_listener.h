// A raw loopback listener on POSIX sockets: accepts one connection, records
// the exact bytes of one request (head and Content-Length body, 2 s at
// most) and answers with given bytes.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace client_net_test {

class RawListener {
  public:
    explicit RawListener(std::string answer);
    ~RawListener();
    RawListener(const RawListener &) = delete;
    RawListener &operator=(const RawListener &) = delete;
    uint16_t port() const { return port_; }
    // Waits until the request was answered.
    std::string received();

  private:
    void run();

    int fd_ = -1;
    uint16_t port_ = 0;
    std::string answer_;
    std::string received_;
    std::thread thread_;
};

}  // namespace client_net_test
