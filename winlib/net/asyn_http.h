#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/asyn_tcp_socket.h"
#include "net/http_codes.h"
#include "net/http_message.h"
#include "net/http_response_parser.h"

namespace kq::win32::net {

// What an asyn_http reports. A non-zero result tells the client to stop
// touching its state; http_client_gone means the receiver closed or
// destroyed the client inside the callback.
class asyn_http_event {
  public:
    virtual ~asyn_http_event() = default;
    virtual int32_t on_response(int32_t id, http_response *response) = 0;
    virtual int32_t on_error(int32_t id, int32_t code) = 0;
    // *keep starts true: the piece joins the response body.
    virtual int32_t on_response_piece(int32_t id, http_response *response, const char *bytes,
                                      uint32_t length, uint64_t offset, bool *keep);
    virtual int32_t on_request_send_piece(int32_t id, const http_request &request, uint64_t sent,
                                          uint64_t total);
};

// One HTTP/1.1 request at a time over an asyn_tcp_socket, on the thread of
// the socket's window: redirects, keep-alive, chunked bodies, receive timeout.
class asyn_http : public asyn_tcp_socket_event {
  public:
    explicit asyn_http(asyn_http_event *receiver);
    ~asyn_http() override;
    asyn_http(const asyn_http &) = delete;
    asyn_http &operator=(const asyn_http &) = delete;

    bool request(int32_t id, const std::string &url);
    bool request(int32_t id, const std::string &url, const http_header_list &extra);
    // The request must carry "Host".
    bool request(int32_t id, const http_request &request);
    // 0 or -1: none.
    void set_recv_timeout(int32_t milliseconds);
    bool is_requesting() const { return requesting_; }
    // Abandons any exchange without an event and drops the connection.
    void close();

    int on_connected(uint32_t, uint16_t, uint32_t, uint16_t) override;
    int on_all_sent(uint32_t count) override;
    int on_partial_send(uint32_t sent, uint32_t total) override;
    int on_received(const char *bytes, uint32_t length, uint32_t *consumed) override;
    int on_socket_error(int32_t code) override;
    int on_peer_closed() override;

  private:
    bool send_request(int32_t id, const http_request &request);
    int32_t fail(int32_t code);
    int32_t completion_step();
    int32_t follow_redirect();
    void end_exchange_state();

    asyn_http_event *receiver_;
    std::unique_ptr<asyn_tcp_socket> socket_;
    int32_t recv_timeout_ = -1;
    int32_t id_ = 0;
    bool requesting_ = false;
    bool sent_ = false;
    bool complete_ = false;
    std::string host_;
    uint16_t port_ = 80;
    int redirects_ = 0;
    std::unique_ptr<http_request> request_;
    std::unique_ptr<http_response> response_;
    std::unique_ptr<http_response_parser> parser_;
    // Cleared by the destructor: a receiver may delete the client.
    std::shared_ptr<bool> token_ = std::make_shared<bool>(true);
};

}  // namespace kq::win32::net
