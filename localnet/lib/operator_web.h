// The operator's web services on one loopback HTTP server, routed by the
// request line: the member login (POST "//" or "/"), the web monitor's
// white-list and balance queries, the upload report and the node's log
// appender (POST /v1/...). Also serves an update description (any GET) when
// asked to. Records what it was asked; every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "localnet/lib/tcp_service.h"
#include "localnet/lib/net.h"

namespace localnet::web {

struct Account {
    std::string name;
    std::string password;  // as typed
    uint64_t user_id = 0;
    std::string nick;  // UTF-8
    uint8_t level = 0;
    int is_white = 1;
    int user_type = 1;
};

struct ServerEntry {
    std::string address;
    uint16_t port = 0;
};

struct Options {
    uint16_t port = 0;  // 0: any free port
    std::vector<Account> accounts;
    // Member login variants.
    int login_result = 0;    // forced result of command 1 (0: by the account)
    int session_result = 0;  // forced result of command 3
    bool close_without_answer = false;
    bool close_on_session = false;     // closes without answering command 3
    bool truncated_field = false;      // a login answer cut inside its last field
    bool huge_length = false;          // a length field of 0x7FFFFFF0
    std::vector<ServerEntry> list;     // the answer to command 23
    uint32_t list_count_override = 0;  // a count field larger than the entries
    // Web monitor.
    std::string balance_json;  // the balance reply body ("" : a default)
    bool balance_chunked = false;
    size_t piece_size = 0;  // the reply in pieces this size
    int piece_delay_ms = 0;
    bool silent = false;       // reads the request, never answers
    int monitor_status = 200;  // of the white-list and balance answers
    // Update description: served for any GET when set.
    std::string description;
    int description_status = 200;
};

struct Packet {
    uint16_t command = 0;
    uint32_t sequence = 0;
    std::string user_name;
    std::string credential;
    std::string device_id;
    std::string digest;
    std::vector<uint8_t> raw;
    bool credential_ok = false;  // both blocks decrypt to the digest's halves
};

struct Request {
    std::string method;
    std::string target;
    std::string body;
};

class OperatorWeb {
  public:
    explicit OperatorWeb(Options options);
    ~OperatorWeb();
    OperatorWeb(const OperatorWeb &) = delete;
    OperatorWeb &operator=(const OperatorWeb &) = delete;

    bool start(std::string *error);
    void stop();
    uint16_t port() const { return service_.port(); }

    std::vector<Request> requests() const;
    std::vector<Packet> packets() const;
    bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;

  private:
    void serve(net::Fd fd);
    std::string answer(const Request &request, bool *close_only);
    std::string member_answer(const std::string &body, bool *close_only);

    Options options_;
    net::TcpService service_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
    std::vector<Packet> packets_;
};

// The member codec of the server side.
std::string md5_hex(const std::string &text);
// Decrypts one 32-hex-digit block with the private key; "" when malformed.
std::string decrypt_block(const std::string &hex32);
// Encrypts a hex text with the public key (for tests of the client's
// blocks): upper-case hex.
std::string encrypt_hex(const std::string &hex);
// Decodes a member request packet; false when malformed.
bool decode_packet(const std::string &body, Packet *out);

}  // namespace localnet::web
