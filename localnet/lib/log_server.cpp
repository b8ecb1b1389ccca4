/*
 * Records HTTP/1.1 requests on loopback. The service runs serve() per connection, which buffers
 * bytes, splits each head at the blank line, reads its Content-Length body, records the request
 * under mu_, wakes wait_requests() and the on_request callback, then answers as the mode says.
 * Several requests in one buffer are handled before reading again.
 */
#include "localnet/lib/log_server.h"

#include <cstdlib>
#include <strings.h>

namespace localnet::log {

namespace {

constexpr size_t kHeadMax = 64 * 1024;
constexpr size_t kBodyMax = 16 * 1024 * 1024;
constexpr auto kSlice = std::chrono::milliseconds(100);
const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A 200 answer of exactly total bytes (head included).
std::string answer_of_size(size_t total) {
    // Tries body sizes from total down until head plus body match: for 2044 the head with 2003 is
    // 41 bytes. Totals with no fit, such as 48 (body 9 gives 47, body 10 gives 49) or any under
    // 39, get the 38-byte empty answer.
    for (size_t body = total; body > 0; body--) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
        if (head.size() + body == total) {
            return head + std::string(body, 'b');
        }
    }
    return kAnswer;
}

}  // namespace

bool parse_head(const std::string &head, Request *out) {
    // The caller passes the head through the last header's CRLF, so the final piece is empty and
    // the loop ends on it.
    size_t eol = head.find("\r\n");
    out->request_line = head.substr(0, eol);
    while (eol != std::string::npos) {
        size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string line =
            head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
        if (line.empty()) {
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return false;
        }
        // Only values are trimmed; names keep their spelling, and repeated headers are all kept in
        // order.
        out->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    return true;
}

LogServer::LogServer(Options options) : options_(options) {}

LogServer::~LogServer() {
    stop();
}

bool LogServer::start(std::string *error) {
    return service_.start(
        options_.port, [this](net::Fd fd, int number) { serve(std::move(fd), number); }, error);
}

void LogServer::stop() {
    service_.stop();
}

std::vector<Request> LogServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

bool LogServer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is rechecked after every wake; at time-out the result tells whether n was
    // reached.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool LogServer::answer(int fd) {
    switch (options_.mode) {
        case Mode::Answer:
            return net::write_all(fd, reinterpret_cast<const uint8_t *>(kAnswer),
                                  sizeof kAnswer - 1);
        case Mode::BigBody: {
            std::string a = answer_of_size(511 * options_.big_pieces);
            return net::write_all(fd, reinterpret_cast<const uint8_t *>(a.data()), a.size());
        }
        case Mode::Slow: {
            // Half the 38-byte answer, 19 bytes, goes after one pause and the rest after another.
            const size_t half = (sizeof kAnswer - 1) / 2;
            auto pause = std::chrono::milliseconds(options_.slow_ms);
            std::this_thread::sleep_for(pause);
            if (!net::write_all(fd, reinterpret_cast<const uint8_t *>(kAnswer), half)) {
                return false;
            }
            std::this_thread::sleep_for(pause);
            return net::write_all(fd, reinterpret_cast<const uint8_t *>(kAnswer) + half,
                                  sizeof kAnswer - 1 - half);
        }
        case Mode::CloseWithoutAnswer:
            return false;
        case Mode::NeverAnswer:
            // True keeps serve() reading and recording later requests on this connection with no
            // reply.
            return true;
    }
    return false;
}

void LogServer::serve(net::Fd fd, int number) {
    std::string in;
    char buf[4096];
    while (!service_.stopping()) {
        size_t head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) {
            // No blank line within 64 KiB drops the connection.
            if (in.size() > kHeadMax) {
                return;
            }
        } else {
            Request req;
            req.connection = number;
            if (!parse_head(in.substr(0, head_end + 2), &req)) {
                return;
            }
            size_t length = 0;
            for (const auto &h : req.headers) {
                if (strcasecmp(h.first.c_str(), "Content-Length") == 0) {
                    // The last Content-Length wins; a value strtoul cannot read counts as 0, so
                    // the request has no body.
                    length = strtoul(h.second.c_str(), nullptr, 10);
                }
            }
            if (length > kBodyMax) {
                return;
            }
            size_t need = head_end + 4 + length;
            if (in.size() >= need) {
                req.body = in.substr(head_end + 4, length);
                // Erasing only this request leaves a pipelined one in the buffer for the next
                // pass; a partial body falls through to read more.
                in.erase(0, need);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back(req);
                }
                cv_.notify_all();
                if (on_request_) {
                    on_request_(req);
                }
                if (!answer(fd.get())) {
                    return;
                }
                continue;
            }
        }
        // Waiting in 100 ms slices lets the loop see stopping() soon after stop().
        if (!net::wait_readable(fd.get(), net::Clock::now() + kSlice)) {
            continue;
        }
        long r = net::recv_some(fd.get(), buf, sizeof buf);
        if (r <= 0) {
            return;
        }
        in.append(buf, static_cast<size_t>(r));
    }
}

}  // namespace localnet::log
