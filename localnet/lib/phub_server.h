// Resource hub on 127.0.0.1: reads each POST by its Content-Length,
// deciphers the packet with OpenSSL (AES-128-ECB under the MD5 of its first
// 8 bytes), checks and records every field, and answers the peers kept for
// the content's gcid in the long form. Variants change how the answer goes
// out, to exercise the node's framing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "localnet/lib/net.h"
#include "localnet/lib/tcp_service.h"

namespace localnet::phub {

using Bytes = std::vector<uint8_t>;

enum class Variant {
    Normal,
    HugeLength,     // the body's length field says 0xFFFFFFF0
    ByteFragments,  // the answer one byte per write
    LongHeader,     // 5000 header bytes before the body
    ExtraBytes,     // bytes after the announced body
    CloseAtOnce,    // closes without answering
    Silence,        // keeps the connection, never answers
};

struct Peer {
    std::string peer_id;       // 16 characters
    uint32_t ip = 0x0100007F;  // network order (127.0.0.1)
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    uint8_t a = 0, b = 0;
    uint32_t capability = 0x04;
    bool short_form = false;  // one capability byte after the TCP port
};

// One decoded request.
struct Request {
    std::string http_head;  // request line and headers
    uint32_t content_length = 0;
    uint32_t encrypted_length = 0;
    uint32_t plain_length = 0;  // bytes after the 12-byte head, deciphered
    uint32_t version = 0, sequence = 0, command = 0;
    std::string peer_id;
    Bytes cid;
    uint64_t file_size = 0;
    Bytes gcid;
    uint32_t capability = 0;
    uint32_t local_ip = 0;
    bool fields_ok = false;  // every constant field as the protocol has it
    std::string error;       // why fields_ok is false
};

// The plain answer packet for a request, built by the hub's own codec.
Bytes answer_packet(uint32_t sequence, uint8_t result, const Bytes &cid, uint64_t size,
                    const Bytes &gcid, const std::vector<Peer> &peers);
// Enciphers a plain packet as the protocol does.
Bytes encipher(const Bytes &plain);
// Deciphers; empty on a bad packet.
Bytes decipher(const Bytes &packet);

class HubServer {
  public:
    HubServer() = default;
    ~HubServer();
    HubServer(const HubServer &) = delete;
    HubServer &operator=(const HubServer &) = delete;

    bool start(std::string *error);
    void stop();
    uint16_t port() const { return service_.port(); }

    void set_peers(const Bytes &gcid, std::vector<Peer> peers);
    // The peers of every gcid without its own.
    void set_default_peers(std::vector<Peer> peers);
    void set_variant(Variant v) { variant_ = v; }
    // Replaces the answer: the plain packet for a request (then enciphered).
    void set_answer(std::function<Bytes(const Request &)> fn);
    // Raw bytes instead of any answer (the whole HTTP text).
    void set_raw_answer(std::function<Bytes(const Request &)> fn);

    std::vector<Request> requests() const;
    int connections() const { return service_.connections(); }
    bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;

  private:
    void serve(net::Fd fd);
    Bytes answer_for(const Request &r);

    std::atomic<Variant> variant_{Variant::Normal};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
    std::map<std::string, std::vector<Peer>> peers_;  // by gcid bytes
    std::vector<Peer> default_peers_;
    std::function<Bytes(const Request &)> answer_fn_;
    std::function<Bytes(const Request &)> raw_fn_;
    net::TcpService service_;  // last: its workers stop before the rest goes
};

}  // namespace localnet::phub
