// Naming server of the manager protocol: UDP and TCP on one port number on
// 127.0.0.1. A plain get_gateway (27) over UDP gets one get_gateway_resp
// (28); over TCP the request gets one 28 and the connection is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "localnet/lib/mgr_wire.h"
#include "localnet/lib/net.h"

namespace localnet::mgr {

struct NamingAnswer {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::optional<Bytes> zeph_id;  // field 3 only when set
};

// Misbehaviour on purpose, for the node's fallbacks.
struct NamingFaults {
    size_t udp_drop_first = 0;           // requests recorded but not answered
    bool udp_garbage_first = false;      // a datagram that is no frame before the answer
    bool udp_silent = false;             // never answers over UDP
    size_t udp_answer_limit = SIZE_MAX;  // answers no more than this many
    enum class Tcp { answer, close, long_body, silent };
    Tcp tcp = Tcp::answer;  // close: no answer; long_body: announces 2000 bytes
};

struct NamingRequest {
    bool tcp = false;
    Message message;
};

class NamingServer {
  public:
    explicit NamingServer(NamingAnswer answer, NamingFaults faults = {});
    ~NamingServer();
    NamingServer(const NamingServer &) = delete;
    NamingServer &operator=(const NamingServer &) = delete;

    // Binds UDP to a free port, then TCP to the same number, retrying a
    // bounded number of times when TCP finds the port taken.
    bool start(std::string *error);
    void stop();
    uint16_t port() const { return port_; }
    // What later requests are answered with.
    void set_answer(NamingAnswer answer);

    std::vector<NamingRequest> requests() const;
    size_t udp_count() const;
    size_t tcp_count() const;
    // Waits until at least n requests have been recorded.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;

    // Called for every recorded request (from the server thread).
    void on_request(std::function<void(const NamingRequest &)> fn);

  private:
    void run();
    void serve_udp();
    void serve_tcp();
    void record(bool tcp, Message m);
    Bytes answer_frame() const;

    NamingAnswer answer_;
    NamingFaults faults_;
    std::vector<net::Fd> held_;  // silent TCP connections, kept open until stop
    net::Fd udp_, tcp_;
    net::Signal wake_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<NamingRequest> requests_;
    size_t udp_count_ = 0;
    size_t udp_answered_ = 0;
    std::function<void(const NamingRequest &)> on_request_;
};

}  // namespace localnet::mgr
