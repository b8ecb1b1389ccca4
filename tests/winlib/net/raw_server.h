// A loopback HTTP server that answers each request target with raw bytes as
// given (any framing, any header case) and keeps the connection open when
// the answer says so. It counts connections and records requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kq::testing {

struct RawAnswer {
    std::string bytes;
    bool keep_open = false;  // serve further requests on the connection
};

struct RawRequest {
    std::string head;  // request line and headers, up to the empty line
    std::string body;
    std::string target;
};

class RawServer {
  public:
    RawServer();
    ~RawServer();
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;

    uint16_t port() const;
    std::string url(const std::string &target) const;
    void route(const std::string &target, RawAnswer answer);
    // Answers in turn; the last one repeats.
    void route_sequence(const std::string &target, std::vector<RawAnswer> answers);
    std::vector<RawRequest> requests() const;
    int connection_count() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kq::testing
