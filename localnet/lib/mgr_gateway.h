// Scripted gateway of the manager protocol on 127.0.0.1. A test (or the
// program's default script) accepts connections and drives each one step by
// step: every connection must open with the plain login; expect() waits for
// one message id while recording and skipping the node's unsolicited
// messages; send() writes a message plain or encrypted under the key the
// connection's login_resp carried.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localnet/lib/mgr_wire.h"
#include "localnet/lib/net.h"

namespace localnet::mgr {

class GatewayConnection {
  public:
    explicit GatewayConnection(net::Fd fd) : fd_(std::move(fd)) {}

    // The connection's first decoded message (for accept(), its login).
    const Message &login() const { return login_; }

    // The next message of this id. Unsolicited ping (3), report_upload (26),
    // report_client_info (29) and report_client_running_info (36) are
    // recorded and skipped unless they are the id asked for; anything else
    // ends the wait without a result.
    std::optional<Message> expect(uint32_t id, std::chrono::milliseconds timeout);
    // The next message of any id; nullopt when none came in time, when a
    // frame did not decode, or when the connection ended (open() then false).
    std::optional<Message> next(std::chrono::milliseconds timeout);

    // Sending login_resp (2) with a login value in field 2 sets the key.
    bool send(uint32_t id, const std::vector<Field> &fields, bool encrypted);
    bool send_raw(const Bytes &frame);
    void close() { fd_.reset(); }
    bool open() const { return static_cast<bool>(fd_); }
    // For a reader that polls before it reads (-1 once closed).
    int fd() const { return fd_.get(); }

    void set_key(uint64_t key) { key_ = key; }
    uint64_t key() const { return key_; }

    // What expect() skipped. Nothing else decoded is kept: a connection
    // lives as long as its node and is read by next() alone in the servers.
    const std::vector<Message> &unsolicited() const { return unsolicited_; }

  private:
    friend class Gateway;
    net::Fd fd_;
    uint64_t key_ = 0;
    Message login_;
    bool has_login_ = false;
    std::vector<Message> unsolicited_;
};

class Gateway {
  public:
    bool start(std::string *error);
    uint16_t port() const { return port_; }
    void stop() { listen_.reset(); }

    // Accepts one connection and reads its first message, which must be a
    // plain login; otherwise the connection is closed and nullptr returned.
    std::unique_ptr<GatewayConnection> accept(std::chrono::milliseconds timeout);
    // Accepts one connection and reads nothing: the caller reads the login,
    // on its own time.
    std::unique_ptr<GatewayConnection> accept_any(std::chrono::milliseconds timeout);

  private:
    net::Fd listen_;
    uint16_t port_ = 0;
};

}  // namespace localnet::mgr
