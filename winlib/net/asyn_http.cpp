/*
 * HTTP client driven by the socket's callbacks. request builds or takes a request and send_request
 * points the socket at the Host header's target. The socket then reports sending progress,
 * received bytes, errors and peer close. Received bytes go through the parser, and body pieces go
 * to the receiver. The exchange finishes only once both sent_ and complete_ are set, in either
 * order; completion_step then decides keep-alive, follows redirects or hands the response over.
 * The receiver may destroy the client inside any callback, so every callback is followed by a
 * check of the weak token.
 */
#include "net/asyn_http.h"

#include "base/errors.h"
#include "net/http_url.h"

namespace kq::win32::net {

namespace {

// Allows five redirects in a row. The sixth redirect response fails with http_too_many_redirects.
constexpr int max_redirects = 5;

// Stays true only while the client that owns the token exists. The destructor sets the flag to
// false, and the weak pointer expires once the object is gone.
bool alive(const std::weak_ptr<bool> &token) {
    auto held = token.lock();
    return held != nullptr && *held;
}

// Only these four statuses are followed. Any other 3xx status reaches the receiver as an ordinary
// response.
bool is_redirect(int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307;
}

}  // namespace

// The default leaves *keep true, so the whole body collects in response->body.
int32_t asyn_http_event::on_response_piece(int32_t, http_response *, const char *, uint32_t,
                                           uint64_t, bool *) {
    return 0;
}

int32_t asyn_http_event::on_request_send_piece(int32_t, const http_request &, uint64_t, uint64_t) {
    return 0;
}

asyn_http::asyn_http(asyn_http_event *receiver)
    : receiver_(receiver), socket_(std::make_unique<asyn_tcp_socket>(this)) {}

asyn_http::~asyn_http() {
    *token_ = false;
    socket_.reset();
}

bool asyn_http::request(int32_t id, const std::string &url) {
    return request(id, url, http_header_list{});
}

bool asyn_http::request(int32_t id, const std::string &url, const http_header_list &extra) {
    http_request built;
    if (!build_get_request(url, extra, &built)) {
        ::SetLastError(kq::error_bad_argument);
        return false;
    }
    return request(id, built);
}

// Only this public entry resets the redirect count. follow_redirect calls send_request directly so
// that its count carries on.
bool asyn_http::request(int32_t id, const http_request &request) {
    if (requesting_) {
        return false;
    }
    redirects_ = 0;
    return send_request(id, request);
}

// The new timeout takes effect at once only while waiting for the answer. Otherwise on_all_sent
// applies it for the next exchange.
void asyn_http::set_recv_timeout(int32_t milliseconds) {
    recv_timeout_ = milliseconds <= 0 ? -1 : milliseconds;
    if (requesting_ && sent_ && !complete_) {
        socket_->set_timeout(recv_timeout_);
    }
}

// Keeps host_, port_ and the connection, so a following request to the same target can reuse them.
void asyn_http::end_exchange_state() {
    requesting_ = false;
    sent_ = false;
    complete_ = false;
    response_.reset();
    parser_.reset();
    request_.reset();
}

// Also forgets the target, so the next send_request points the socket at its host again.
void asyn_http::close() {
    end_exchange_state();
    socket_->set_timeout(-1);
    socket_->release();
    host_.clear();
    port_ = 0;
}

bool asyn_http::send_request(int32_t id, const http_request &request) {
    if (requesting_) {
        return false;
    }
    std::string host;
    uint16_t port = 0;
    std::string bytes = serialize_http_request(request);
    // The target comes only from the request's "Host" header. A missing or unreadable value, or an
    // empty serialization, gives error_bad_argument.
    if (!split_host_value(request.headers.get("Host"), &host, &port) || bytes.empty()) {
        ::SetLastError(kq::error_bad_argument);
        return false;
    }
    // The connection is reused only for the same host and port. A failed retarget clears host_, so
    // the next request tries again.
    if (host != host_ || port != port_) {
        if (!host_.empty()) {
            socket_->release();
        }
        host_ = host;
        port_ = port;
        if (!socket_->set_target(host, port)) {
            host_.clear();
            return false;
        }
    }
    // A kept-alive connection reports "all sent" inside send: the exchange
    // must be in place before it.
    id_ = id;
    request_ = std::make_unique<http_request>(request);
    requesting_ = true;
    sent_ = false;
    complete_ = false;
    response_.reset();
    parser_.reset();
    std::weak_ptr<bool> token = token_;
    bool started = socket_->send(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The receiver destroyed the client during send, so no member may be touched.
    if (!alive(token)) {
        return true;
    }
    if (!started) {
        end_exchange_state();
        return false;
    }
    // Callbacks that ran inside send may already have ended the exchange. In that case this
    // returns false even though sending started.
    return requesting_;
}

int asyn_http::on_connected(uint32_t, uint16_t, uint32_t, uint16_t) {
    return 0;
}

// Passes sending progress to the receiver and returns its answer to the socket.
int asyn_http::on_partial_send(uint32_t sent, uint32_t total) {
    if (!requesting_ || request_ == nullptr) {
        return 0;
    }
    std::weak_ptr<bool> token = token_;
    int32_t result = receiver_->on_request_send_piece(id_, *request_, sent, total);
    return alive(token) ? result : http_client_gone;
}

int asyn_http::on_all_sent(uint32_t count) {
    if (!requesting_ || request_ == nullptr) {
        return 0;
    }
    sent_ = true;
    // The receive timeout is armed only while the answer is still outstanding.
    if (!complete_) {
        socket_->set_timeout(recv_timeout_);
    }
    std::weak_ptr<bool> token = token_;
    int32_t result = receiver_->on_request_send_piece(id_, *request_, count, count);
    if (!alive(token)) {
        return http_client_gone;
    }
    if (result != 0) {
        return result;
    }
    // The receiver closed the client, or ended the exchange, inside its callback.
    if (!requesting_ || !sent_) {
        return http_client_gone;
    }
    return completion_step();
}

int asyn_http::on_received(const char *bytes, uint32_t length, uint32_t *consumed) {
    *consumed = length;
    if (!requesting_) {
        // Nothing was asked: this connection cannot be trusted any more.
        socket_->close();
        return 0;
    }
    // The response is already whole and only the "all sent" report is awaited, so later bytes are
    // ignored.
    if (complete_) {
        return 0;
    }
    if (response_ == nullptr) {
        response_ = std::make_unique<http_response>();
        parser_ = std::make_unique<http_response_parser>();
    }
    std::string piece;
    // The count of body bytes before this feed becomes the piece's offset within the body.
    uint64_t offset = parser_->body_received();
    int32_t result = parser_->feed(bytes, length, response_.get(), &piece);
    if (result != http_ok && result != http_need_more) {
        return fail(result);
    }
    if (!piece.empty()) {
        bool keep = true;
        std::weak_ptr<bool> token = token_;
        int32_t answer = receiver_->on_response_piece(
            id_, response_.get(), piece.data(), static_cast<uint32_t>(piece.size()), offset, &keep);
        if (!alive(token)) {
            return http_client_gone;
        }
        if (answer != 0) {
            return answer;
        }
        // The receiver may have closed the client inside the piece callback.
        if (!requesting_ || response_ == nullptr) {
            return http_client_gone;
        }
        if (keep) {
            response_->body += piece;
        }
    }
    if (result == http_ok) {
        complete_ = true;
        socket_->set_timeout(-1);
        return completion_step();
    }
    return 0;
}

int asyn_http::on_socket_error(int32_t code) {
    return requesting_ ? fail(code) : 0;
}

int asyn_http::on_peer_closed() {
    if (!requesting_) {
        return 0;
    }
    // A body with neither a length nor chunked encoding ends when the peer closes, so the close
    // completes it. Any other close before completion fails with http_closed_early.
    if (response_ != nullptr && parser_->headers_done() && !parser_->chunked() && !complete_ &&
        parser_->content_length() < 0) {
        complete_ = true;
        return completion_step();
    }
    return fail(http_closed_early);
}

// Tears down the exchange and the connection before reporting, so the receiver may start a new
// request from on_error. The receiver's answer is returned to the socket.
int32_t asyn_http::fail(int32_t code) {
    int32_t id = id_;
    close();
    return receiver_->on_error(id, code);
}

int32_t asyn_http::completion_step() {
    if (!sent_ || !complete_) {
        return 0;
    }
    if (response_ == nullptr) {
        return http_unexpected_data;
    }
    // The connection stays open only when both the request and the response ask for Keep-Alive and
    // the parser has no bytes left over beyond the response.
    bool keep_alive = header_name_equals(request_->headers.get("Connection"), "Keep-Alive") &&
                      header_name_equals(response_->headers.get("Connection"), "Keep-Alive") &&
                      !parser_->surplus();
    if (!keep_alive) {
        socket_->close();
    }
    if (is_redirect(response_->status)) {
        return follow_redirect();
    }
    redirects_ = 0;
    // The response is moved out so it outlives end_exchange_state. The receiver sees a pointer
    // valid for the callback, and it may already send the next request, because requesting_ is
    // false.
    std::unique_ptr<http_response> response = std::move(response_);
    int32_t id = id_;
    end_exchange_state();
    return receiver_->on_response(id, response.get());
}

int32_t asyn_http::follow_redirect() {
    if (redirects_ >= max_redirects) {
        return fail(http_too_many_redirects);
    }
    // The Location value is joined with the current host and port. The next request copies the old
    // one and changes only its path and Host header, keeping the same id.
    std::string url = join_redirect(response_->headers.get("Location"), host_, port_);
    std::string host;
    uint16_t port = 0;
    if (url.empty() || !parse_http_url(url, &host, &port)) {
        return fail(http_bad_redirect);
    }
    ++redirects_;
    http_request next = *request_;
    next.uri = http_url_path(url);
    next.headers.set("Host", http_host_value(host, port));
    int32_t id = id_;
    end_exchange_state();
    std::weak_ptr<bool> token = token_;
    bool started = send_request(id, next);
    if (!alive(token)) {
        return http_client_gone;
    }
    // A redirect that cannot be sent fails with http_bad_redirect.
    return started ? 0 : fail(http_bad_redirect);
}

}  // namespace kq::win32::net
