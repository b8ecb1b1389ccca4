// Small loopback socket helpers shared by the localnet servers. Every wait
// is bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace localnet::net {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// An owned descriptor, closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release();
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Binds a socket of the type to 127.0.0.1:port (0: any free port).
Fd bind_loopback(int type, uint16_t port, std::string *error);
uint16_t local_port(int fd);

// Waits until fd is readable; false on time-out or error.
bool wait_readable(int fd, Clock::time_point deadline);
// Reads exactly n bytes; false on close, error or time-out.
bool read_exact(int fd, uint8_t *p, size_t n, Clock::time_point deadline);
bool write_all(int fd, const uint8_t *p, size_t n);

// One manager frame (header and body; bodies above 16 MiB are refused).
std::optional<Bytes> read_frame(int fd, Clock::time_point deadline);

Fd connect_loopback(int type, uint16_t port);

}  // namespace localnet::net
