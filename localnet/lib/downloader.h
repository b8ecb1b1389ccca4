// A peer that downloads a content from a node's upload side, with its own
// peer-command codec: handshake (any version, 69 by default), unchoke and
// handshake answer checks, interested, requests with a chosen unit and
// window, and a check of every data command against the fixture bytes after
// undoing the content keys it fetched itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "localnet/lib/key_wire.h"
#include "localnet/lib/net.h"

namespace localnet::peer {

using Bytes = std::vector<uint8_t>;

struct Command {
    uint32_t version = 0;
    uint8_t type = 0;
    Bytes body;
};

struct HandshakeAnswer {
    uint32_t version = 0;
    uint8_t result = 0xFF;
    std::string peer_id;
    uint32_t unit_a = 0;
    uint32_t unit_b = 0;
    std::string user_id;
    Bytes node_id;
    uint8_t encryption = 0;
    bool complete = false;  // every field was present
};

struct Handshake {
    uint32_t version = 69;
    Bytes gcid;
    uint64_t file_size = 0;
    std::string peer_id = "LOCALNETDL000001";
    uint64_t p2p_id = 1;
    uint64_t key_param = 7;
    uint8_t encryption = 1;
    std::string text = "localnet downloader";
};

struct Data {
    uint32_t version = 0;
    uint8_t result = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    Bytes payload;
};

Bytes encode(uint32_t version, uint8_t type, const Bytes &body);
Bytes handshake_command(const Handshake &h);
Bytes interested_command(uint32_t max_ranges);
Bytes request_command(uint64_t offset, uint64_t length, uint32_t unit);
// The bytes of a named fault (see Options::fault); empty for an unknown name.
Bytes fault_command(const std::string &name);
std::optional<HandshakeAnswer> parse_handshake_answer(const Command &c);
std::optional<Data> parse_data(const Command &c);
// The ranges of an interested answer (103).
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> parse_interested_answer(const Command &c,
                                                                                  uint8_t *percent);

// One connection to a node.
class Conn {
  public:
    bool connect(uint16_t port);
    bool send(const Bytes &b);
    // The next command; nullopt on close, error or time-out.
    std::optional<Command> next(int timeout_ms);
    // The next command that is not a keep-alive (105).
    std::optional<Command> next_significant(int timeout_ms);
    // True when the node closed the connection within timeout_ms.
    bool closed_within(int timeout_ms);
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

  private:
    net::Fd fd_;
};

struct Options {
    uint16_t port = 0;
    Handshake handshake;
    uint64_t seed = 0;  // the fixture content's seed
    uint16_t key_port = 0;
    uint32_t unit = 16384;
    uint64_t request_bytes = 256 * 1024;
    uint64_t window = 1024 * 1024;
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: to the end
    int timeout_ms = 30000;
    bool skip_keys = false;  // scrambled data is not undone nor checked
    bool check = true;       // false: the bytes are not compared (benchmarks)
    // A piece answered with result 104 (no payload: the peer could not read
    // it) is counted in Result::absent and skipped, instead of ending the run.
    bool allow_absent = false;
    // After the interested answer, one bad command instead of requests; the
    // result is ok when the node then closes the connection: version_41,
    // type_132, length_huge, body_64k (a handshake of 64 KiB + 1), unit_0,
    // unit_65537, pieces_65, wrap.
    std::string fault;
    // Called once the handshake was answered (any result), before anything
    // else is sent: lets many connections line up.
    std::function<void()> on_answered;
};

struct Result {
    bool ok = false;
    std::string error;
    HandshakeAnswer answer;
    uint64_t bytes = 0;
    uint32_t pieces = 0;
    uint32_t absent = 0;      // pieces answered 104 (with allow_absent)
    uint32_t max_gap_ms = 0;  // longest wait between two data commands
};

// Connects, handshakes and downloads [offset, offset + length), checking
// each byte. on_event (optional) hears progress as short texts.
Result download(const Options &o);

}  // namespace localnet::peer
