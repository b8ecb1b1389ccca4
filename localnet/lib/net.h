// Small loopback socket helpers shared by the localnet servers. Every wait
// is bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "localnet/lib/net_sys.h"

namespace localnet::net {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Binds a socket of the kind to 127.0.0.1:port (0: any free port); a stream
// socket listens.
Fd bind_loopback(int kind, uint16_t port, std::string *error);

// Waits until fd is readable; false on time-out or error.
bool wait_readable(int fd, Clock::time_point deadline);
// Reads exactly n bytes; false on close, error or time-out.
bool read_exact(int fd, uint8_t *p, size_t n, Clock::time_point deadline);
bool write_all(int fd, const uint8_t *p, size_t n);

// One manager frame (header and body; bodies above 16 MiB are refused).
std::optional<Bytes> read_frame(int fd, Clock::time_point deadline);

Fd connect_loopback(int kind, uint16_t port);

}  // namespace localnet::net
