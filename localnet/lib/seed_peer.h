// A seed peer on 127.0.0.1: serves generated contents (fixture bytes of a
// seed) over the peer command protocol with its own codec. It sends unchoke
// (114) when a connection opens, accepts handshakes from version 42 on and
// records them, answers interested (103), requests (107 data of at most the
// unit) and cancels (109). Faults make it lie, corrupt, stall or close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "localnet/lib/net.h"
#include "localnet/lib/tcp_service.h"

namespace localnet::seed {

using Bytes = std::vector<uint8_t>;

struct Content {
    uint64_t seed = 0;
    uint64_t size = 0;
    // Ranges the seed advertises (empty: the whole content).
    std::vector<std::pair<uint64_t, uint64_t>> held;
};

struct Faults {
    // Data for these block offsets (of block_size) comes back as 107 with
    // result 104 and no payload, though the ranges are advertised.
    std::set<uint64_t> lie_blocks;
    // A flipped byte in every data command of these blocks; bad_times > 0
    // limits it to that many corrupted deliveries of each block.
    std::set<uint64_t> bad_blocks;
    int bad_times = 0;
    uint64_t block_size = 0x40000;
    bool no_unchoke = false;    // never unchokes
    int64_t silent_after = -1;  // data bytes sent before going silent
    int64_t close_after = -1;   // data bytes sent before closing
    bool end_pipe = false;      // 112 after the handshake answer
    bool choke_after_handshake = false;
    bool data_outside = false;     // one data command outside the request first
    bool old_interested = false;   // 103 written with version 57
    uint8_t handshake_result = 0;  // non-zero: refuse with it
};

// The seed's own codec of the commands it writes, also for tests that play
// a peer by hand.
Bytes command(uint32_t version, uint8_t type, const Bytes &body);
Bytes handshake_resp_body(uint8_t result, const std::string &peer_id);
Bytes interested_resp_body(uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>> &held);
Bytes data_body(uint8_t flag, uint64_t offset, const uint8_t *payload, uint32_t length);

struct Handshake {
    uint32_t version = 0;
    uint32_t pipe_seq = 0;
    Bytes gcid;
    uint64_t file_size = 0;
    std::string peer_id;
};

class SeedServer {
  public:
    SeedServer(std::string peer_id, Faults faults = {});
    ~SeedServer();
    SeedServer(const SeedServer &) = delete;
    SeedServer &operator=(const SeedServer &) = delete;

    void add_content(const Bytes &gcid, Content c);
    bool start(std::string *error);
    void stop();
    uint16_t port() const { return service_.port(); }
    const std::string &peer_id() const { return peer_id_; }

    std::vector<Handshake> handshakes() const;
    uint64_t data_bytes_sent() const { return data_sent_.load(); }
    int connections() const { return service_.connections(); }
    uint32_t requests() const { return requests_.load(); }
    uint32_t keepalives() const { return keepalives_.load(); }

  private:
    void serve(net::Fd fd);

    std::string peer_id_;
    Faults faults_;
    std::atomic<uint64_t> data_sent_{0};
    std::atomic<uint32_t> requests_{0};
    std::atomic<uint32_t> keepalives_{0};
    mutable std::mutex mu_;
    std::map<std::string, Content> contents_;  // by gcid bytes
    std::vector<Handshake> handshakes_;
    std::map<uint64_t, int> bad_done_;
    net::TcpService service_;  // last: its workers stop before the rest goes
};

}  // namespace localnet::seed
