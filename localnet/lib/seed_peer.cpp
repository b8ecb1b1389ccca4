/*
 * Plays a seeding peer for the node over a local TCP service, speaking little-endian frames of
 * version, length and type. serve first sends an unchoke, then reads one frame at a time in a
 * loop. It answers handshakes, interest, pings and data requests for the content registered with
 * add_content, found by the gcid the handshake names. Faults chosen at construction change the
 * answers: refusals, chokes, lying or corrupted blocks, stray data, and byte budgets after which
 * the peer falls silent or closes. Handshakes, counters and the per-block corruption tally are
 * members shared by all connections; the handshake list and the tally are guarded by mu_.
 */
#include "localnet/lib/le_bytes.h"
#include "localnet/lib/seed_peer.h"

#include <cstring>

#include "localnet/lib/fixture_bytes.h"

namespace localnet::seed {

namespace {

using namespace localnet::le;

// Polling step for readability, so stop() and the 10-minute lifetime are noticed within about 50
// ms; a frame body over 1 MiB ends the connection.
constexpr auto kSlice = std::chrono::milliseconds(50);
constexpr auto kLifetime = std::chrono::minutes(10);
constexpr uint32_t kMaxBody = 1 << 20;

// Returns the smallest byte count, 1 to 8, that holds v; 0 still takes one byte, and 0x1234 takes
// 2.
int width(uint64_t v) {
    int w = 1;
    while (w < 8 && (v >> (8 * w)) != 0) {
        w++;
    }
    return w;
}

// Packs a range as one header byte, with the offset width in the low nibble and the length width
// in the high one, then each value lowest byte first; offset 0 with length 0x10000 gives 31 00 00
// 00 01.
void put_packed(Bytes &b, uint64_t offset, uint64_t length) {
    int wo = width(offset), wl = width(length);
    b.push_back((uint8_t)(wo | (wl << 4)));
    for (int i = 0; i < wo; i++) {
        b.push_back((uint8_t)(offset >> (8 * i)));
    }
    for (int i = 0; i < wl; i++) {
        b.push_back((uint8_t)(length >> (8 * i)));
    }
}

}  // namespace

// A frame is the version, then a length counting the type byte plus the body, then the type. An
// empty body therefore has length 1, which is why serve reads a 9-byte header and rejects length
// 0.
Bytes command(uint32_t version, uint8_t type, const Bytes &body) {
    Bytes f;
    put_u32(f, version);
    put_u32(f, (uint32_t)body.size() + 1);
    put_u8(f, type);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Writes exactly 16 bytes of peer_id, which the constructor's resize guarantees for the server's
// own id.
Bytes handshake_resp_body(uint8_t result, const std::string &peer_id) {
    Bytes b;
    put_u8(b, result);
    put_bytes(b, peer_id.data(), 16);
    put_u32(b, 4);
    put_u64(b, 0);
    put_u64(b, 0);
    put_u8(b, 0);
    for (uint32_t v : {0u, 0u, 0u, 0u, 105u, 4u}) {
        put_u32(b, v);
    }
    put_u8(b, 0);
    put_bytes(b, "", 0);
    put_u32(b, 16384);
    put_u32(b, 16384);
    put_bytes(b, "", 0);
    put_bytes(b, "SEEDNODEID00", 12);
    put_u8(b, 0);
    return b;
}

// Percent held is rounded down, raised to 1 when anything is held so a sliver does not read as
// nothing, and 0 for an empty size; 5 of 1000 bytes gives 0, then 1.
Bytes interested_resp_body(uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>> &held) {
    uint64_t total = 0;
    for (auto &p : held) {
        total += p.second;
    }
    uint8_t percent = size == 0 ? 0 : (uint8_t)(total * 100 / size);
    if (percent == 0 && total > 0) {
        percent = 1;
    }
    Bytes b;
    put_u8(b, percent);
    put_u32(b, (uint32_t)held.size());
    for (auto &p : held) {
        put_packed(b, p.first, p.second);
    }
    return b;
}

// A data body: a flag byte, the offset, the payload length and the payload; serve builds the same
// layout inline.
Bytes data_body(uint8_t flag, uint64_t offset, const uint8_t *payload, uint32_t length) {
    Bytes b;
    put_u8(b, flag);
    put_u64(b, offset);
    put_u32(b, length);
    b.insert(b.end(), payload, payload + length);
    return b;
}

SeedServer::SeedServer(std::string peer_id, Faults faults)
    : peer_id_(std::move(peer_id)), faults_(std::move(faults)) {
    // Pads a short id with 'S' or cuts a long one, so it is always 16 bytes.
    peer_id_.resize(16, 'S');
}

SeedServer::~SeedServer() {
    stop();
}

void SeedServer::add_content(const Bytes &gcid, Content c) {
    std::lock_guard<std::mutex> lock(mu_);
    contents_[std::string(gcid.begin(), gcid.end())] = std::move(c);
}

bool SeedServer::start(std::string *error) {
    return service_.start(
        0, [this](net::Fd fd, int) { serve(std::move(fd)); }, error);
}

void SeedServer::stop() {
    service_.stop();
}

std::vector<Handshake> SeedServer::handshakes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return handshakes_;
}

void SeedServer::serve(net::Fd fd) {
    const auto end_of_life = net::Clock::now() + kLifetime;
    auto send = [&](uint32_t version, uint8_t type, const Bytes &body) {
        Bytes f = command(version, type, body);
        return net::write_all(fd.get(), f.data(), f.size());
    };
    // The unchoke goes out before anything is read, unless no_unchoke withholds it.
    if (!faults_.no_unchoke && !send(62, 114, {})) {
        return;
    }
    Content content;
    bool have_content = false;
    bool silent = false;
    // Per-connection byte budgets; a negative value means no limit.
    int64_t data_budget_silent = faults_.silent_after;
    int64_t data_budget_close = faults_.close_after;
    Bytes body;
    while (!service_.stopping() && net::Clock::now() < end_of_life) {
        // Waiting in slices keeps the stop and lifetime checks live while idle; once data is
        // readable, the header and body share one 10-second deadline.
        if (!net::wait_readable(fd.get(), net::Clock::now() + kSlice)) {
            continue;
        }
        uint8_t hdr[9];
        const auto deadline = net::Clock::now() + std::chrono::seconds(10);
        if (!net::read_exact(fd.get(), hdr, sizeof hdr, deadline)) {
            return;
        }
        Reader h{hdr, sizeof hdr};
        const uint32_t version = (uint32_t)h.take(4);
        const uint32_t length = (uint32_t)h.take(4);
        const uint8_t type = (uint8_t)h.take(1);
        if (length == 0 || length - 1 > kMaxBody) {
            return;
        }
        body.assign(length - 1, 0);
        if (!body.empty() && !net::read_exact(fd.get(), body.data(), body.size(), deadline)) {
            return;
        }
        // After the silent budget runs out, frames are still read so the stream stays in step, but
        // none is answered.
        if (silent) {
            continue;
        }
        Reader r{body.data(), body.size()};
        switch (type) {
            case 100: {  // handshake
                Handshake hs;
                hs.version = version;
                hs.pipe_seq = (uint32_t)r.take(4);
                r.take(1);
                hs.gcid = r.lenbytes();
                hs.file_size = r.take(8);
                r.take(1);
                Bytes id = r.lenbytes();
                hs.peer_id.assign(id.begin(), id.end());
                // A short handshake or a version below 42 drops the connection without recording
                // it.
                if (!r.ok || version < 42) {
                    return;
                }
                uint8_t result = faults_.handshake_result;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    handshakes_.push_back(hs);
                    // The content is copied into this connection. An unknown gcid turns a success
                    // result into 102, while a forced nonzero result stands.
                    auto it = contents_.find(std::string(hs.gcid.begin(), hs.gcid.end()));
                    if (it != contents_.end()) {
                        content = it->second;
                        have_content = true;
                    } else if (result == 0) {
                        result = 102;
                    }
                }
                Bytes b = handshake_resp_body(result, peer_id_);
                if (!send(69, 101, b)) {
                    return;
                }
                if (faults_.end_pipe && !send(62, 112, {})) {
                    return;
                }
                if (faults_.choke_after_handshake && !send(62, 113, {})) {
                    return;
                }
                break;
            }
            case 102: {  // interested
                std::vector<std::pair<uint64_t, uint64_t>> held;
                // Without content, no range is sent and the size is 0, so the percent is 0;
                // content with no listed ranges counts as held whole.
                if (have_content) {
                    held = content.held.empty()
                               ? std::vector<std::pair<uint64_t, uint64_t>>{{0, content.size}}
                               : content.held;
                }
                Bytes b = interested_resp_body(content.size, held);
                if (!send(faults_.old_interested ? 57 : 62, 103, b)) {
                    return;
                }
                break;
            }
            case 105:
                ++keepalives_;
                break;
            case 108:
                if (!send(62, 109, {})) {
                    return;
                }
                break;
            case 106: {  // request
                ++requests_;
                r.take(1);
                uint64_t offset = r.take(8);
                uint64_t len = r.take(8);
                uint32_t unit = (uint32_t)r.take(4);
                // Ignores a request that is short, comes with no known content, asks for a zero
                // unit or runs past the content, including an offset + len that wraps around.
                if (!r.ok || !have_content || unit == 0 || offset + len > content.size ||
                    offset + len < offset) {
                    break;
                }
                if (faults_.data_outside) {
                    Bytes b;
                    put_u8(b, 0);
                    // Sends one byte outside the asked range first, at offset + len, or at 0 when
                    // the range reaches the end.
                    uint64_t other = offset + len < content.size ? offset + len : 0;
                    put_u64(b, other);
                    put_u32(b, 1);
                    b.push_back(fixture_byte(content.seed, other));
                    if (!send(54, 107, b)) {
                        return;
                    }
                }
                const uint64_t bs = faults_.block_size;
                for (uint64_t pos = offset; pos < offset + len;) {
                    const uint64_t n = std::min<uint64_t>(unit, offset + len - pos);
                    // The block is the block_size-aligned start that holds pos; with 16384, pos
                    // 20000 falls in block 16384.
                    const uint64_t block = pos / bs * bs;
                    Bytes b;
                    if (faults_.lie_blocks.count(block) != 0) {
                        // A lying block answers with flag 104 and no payload.
                        put_u8(b, 104);
                        put_u64(b, pos);
                        put_u32(b, 0);
                    } else {
                        put_u8(b, 0);
                        put_u64(b, pos);
                        put_u32(b, (uint32_t)n);
                        size_t at = b.size();
                        b.resize(at + n);
                        fixture_fill(content.seed, pos, b.data() + at, n);
                        // Corrupts only the piece that starts the block, flipping its first byte.
                        // bad_done_ counts across connections, and bad_times 0 means every time.
                        if (faults_.bad_blocks.count(block) != 0 && pos == block) {
                            std::lock_guard<std::mutex> lock(mu_);
                            int &done = bad_done_[block];
                            if (faults_.bad_times == 0 || done < faults_.bad_times) {
                                b[at] ^= 0x5A;
                                done++;
                            }
                        }
                    }
                    // A piece larger than the remaining budget is never sent. With close_after
                    // 10000 and unit 4096, two pieces go out (8192 bytes) and the third ends the
                    // connection. The silent budget instead stops the loop and mutes later frames.
                    if (data_budget_close >= 0 && (int64_t)n > data_budget_close) {
                        return;
                    }
                    if (data_budget_silent >= 0 && (int64_t)n > data_budget_silent) {
                        silent = true;
                        break;
                    }
                    if (!send(54, 107, b)) {
                        return;
                    }
                    // Counts n even for a lying piece whose payload is empty.
                    data_sent_ += n;
                    if (data_budget_close >= 0) {
                        data_budget_close -= (int64_t)n;
                    }
                    if (data_budget_silent >= 0) {
                        data_budget_silent -= (int64_t)n;
                    }
                    pos += n;
                }
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace localnet::seed
