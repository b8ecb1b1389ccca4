#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kqwin32/windows.h"
#include "kqwin32/winsock.h"

namespace kq::win32::net {

class safe_tcp_window;

// What an asyn_tcp_socket reports. Every handler runs inside the socket's
// window procedure and may send, close, release or delete the socket.
class asyn_tcp_socket_event {
  public:
    virtual ~asyn_tcp_socket_event() = default;
    // Addresses in network order, ports in host order.
    virtual int on_connected(uint32_t local_address, uint16_t local_port, uint32_t peer_address,
                             uint16_t peer_port) = 0;
    virtual int on_all_sent(uint32_t count) = 0;
    virtual int on_partial_send(uint32_t sent, uint32_t total);
    // *consumed starts as length; a non-zero result leaves the buffer alone.
    virtual int on_received(const char *bytes, uint32_t length, uint32_t *consumed) = 0;
    virtual int on_socket_error(int32_t code) = 0;
    virtual int on_peer_closed() = 0;
};

// A non-blocking TCP client driven by messages to its own hidden window: it
// connects on the first send, sends one buffer at a time and delivers
// received bytes as they arrive. One thread: the window's.
class asyn_tcp_socket {
  public:
    enum : int32_t { idle = 0, resolving = 1, connecting = 2, connected = 3, error_pending = 4 };

    explicit asyn_tcp_socket(asyn_tcp_socket_event *sink);
    virtual ~asyn_tcp_socket();
    asyn_tcp_socket(const asyn_tcp_socket &) = delete;
    asyn_tcp_socket &operator=(const asyn_tcp_socket &) = delete;

    bool set_target(const std::string &host, uint16_t port);
    bool send(const char *bytes, uint32_t length);
    void set_timeout(int32_t milliseconds);
    void close();
    void release();

    int32_t state() const { return state_; }
    int32_t timeout() const { return timeout_; }
    const std::string &host() const { return host_; }
    uint16_t port() const { return port_; }
    bool has_window() const { return window_ != nullptr; }

  private:
    friend class safe_tcp_window;

    void on_socket_message(WPARAM wparam, LPARAM lparam);
    void on_lookup_message(WPARAM wparam, LPARAM lparam);
    void on_deferred_message(WPARAM wparam);
    void on_timer();

    void send_step();
    void connect_to_address();
    void connected_step();
    void flush();
    // False when the socket went away or stopped being connected.
    bool receive_once(bool *would_block);
    void start_timer();
    void stop_timer();
    void deferred_error(int code);
    void immediate_error(int code);
    static bool alive(const std::weak_ptr<bool> &token);

    int32_t state_ = idle;
    asyn_tcp_socket_event *sink_;
    safe_tcp_window *window_ = nullptr;
    SOCKET socket_ = INVALID_SOCKET;
    std::string send_buffer_;
    size_t send_offset_ = 0;
    std::string receive_buffer_;
    std::string host_;
    uint16_t port_ = 0;
    uint32_t address_ = 0xFFFFFFFFu;
    char lookup_buffer_[MAXGETHOSTSTRUCT] = {};
    HANDLE lookup_ = nullptr;
    int32_t timeout_ = -1;
    int32_t timer_id_ = -1;
    // Cleared by the destructor: a sink call may delete the socket.
    std::shared_ptr<bool> token_ = std::make_shared<bool>(true);
};

}  // namespace kq::win32::net
