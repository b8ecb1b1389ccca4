/*
 * Drives a non-blocking IPv4 TCP client from messages delivered to its safe_tcp_window. set_target
 * creates the window. The first send creates the socket, registers it for notifications, and
 * connects: directly for a dotted address, or after an asynchronous host lookup. Connect, read,
 * write and close events then drive connected_step, receive_once and flush, which report to the
 * sink. Errors found while the connection is being set up are posted back and reported later from
 * the window procedure. Errors found inside a message handler close the socket and are reported at
 * once. Because a sink handler may delete the socket, receive_once checks token_ before it touches
 * members again.
 */
#include "net/asyn_tcp_socket.h"

#include <algorithm>

#include "base/errors.h"
#include "net/safe_tcp_window.h"

namespace kq::win32::net {

namespace {

constexpr long all_events = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
// Upper bound on the bytes passed to one ::send call; flush loops over pieces of this size.
constexpr size_t max_send = 8192;
// Size of the stack block filled by one recv; larger arrivals take further FD_READ events.
constexpr size_t max_receive = 40960;
constexpr int idle_timeout_code = 995;  // ERROR_OPERATION_ABORTED
// Timer id passed to SetTimer and KillTimer; timer_id_ holds it while a timer runs, and -1 means
// none.
constexpr UINT_PTR idle_timer = 0;

}  // namespace

// The default ignores progress; flush calls this whenever the socket would block part way through
// a buffer.
int asyn_tcp_socket_event::on_partial_send(uint32_t, uint32_t) {
    return 0;
}

asyn_tcp_socket::asyn_tcp_socket(asyn_tcp_socket_event *sink) : sink_(sink) {}

// Clearing the flag first makes alive() fail for a receive_once that is still on the stack when
// the sink deletes this object.
asyn_tcp_socket::~asyn_tcp_socket() {
    *token_ = false;
    release();
}

// Refuses an empty host or a zero port with error_bad_argument; returns false without setting an
// error when a window already exists, so release must come before a new target. A window that
// fails to create is destroyed and nothing is stored.
bool asyn_tcp_socket::set_target(const std::string &host, uint16_t port) {
    if (host.empty() || port == 0) {
        ::SetLastError(kq::error_bad_argument);
        return false;
    }
    if (window_ != nullptr) {
        return false;
    }
    auto *window = new safe_tcp_window(this);
    if (!window->create()) {
        window->destroy();
        return false;
    }
    window_ = window;
    host_ = host;
    port_ = port;
    return true;
}

// Only one buffer is in flight: a second send before on_all_sent or close returns false. A true
// result only means the bytes were queued; a failed connect arrives later through on_socket_error.
bool asyn_tcp_socket::send(const char *bytes, uint32_t length) {
    if (bytes == nullptr || length == 0) {
        ::SetLastError(kq::error_bad_argument);
        return false;
    }
    if (window_ == nullptr || !send_buffer_.empty()) {
        return false;
    }
    send_buffer_.assign(bytes, length);
    send_offset_ = 0;
    send_step();
    return true;
}

void asyn_tcp_socket::set_timeout(int32_t milliseconds) {
    timeout_ = milliseconds;
    // Without a socket there is nothing to watch yet: connecting starts it.
    if (window_ != nullptr && state_ != idle) {
        start_timer();
    }
}

// Keeps the window, host, port and timeout, so the next send reconnects to the same target.
// Turning off the async notifications before closesocket stops new socket messages, and
// on_socket_message drops any already queued because socket_ no longer matches.
void asyn_tcp_socket::close() {
    if (lookup_ != nullptr) {
        WSACancelAsyncRequest(lookup_);
        lookup_ = nullptr;
    }
    std::fill(std::begin(lookup_buffer_), std::end(lookup_buffer_), '\0');
    if (socket_ != INVALID_SOCKET) {
        if (window_ != nullptr) {
            WSAAsyncSelect(socket_, window_->m_hWnd, 0, 0);
        }
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    stop_timer();
    send_buffer_.clear();
    send_offset_ = 0;
    receive_buffer_.clear();
    state_ = idle;
}

// Closes, destroys the window and forgets the target. Clearing window_ before destroy means
// nothing reached during destruction can use the dying window, and set_target may then be called
// again.
void asyn_tcp_socket::release() {
    if (window_ == nullptr) {
        return;
    }
    close();
    safe_tcp_window *window = window_;
    window_ = nullptr;
    window->destroy();
    host_.clear();
    address_ = 0xFFFFFFFFu;
    port_ = 0;
}

// From idle it starts a connection. When connected it sends at once. While resolving, connecting
// or error_pending it does nothing: the buffer waits for FD_WRITE after the connect.
void asyn_tcp_socket::send_step() {
    if (state_ == idle) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket_ == INVALID_SOCKET) {
            deferred_error(WSAGetLastError());
            return;
        }
        if (WSAAsyncSelect(socket_, window_->m_hWnd, socket_event_message, all_events) != 0) {
            deferred_error(WSAGetLastError());
            return;
        }
        // A dotted IPv4 literal skips the lookup and connects straight away.
        u_long dotted = inet_addr(host_.c_str());
        if (dotted != INADDR_NONE) {
            address_ = static_cast<uint32_t>(dotted);
            connect_to_address();
            return;
        }
        // The lookup result is written into lookup_buffer_ and announced by lookup_done_message
        // carrying this handle in wparam.
        lookup_ = WSAAsyncGetHostByName(window_->m_hWnd, lookup_done_message, host_.c_str(),
                                        lookup_buffer_, sizeof lookup_buffer_);
        if (lookup_ == nullptr) {
            deferred_error(WSAGetLastError());
            return;
        }
        state_ = resolving;
    } else if (state_ == connected) {
        flush();
    }
}

// state_ becomes connecting before the call so that the FD_CONNECT that follows is accepted. On
// this non-blocking socket WSAEWOULDBLOCK is the normal answer; any other code is posted.
void asyn_tcp_socket::connect_to_address() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address_;
    to.sin_port = htons(port_);
    state_ = connecting;
    if (::connect(socket_, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            deferred_error(code);
        }
    }
}

// Replies are ignored once the state moved on or when the handle belongs to a cancelled lookup.
// Only the first address is used, and only a 4-byte IPv4 one.
void asyn_tcp_socket::on_lookup_message(WPARAM wparam, LPARAM lparam) {
    if (state_ != resolving || reinterpret_cast<HANDLE>(wparam) != lookup_) {
        return;
    }
    lookup_ = nullptr;
    int code = WSAGETASYNCERROR(lparam);
    if (code != 0) {
        immediate_error(code);
        return;
    }
    const auto *entry = reinterpret_cast<const hostent *>(lookup_buffer_);
    if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr || entry->h_length != 4) {
        immediate_error(WSANO_DATA);
        return;
    }
    uint32_t address = 0;
    std::copy_n(entry->h_addr_list[0], 4, reinterpret_cast<char *>(&address));
    address_ = address;
    connect_to_address();
}

// Events are filtered by state: FD_CONNECT only while connecting; read, write and close only while
// connected; FD_OOB and FD_ACCEPT are always dropped.
void asyn_tcp_socket::on_socket_message(WPARAM wparam, LPARAM lparam) {
    if (socket_ == INVALID_SOCKET || static_cast<SOCKET>(wparam) != socket_) {
        return;
    }
    WORD event = WSAGETSELECTEVENT(lparam);
    bool wanted =
        (state_ == connecting && event == FD_CONNECT) ||
        (state_ == connected && (event == FD_READ || event == FD_WRITE || event == FD_CLOSE));
    if (!wanted) {
        return;
    }
    if (int code = WSAGETSELECTERROR(lparam); code != 0) {
        immediate_error(code);
        return;
    }
    switch (event) {
        case FD_CONNECT:
            connected_step();
            break;
        case FD_READ: {
            bool would_block = false;
            receive_once(&would_block);
            break;
        }
        case FD_WRITE:
            flush();
            break;
        case FD_CLOSE: {
            // Drain what is left; the zero read reports the close.
            bool would_block = false;
            while (receive_once(&would_block) && !would_block) {
            }
            break;
        }
        default:
            break;
    }
}

// A close between the post and its delivery resets state_ to idle, and the posted error is then
// dropped.
void asyn_tcp_socket::on_deferred_message(WPARAM wparam) {
    if (state_ == error_pending) {
        immediate_error(static_cast<int>(wparam));
    }
}

// The timer is restarted on connect and on each received block, so it fires after timeout_
// milliseconds without incoming data, or during a slow lookup or connect when set_timeout started
// it.
void asyn_tcp_socket::on_timer() {
    if (state_ == idle) {
        stop_timer();
        return;
    }
    immediate_error(idle_timeout_code);
}

// A failed getpeername or getsockname reports zero addresses and ports instead of failing the
// connection.
void asyn_tcp_socket::connected_step() {
    sockaddr_in peer{}, local{};
    int peer_size = sizeof peer, local_size = sizeof local;
    if (getpeername(socket_, reinterpret_cast<sockaddr *>(&peer), &peer_size) != 0) {
        peer = sockaddr_in{};
    }
    if (getsockname(socket_, reinterpret_cast<sockaddr *>(&local), &local_size) != 0) {
        local = sockaddr_in{};
    }
    state_ = connected;
    start_timer();
    sink_->on_connected(local.sin_addr.s_addr, ntohs(local.sin_port), peer.sin_addr.s_addr,
                        ntohs(peer.sin_port));
}

// False when the object is gone, because its shared_ptr was destroyed, or when its destructor has
// started, because the flag is false.
bool asyn_tcp_socket::alive(const std::weak_ptr<bool> &token) {
    auto held = token.lock();
    return held != nullptr && *held;
}

// Resumes at send_offset_ each time, so a buffer sent across several FD_WRITE events continues
// where it stopped. For example, 20000 bytes go out as 8192, 8192 and 3616 when none of them
// block. The buffer is cleared before on_all_sent so that the handler may call send again.
void asyn_tcp_socket::flush() {
    if (send_buffer_.empty()) {
        return;
    }
    while (send_offset_ < send_buffer_.size()) {
        size_t piece = std::min(max_send, send_buffer_.size() - send_offset_);
        int sent = ::send(socket_, send_buffer_.data() + send_offset_, static_cast<int>(piece), 0);
        if (sent == SOCKET_ERROR) {
            int code = WSAGetLastError();
            if (code == WSAEWOULDBLOCK) {
                sink_->on_partial_send(static_cast<uint32_t>(send_offset_),
                                       static_cast<uint32_t>(send_buffer_.size()));
            } else {
                immediate_error(code);
            }
            return;
        }
        send_offset_ += static_cast<size_t>(sent);
    }
    auto total = static_cast<uint32_t>(send_buffer_.size());
    send_buffer_.clear();
    send_offset_ = 0;
    sink_->on_all_sent(total);
}

// Returns true while reading may go on. The sink always sees every unconsumed byte, not only the
// new block. With 100 bytes buffered and *consumed set to 60, 40 bytes stay and are offered again
// in front of the next data.
bool asyn_tcp_socket::receive_once(bool *would_block) {
    *would_block = false;
    char block[max_receive];
    int got = ::recv(socket_, block, sizeof block, 0);
    if (got == SOCKET_ERROR) {
        int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK) {
            *would_block = true;
            return true;
        }
        immediate_error(code);
        return false;
    }
    if (got == 0) {
        close();
        sink_->on_peer_closed();
        return false;
    }
    start_timer();
    receive_buffer_.append(block, static_cast<size_t>(got));
    // The token is copied before the sink call because the handler may delete this object.
    std::weak_ptr<bool> token = token_;
    auto length = static_cast<uint32_t>(receive_buffer_.size());
    uint32_t consumed = length;
    int taken_over = sink_->on_received(receive_buffer_.data(), length, &consumed);
    // Only once the token says the object exists may its state be read.
    if (!alive(token)) {
        return false;
    }
    // The handler may have closed the socket, which already emptied the buffer.
    if (state_ != connected) {
        return false;
    }
    if (taken_over == 0) {
        receive_buffer_.erase(0, std::min<size_t>(consumed, receive_buffer_.size()));
    }
    return true;
}

// A timeout of zero or less, or having no window, turns the timer off. Calling SetTimer again with
// the same id restarts the countdown.
void asyn_tcp_socket::start_timer() {
    if (window_ == nullptr || timeout_ <= 0) {
        stop_timer();
        return;
    }
    ::SetTimer(window_->m_hWnd, idle_timer, static_cast<UINT>(timeout_), nullptr);
    timer_id_ = static_cast<int32_t>(idle_timer);
}

void asyn_tcp_socket::stop_timer() {
    if (timer_id_ != -1 && window_ != nullptr) {
        ::KillTimer(window_->m_hWnd, idle_timer);
    }
    timer_id_ = -1;
}

// Posting makes the error surface from the window procedure after send has returned true. The
// state stays error_pending until then.
void asyn_tcp_socket::deferred_error(int code) {
    state_ = error_pending;
    ::PostMessageW(window_->m_hWnd, deferred_error_message, static_cast<WPARAM>(code), 0);
}

// Closing first lets the sink see an idle socket, which it may reuse or delete.
void asyn_tcp_socket::immediate_error(int code) {
    close();
    sink_->on_socket_error(code);
}

}  // namespace kq::win32::net
