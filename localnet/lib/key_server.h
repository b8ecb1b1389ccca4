// The content key server on 127.0.0.1: checks each request (header, total
// up to 1 MiB, CRC, layout) and answers the content's generated keys. A
// fault makes every answer bad in one way, for the node's error paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "localnet/lib/key_wire.h"
#include "localnet/lib/net.h"

namespace localnet::keys {

enum class Fault {
    none,
    total_10,      // the header announces 10 bytes
    total_huge,    // the header announces 0xFFFFFFFF bytes
    key_len_0,     // the first key has length 0
    key_len_33,    // the first key has 33 bytes
    count_beyond,  // the count promises more keys than the body holds
    gap,           // one range in the middle is left out
    overlap,       // each range reaches into the next
    duplicate,     // a second key at the first key's offset
    no_keys,       // count 0
    close,         // closes without answering
    silence,       // never answers
    byte_writes,   // a good answer, one byte per write
};

// "none", "total_10", ...; nullopt for an unknown name.
std::optional<Fault> fault_named(const std::string &name);

struct Recorded {
    bool ok = false;
    std::string error;
    Request request;
    size_t bytes = 0;
};

class KeyServer {
  public:
    KeyServer(uint64_t seed = 1, Fault fault = Fault::none) : seed_(seed), fault_(fault) {}
    ~KeyServer() { stop(); }
    // port 0: any free port.
    bool start(uint16_t port, std::string *error);
    uint16_t port() const { return port_; }
    void stop();
    void set_fault(Fault f) { fault_ = f; }
    std::vector<Recorded> requests();
    // The answer a request gets under the current fault (empty: none).
    Bytes answer_for(const Request &q) const;

  private:
    void loop();
    void serve(int fd);

    uint64_t seed_;
    std::atomic<Fault> fault_;
    net::Fd listen_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Recorded> requests_;
    std::vector<std::thread> conns_;
};

}  // namespace localnet::keys
