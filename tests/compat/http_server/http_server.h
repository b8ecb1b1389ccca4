// A loopback HTTP/1.1 server for tests, written on plain sockets (localnet's
// socket layer) without curl, so a client built on curl cannot share a
// mistake with it. It listens on
// 127.0.0.1:0, serves every connection on its own thread, answers each request
// from a script and records what it was asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace compat::testing {

// One scripted answer. Unless serve_file and keep_alive are set, every
// answer carries "Connection: close" and the connection ends after it.
struct HttpReply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given
    std::string body;
    // When non-zero, the body is this many bytes of HttpServer::generated()
    // from offset 0, made as it is sent (body is ignored).
    uint64_t generated_size = 0;
    // Transfer-Encoding: chunked, one chunk per piece; without chunked_end the
    // closing zero chunk is left out (a truncated body).
    bool chunked = false;
    bool chunked_end = true;
    // Content-Length as declared; default the body's size. A larger value with
    // a smaller body is a short body.
    std::optional<uint64_t> content_length;
    size_t piece_size = 0;  // the body goes in pieces of this size (0: 64 KiB)
    int head_delay_ms = 0;
    int piece_delay_ms = 0;
    // Reads the request and never answers until the server stops.
    bool silent = false;
    // Sends the head and body pieces up to stall_after bytes, then stays
    // silent until the server stops.
    std::optional<uint64_t> stall_after;
    // After the answer: close, or reset (SO_LINGER 0).
    bool reset = false;
    // No Content-Length: the body ends with the close.
    bool close_delimited = false;

    // A file of generated_size bytes (from source, else generated()): HEAD
    // answers its size, "Range: bytes=S-E" gets 206 with Content-Range and
    // Content-Length (416 past the end), a GET without one the whole file.
    bool serve_file = false;
    std::function<std::string(uint64_t offset, size_t size)> source;
    // The connection stays for the next request unless it asks
    // "Connection: close".
    bool keep_alive = false;
    // Faults of a file answer.
    int64_t range_shift = 0;              // Content-Range and bytes of another range
    std::optional<uint64_t> range_total;  // Content-Range's total
    std::optional<uint64_t> head_length;  // HEAD's Content-Length
    bool ignore_range = false;            // 200 with the whole file to a Range GET
    std::optional<uint64_t> short_after;  // body bytes sent before closing
    bool endless_headers = false;         // headers until the client leaves
    std::string extra_after_body;         // sent right after each body
};

struct HttpRequestRecord {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (without case), "" when absent.
    std::string header(std::string_view name) const;
};

class HttpServer {
  public:
    HttpServer();
    // Ends silent and stalled answers and joins every thread.
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:<port>" + target.
    std::string url(std::string_view target) const;

    // Answers for an exact request target (path and query); other targets get
    // the default (404 "Not Found" with a short body until set).
    void route(const std::string &target, HttpReply reply);
    void set_default(HttpReply reply);
    // from answers status with Location: to.
    void redirect(const std::string &from, const std::string &to, int status = 302);

    std::vector<HttpRequestRecord> requests() const;
    size_t connection_count() const;

    // The generated body: a fixed pseudo-random sequence; generated(o, n) is
    // its bytes o to o+n.
    static std::string generated(uint64_t offset, size_t size);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A loopback port where nothing listens (bound, then closed at once).
uint16_t closed_loopback_port();

}  // namespace compat::testing
