// Log server: HTTP/1.1 on 127.0.0.1. Keeps connections alive, reads
// "Name:value" headers and Content-Length bodies, records every request and
// answers "HTTP/1.1 200 OK" with an empty body, unless a mode says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "localnet/lib/acceptor.h"
#include "localnet/lib/net.h"

namespace localnet::log {

enum class Mode {
    Answer,              // the empty 200 answer
    CloseWithoutAnswer,  // closes the connection after reading a request
    NeverAnswer,         // keeps the connection, never answers
    BigBody,             // a 200 answer of exactly 511 x big_pieces bytes
    Slow,                // the answer in two parts, slow_ms apart, after slow_ms
};

struct Options {
    uint16_t port = 0;  // 0: any free port
    Mode mode = Mode::Answer;
    size_t big_pieces = 4;
    int slow_ms = 300;
};

struct Request {
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;  // 1, 2, ... in accept order
};

class LogServer {
  public:
    explicit LogServer(Options options = {});
    ~LogServer();
    LogServer(const LogServer &) = delete;
    LogServer &operator=(const LogServer &) = delete;

    bool start(std::string *error);
    void stop();
    uint16_t port() const { return acceptor_.port(); }

    std::vector<Request> requests() const;
    int connections() const { return acceptor_.connections(); }
    // Waits until at least n requests have arrived; false on time-out.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;
    void on_request(std::function<void(const Request &)> fn) { on_request_ = std::move(fn); }

  private:
    void serve(net::Fd fd, int number);
    bool answer(int fd);

    Options options_;
    net::Acceptor acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
    std::function<void(const Request &)> on_request_;
};

// Parses a request head (without its blank line): request line and
// "Name:value" headers. False when a header line has no ':'.
bool parse_head(const std::string &head, Request *out);

}  // namespace localnet::log
