#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "localnet/lib/net_sys.h"

namespace compat::testing {

namespace net = localnet::net;

namespace {

// Once the buffer holds more than this without the blank line that ends the head, read_request
// gives up on the connection.
constexpr size_t kMaxHead = 64 * 1024;
// A declared Content-Length above this is cut to it; bytes past the cut stay in carry as the start
// of the next request.
constexpr size_t kMaxRequestBody = 1 << 20;
// Each wait for a socket to become readable or writable gives up after this many milliseconds.
constexpr int kRequestTimeoutMs = 10000;
// Used when HttpReply.piece_size is 0.
constexpr size_t kDefaultPiece = 64 * 1024;
// The generated body repeats with a prime period, so no power-of-two read
// size lines up with it.
constexpr size_t kPeriod = 65521;

// Built once on first use; the static initialisation is thread-safe under C++11.
const std::string &pattern() {
    static const std::string table = [] {
        // Two copies of the same kPeriod bytes back to back, so a run of up to kPeriod bytes
        // starting anywhere in the first copy is contiguous and needs no wrap.
        std::string t(kPeriod * 2, '\0');
        uint32_t x = 0x12345678u;
        for (size_t i = 0; i < kPeriod; ++i) {
            // A 32-bit linear congruential step; each byte is the top 8 bits of the state.
            x = x * 1664525u + 1013904223u;
            t[i] = t[i + kPeriod] = static_cast<char>(x >> 24);
        }
        return t;
    }();
    return table;
}

// Lengths must match, so "close" and "close " differ.
bool equal_without_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast to unsigned char keeps bytes above 127 out of tolower's negative,
               // undefined range.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Drops leading and trailing spaces and tabs, e.g. "  gzip \t" gives "gzip"; an empty or all-blank
// view gives "".
std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Scans in arrival order, so with duplicate names the first wins. An absent header and one present
// but empty both give "".
std::string HttpRequestRecord::header(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (equal_without_case(key, name)) {
            return value;
        }
    }
    return {};
}

// Copies from pattern() in runs of at most kPeriod bytes. Each run starts at (offset + bytes so
// far) mod kPeriod, and the doubled table lets it run on without wrapping. Example: offset 65520,
// size 3 starts at index 65520, and its last two bytes come from the second copy, equal to bytes 0
// and 1.
std::string HttpServer::generated(uint64_t offset, size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        size_t at = static_cast<size_t>((offset + out.size()) % kPeriod);
        size_t n = std::min(size - out.size(), kPeriod);
        out.append(pattern(), at, n);
    }
    return out;
}

// Shared by HttpServer and every thread through a shared_ptr, so it lives until the last thread
// lets go. The constructor sets listener, stop and port before the acceptor starts; mutex guards
// the fields from mutex down.
struct HttpServer::State {
    net::Fd listener;
    net::Signal stop;
    uint16_t port = 0;
    std::thread acceptor;

    // Mutable so const readers such as requests() can lock.
    mutable std::mutex mutex;
    std::map<std::string, HttpReply> routes;
    HttpReply fallback;
    std::vector<HttpRequestRecord> requests;
    // Serving threads; the destructor swaps them out and joins them.
    std::vector<std::thread> connections;
    // Counts every accepted connection, including those whose thread has ended.
    size_t connection_count = 0;

    // Waits ms or until the server stops; false when it stops.
    bool wait(int ms) const {
        // Only a raised stop makes the signal's fd readable, so a poll result of 0 means the full
        // delay passed. A ms of -1 waits for stop alone.
        net::PollEntry p{stop.fd(), net::kReadable, 0};
        return net::poll_sockets(&p, 1, ms) == 0;
    }
    // Zero-timeout poll: true once stop has been raised.
    bool stopping() const { return !wait(0); }

    // Waits until fd has the events or the server stops (false).
    bool wait_for(int fd, short events, int ms) const {
        net::PollEntry p[2] = {{fd, events, 0}, {stop.fd(), net::kReadable, 0}};
        int n = net::poll_sockets(p, 2, ms);
        // True only when the socket reported an event and stop did not. A timeout, a poll failure
        // or a raised stop gives false, and stop wins when both are ready.
        return n > 0 && p[1].revents == 0 && p[0].revents != 0;
    }

    // Before each send it waits up to kRequestTimeoutMs for writability. kAgain retries, 0 or an
    // error returns false, and a partial send drops only the bytes that went out.
    bool send_all(int fd, std::string_view data) const {
        while (!data.empty()) {
            if (!wait_for(fd, net::kWritable, kRequestTimeoutMs)) {
                return false;
            }
            long n = net::send_now(fd, data.data(), data.size());
            if (n == net::kAgain) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Appends what arrives next; false at the end, on an error or time-out.
    bool receive_more(int fd, std::string *data) const {
        char buffer[4096];
        for (;;) {
            // Returns after the first non-empty read, so callers loop themselves. kAgain polls
            // again, while 0 (peer closed) or another error gives false.
            if (!wait_for(fd, net::kReadable, kRequestTimeoutMs)) {
                return false;
            }
            long n = net::recv_now(fd, buffer, sizeof buffer);
            if (n > 0) {
                data->append(buffer, static_cast<size_t>(n));
                return true;
            }
            if (n != net::kAgain) {
                return false;
            }
        }
    }

    // Reads one request; false when the peer went away or sent garbage.
    bool read_request(int fd, HttpRequestRecord *out, std::string *carry) const {
        // Starts from bytes left over after the previous request on this connection, so pipelined
        // requests are kept. Swapping leaves carry empty unless refilled below.
        std::string data;
        data.swap(*carry);
        size_t end;
        // The size check runs before each read, so the head may reach kMaxHead plus one 4096-byte
        // read before rejection.
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > kMaxHead || !receive_more(fd, &data)) {
                return false;
            }
        }
        std::string_view head(data.data(), end);
        size_t line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        // The method ends at the first space and the version starts after the last, so "GET /a b
        // HTTP/1.1" gives target "/a b". A line with one space (a == b) or none is rejected.
        size_t a = line.find(' ');
        size_t b = line.rfind(' ');
        if (a == std::string_view::npos || b == a) {
            return false;
        }
        out->method = line.substr(0, a);
        out->target = line.substr(a + 1, b - a - 1);
        out->version = line.substr(b + 1);
        // Walks each header line after the request line, skipping lines without a colon. On the
        // last line find gives npos, and substr then takes the rest of head.
        while (line_end != std::string_view::npos) {
            size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            std::string_view field = head.substr(start, line_end - start);
            size_t colon = field.find(':');
            if (colon != std::string_view::npos) {
                out->headers.emplace_back(trim(field.substr(0, colon)),
                                          trim(field.substr(colon + 1)));
            }
        }
        // Bytes already read past the blank line start the body.
        out->body = data.substr(end + 4);
        // A missing or non-numeric Content-Length parses as 0, so such a request has no body.
        size_t length = std::strtoull(out->header("Content-Length").c_str(), nullptr, 10);
        length = std::min(length, kMaxRequestBody);
        while (out->body.size() < length) {
            if (!receive_more(fd, &out->body)) {
                return false;
            }
        }
        // Bytes beyond the declared length belong to the next request and go back into carry.
        if (out->body.size() > length) {
            *carry = out->body.substr(length);
            out->body.resize(length);
        }
        return true;
    }

    // The scripted headers and how the body's end is told.
    static std::string framing(const HttpReply &reply, uint64_t size) {
        std::string out;
        for (const auto &[key, value] : reply.headers) {
            out += key + ": " + value + "\r\n";
        }
        if (reply.chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        } else if (!reply.close_delimited) {
            out +=
                "Content-Length: " + std::to_string(reply.content_length.value_or(size)) + "\r\n";
        }
        return out;
    }

    // Sends the answer; false when it must end without a close (a stall).
    void answer(int fd, const HttpReply &reply) const {
        // Holds the connection open without sending a byte until stop is raised.
        if (reply.silent) {
            wait(-1);
            return;
        }
        // A stop during the delay abandons the reply; serve then closes the socket.
        if (reply.head_delay_ms > 0 && !wait(reply.head_delay_ms)) {
            return;
        }
        // A non-zero generated_size replaces the scripted body entirely.
        uint64_t size = reply.generated_size != 0 ? reply.generated_size : reply.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason +
                           "\r\n" + framing(reply, size);
        // answer always announces a close after its one reply, whatever the script headers say.
        head += "Connection: close\r\n\r\n";
        // Counts head, chunk framing and body bytes alike; UINT64_MAX when no stall is scripted.
        uint64_t budget = reply.stall_after.value_or(UINT64_MAX);
        // Sends at most the remaining budget and returns false when any part of data was held
        // back, which stops the loop below. Example: stall_after 60 with a 120-byte head sends 60
        // head bytes, leaves budget 0 and sends no body.
        auto send_limited = [&](std::string_view data) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), budget));
            budget -= n;
            return send_all(fd, data.substr(0, n)) && n == data.size();
        };
        bool going = send_limited(head);
        size_t piece = reply.piece_size != 0 ? reply.piece_size : kDefaultPiece;
        for (uint64_t sent = 0; going && sent < size;) {
            // Only pieces after the first wait piece_delay_ms; the first follows the head at once.
            if (sent != 0 && reply.piece_delay_ms > 0 && !wait(reply.piece_delay_ms)) {
                return;
            }
            size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - sent));
            std::string data =
                reply.generated_size != 0 ? generated(sent, n) : reply.body.substr(sent, n);
            if (reply.chunked) {
                char prefix[32];
                // Chunk sizes are lowercase hex, e.g. a 1000-byte piece gets the prefix "3e8\r\n".
                std::snprintf(prefix, sizeof prefix, "%zx\r\n", n);
                data = prefix + data + "\r\n";
            }
            going = send_limited(data);
            sent += n;
        }
        // Without chunked_end the terminating zero chunk is left out.
        if (going && reply.chunked && reply.chunked_end) {
            going = send_limited("0\r\n\r\n");
        }
        // An exhausted budget holds the connection silently until stop, so the peer sees a stall,
        // not a close. A budget that runs out on exactly the last byte also stalls.
        if (reply.stall_after && budget == 0) {
            wait(-1);
            return;
        }
        finish(fd, reply.reset);
    }

    // Closes after the peer read everything, or resets.
    void finish(int fd, bool reset) const {
        // Returns without draining, so serve's close_socket follows at once with reset_on_close in
        // effect.
        if (reset) {
            net::reset_on_close(fd);
            return;
        }
        // Let the peer read everything before the close.
        net::shutdown_write(fd);
        // After the half-close, reads until the peer closes, an error, or a second with nothing
        // arriving. The final close then leaves no unread request bytes behind, which would turn
        // it into a reset.
        char sink[256];
        while (wait_for(fd, net::kReadable, 1000) && net::recv_now(fd, sink, sizeof sink) > 0) {
        }
    }

    // Answers one request for a file; true when the connection stays.
    bool answer_file(int fd, const HttpRequestRecord &request, const HttpReply &reply,
                     bool keep) const {
        // Returns false whenever the connection must end; serve then stops looping and closes it.
        if (reply.silent) {
            wait(-1);
            return false;
        }
        if (reply.head_delay_ms > 0 && !wait(reply.head_delay_ms)) {
            return false;
        }
        // Sends a status line, then up to 100000 header lines of about 1 KB each, never the blank
        // line. It stops when a send fails; the connection is never kept.
        if (reply.endless_headers) {
            bool going = send_all(fd, "HTTP/1.1 206 Partial Content\r\n");
            const std::string pad = "X-Pad: " + std::string(1000, 'a') + "\r\n";
            for (int i = 0; going && i < 100000; ++i) {
                going = send_all(fd, pad);
            }
            return false;
        }
        const uint64_t size = reply.generated_size;
        const std::string connection = keep ? "keep-alive" : "close";
        // HEAD reports only the size: head_length when scripted, else generated_size. It honours
        // keep-alive and ignores Range and the other fault fields.
        if (request.method == "HEAD") {
            std::string head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                               std::to_string(reply.head_length.value_or(size)) +
                               "\r\nConnection: " + connection + "\r\n\r\n";
            bool sent = send_all(fd, head);
            if (!sent || !keep) {
                finish(fd, false);
                return false;
            }
            return true;
        }
        uint64_t first = 0;
        uint64_t length = size;
        std::string status = "200 OK";
        std::string extra;
        const std::string range = request.header("Range");
        if (!range.empty() && !reply.ignore_range) {
            unsigned long long a = 0;
            unsigned long long b = UINT64_MAX;
            char dash = 0;
            // Accepts "bytes=S-E" and "bytes=S-"; for the open form sscanf returns 2 and b stays
            // UINT64_MAX. A suffix range such as "bytes=-500" fails the first conversion and gets
            // 416, as do S at or past size and E before S.
            int n = std::sscanf(range.c_str(), "bytes=%llu%c%llu", &a, &dash, &b);
            if (n < 2 || dash != '-' || a >= size || b < a) {
                std::string head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                   std::to_string(size) +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                send_all(fd, head);
                finish(fd, false);
                return false;
            }
            // Clamps the end to the file. Example: size 1000 and "bytes=900-5000" give first 900,
            // length 100 and "Content-Range: bytes 900-999/1000".
            b = std::min<unsigned long long>(b, size - 1);
            first = a;
            length = b - a + 1;
            status = "206 Partial Content";
            // range_shift moves both the advertised range and the bytes sent (first becomes
            // shown), while length stays the one requested. A negative shift works through modular
            // unsigned addition.
            const uint64_t shown = first + static_cast<uint64_t>(reply.range_shift);
            extra =
                "Content-Range: bytes " + std::to_string(shown) + "-" +
                std::to_string(shown + length - 1) + "/" +
                (reply.range_total ? std::to_string(*reply.range_total) : std::to_string(size)) +
                "\r\n";
            first = shown;
        }
        // Content-Length or chunked framing uses the range length, not the file size.
        std::string head = "HTTP/1.1 " + status + "\r\n" + extra + framing(reply, length);
        // Each fault that cuts the body or leaves it close-delimited forces Connection: close.
        keep = keep && !reply.close_delimited && !reply.short_after && !reply.reset;
        head += "Connection: " + std::string(keep ? "keep-alive" : "close") + "\r\n\r\n";
        bool going = send_all(fd, head);
        // short_after cuts the body below its declared length.
        const uint64_t body_limit = std::min(length, reply.short_after.value_or(UINT64_MAX));
        const size_t piece = reply.piece_size != 0 ? reply.piece_size : kDefaultPiece;
        for (uint64_t sent = 0; going && sent < body_limit;) {
            if (sent != 0 && reply.piece_delay_ms > 0 && !wait(reply.piece_delay_ms)) {
                return false;
            }
            size_t n = static_cast<size_t>(std::min<uint64_t>(piece, body_limit - sent));
            // source, when set, supplies bytes by absolute offset; otherwise a range body equals
            // generated(first, length).
            std::string data =
                reply.source ? reply.source(first + sent, n) : generated(first + sent, n);
            if (reply.chunked) {
                char prefix[32];
                std::snprintf(prefix, sizeof prefix, "%zx\r\n", n);
                data = prefix + data + "\r\n";
            }
            going = send_all(fd, data);
            sent += n;
        }
        // The zero chunk goes out only when the body was not cut short.
        if (going && reply.chunked && body_limit == length) {
            going = send_all(fd, "0\r\n\r\n");
        }
        // Follows every body, including on a kept connection, where it lands ahead of the next
        // response.
        if (going && !reply.extra_after_body.empty()) {
            going = send_all(fd, reply.extra_after_body);
        }
        if (!going || !keep) {
            finish(fd, reply.reset);
            return false;
        }
        return true;
    }

    // Serves up to 100000 requests on one connection, and carry links consecutive reads. Each
    // request is recorded before its reply is chosen, so requests() lists even those answered with
    // silence or a fault.
    void serve(int fd) {
        std::string carry;
        for (int served = 0; served < 100000; ++served) {
            HttpRequestRecord request;
            if (!read_request(fd, &request, &carry)) {
                break;
            }
            HttpReply reply;
            {
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(request);
                auto it = routes.find(request.target);
                // Copied under the lock, so a later route() cannot change a reply in progress.
                reply = it != routes.end() ? it->second : fallback;
            }
            // Non-file replies end the connection after one answer.
            if (!reply.serve_file) {
                answer(fd, reply);
                break;
            }
            // Keep-alive needs both the script and the client's Connection header; a request
            // without that header keeps the connection.
            const bool keep =
                reply.keep_alive && !equal_without_case(request.header("Connection"), "close");
            if (!answer_file(fd, request, reply, keep)) {
                break;
            }
        }
        // Each exit path closes here, including resets prepared by finish, and stalls once stop is
        // raised.
        net::close_socket(fd);
    }

    // Runs until stop is raised or polling the listener fails. Each new thread captures self, so
    // State outlives the HttpServer while it serves.
    void accept_loop(const std::shared_ptr<State> &self) {
        while (wait_for(listener.get(), net::kReadable, -1)) {
            int fd = net::accept_connection(listener.get()).release();
            // A failed accept is skipped and the listener polled again.
            if (fd < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++connection_count;
            connections.emplace_back([self, fd] { self->serve(fd); });
        }
    }
};

// Port 0 lets the system pick a free port, read back with local_port.
HttpServer::HttpServer() : state_(std::make_shared<State>()) {
    State &s = *state_;
    s.fallback.status = 404;
    s.fallback.reason = "Not Found";
    s.fallback.body = "not found";
    std::string error;
    // If the stop signal cannot open, listener stays empty and the throw below reports the same
    // error.
    if (s.stop.open(&error)) {
        s.listener = net::open_bound(net::kStream, net::Addr{net::loopback_ip(), 0}, false, &error);
    }
    if (!s.listener || !net::start_listening(s.listener.get(), 128, &error)) {
        throw std::runtime_error("http_server: cannot listen on 127.0.0.1: " + error);
    }
    s.port = net::local_port(s.listener.get());
    // The thread holds its own shared_ptr copy of State.
    s.acceptor = std::thread([self = state_] { self->accept_loop(self); });
}

// Raising stop first wakes the acceptor and each wait in serving threads. The acceptor is joined
// before the swap, so no thread can be added afterwards.
HttpServer::~HttpServer() {
    state_->stop.raise();
    state_->acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        threads.swap(state_->connections);
    }
    for (auto &t : threads) {
        t.join();
    }
}

uint16_t HttpServer::port() const {
    return state_->port;
}

std::string HttpServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(target);
}

// Replaces any reply for the same exact target; requests looked up afterwards get it.
void HttpServer::route(const std::string &target, HttpReply reply) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->routes[target] = std::move(reply);
}

void HttpServer::set_default(HttpReply reply) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->fallback = std::move(reply);
}

// The reason phrase follows status: 301 and 303 get their own, every other status, including 307,
// gets "Found".
void HttpServer::redirect(const std::string &from, const std::string &to, int status) {
    HttpReply reply;
    reply.status = status;
    reply.reason = status == 301 ? "Moved Permanently" : status == 303 ? "See Other" : "Found";
    reply.headers.emplace_back("Location", to);
    route(from, std::move(reply));
}

// A copy taken under the lock, so callers can inspect it while threads keep appending.
std::vector<HttpRequestRecord> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

size_t HttpServer::connection_count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connection_count;
}

// Binds without listening and closes fd on return, so a connection to the port is refused while
// nothing else takes it. Returns 0 when binding fails.
uint16_t closed_loopback_port() {
    std::string error;
    net::Fd fd = net::open_bound(net::kStream, net::Addr{net::loopback_ip(), 0}, false, &error);
    return fd ? net::local_port(fd.get()) : 0;
}

}  // namespace compat::testing
