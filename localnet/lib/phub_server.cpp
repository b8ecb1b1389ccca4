/*
 * Answers a node's resource-hub POSTs on a local TCP service. serve reads the HTTP head and body
 * under one 10-second deadline, and parse_request deciphers the body and checks each field. The
 * request is then recorded and signalled to wait_requests before the chosen Variant decides
 * whether and how an answer goes out. answer_for builds the answer from a set_answer callback, or
 * from answer_packet with the peers kept per gcid, then enciphers it; a set_raw_answer callback
 * replaces the whole HTTP reply. Settings and records share mu_, and callbacks run outside it.
 */
#include "localnet/lib/le_bytes.h"
#include "localnet/lib/phub_server.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>

namespace localnet::phub {

namespace {

using namespace localnet::le;

// Polling step for the silent wait and for the drain after answering, so stop() is noticed within
// about 50 ms.
constexpr auto kSlice = std::chrono::milliseconds(50);
// Caps the request head at 8192 bytes and the body at 1 MiB; a larger one ends the connection
// without an answer.
constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxBody = 1 << 20;

// Runs AES-128-ECB over n bytes in one pass with the EVP default padding, so encryption grows 30
// bytes to 32 and decryption fails on a bad pad. out is sized n + 16 to hold the extra block, then
// cut to the bytes actually written; on any EVP failure it returns false and out keeps its full
// size.
bool aes(const uint8_t key[16], const uint8_t *in, size_t n, Bytes *out, bool enc) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    out->assign(n + 16, 0);
    int len1 = 0, len2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, enc ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out->data(), &len1, in, (int)n) == 1 &&
              EVP_CipherFinal_ex(ctx, out->data() + len1, &len2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) {
        out->resize((size_t)(len1 + len2));
    }
    return ok;
}

// The key is the MD5 of the packet's first 8 bytes, its version and sequence fields, which the
// 12-byte head keeps in clear so both sides can derive it.
void md5_key(const uint8_t *head, uint8_t key[16]) {
    unsigned int n = 0;
    EVP_Digest(head, 8, key, &n, EVP_md5(), nullptr);
}

}  // namespace

// Needs at least the 12-byte head. The head stays in clear, the rest is enciphered, and bytes
// 8..11 are rewritten little-endian to the enciphered length; for example, 30 plain body bytes pad
// to 32 and the field becomes 32. Returns empty on a short packet or a cipher failure.
Bytes encipher(const Bytes &plain) {
    if (plain.size() < 12) {
        return {};
    }
    uint8_t key[16];
    md5_key(plain.data(), key);
    Bytes body;
    if (!aes(key, plain.data() + 12, plain.size() - 12, &body, true)) {
        return {};
    }
    Bytes out(plain.begin(), plain.begin() + 12);
    uint32_t n = (uint32_t)body.size();
    for (int i = 0; i < 4; i++) {
        out[8 + i] = (uint8_t)(n >> (8 * i));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes decipher(const Bytes &packet) {
    // Requires at least one 16-byte block after the head, and whole blocks only; a 44-byte packet
    // passes (32 bytes after the head), a 40-byte one does not.
    if (packet.size() < 28 || (packet.size() - 12) % 16 != 0) {
        return {};
    }
    uint8_t key[16];
    md5_key(packet.data(), key);
    Bytes body;
    if (!aes(key, packet.data() + 12, packet.size() - 12, &body, false)) {
        return {};
    }
    // The head is kept as received, so its length field still holds the enciphered length that
    // parse_request checks.
    Bytes out(packet.begin(), packet.begin() + 12);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Lays out a plain answer: version 65, the sequence, a length field, command 60 and the result;
// only result 0 carries the content ids, size and peer records. Each peer record is prefixed by
// its own byte count. The short form ends after one capability byte, where the long form adds the
// UDP port, a, b and a 4-byte capability.
Bytes answer_packet(uint32_t sequence, uint8_t result, const Bytes &cid, uint64_t size,
                    const Bytes &gcid, const std::vector<Peer> &peers) {
    Bytes b;
    put_u32(b, 65);
    put_u32(b, sequence);
    put_u32(b, 0);  // patched below
    put_u8(b, 60);
    put_u8(b, result);
    if (result == 0) {
        put_bytes(b, cid.data(), cid.size());
        put_u64(b, size);
        put_bytes(b, gcid.data(), gcid.size());
        put_u8(b, 0);
        put_u32(b, (uint32_t)peers.size());
        for (const Peer &p : peers) {
            Bytes r;
            put_bytes(r, (const uint8_t *)p.peer_id.data(), p.peer_id.size());
            put_u32(r, 0);
            // The IP goes out lowest byte first, so the default 0x0100007F yields 7F 00 00 01,
            // that is 127.0.0.1.
            for (int i = 0; i < 4; i++) {
                r.push_back((uint8_t)(p.ip >> (8 * i)));
            }
            put_u16(r, p.tcp_port);
            if (p.short_form) {
                put_u8(r, (uint8_t)p.capability);
            } else {
                put_u16(r, p.udp_port);
                put_u8(r, p.a);
                put_u8(r, p.b);
                put_u32(r, p.capability);
            }
            put_u32(b, (uint32_t)r.size());
            b.insert(b.end(), r.begin(), r.end());
        }
        put_u32(b, 0);
        put_u16(b, 0);
    }
    // Fills the placeholder with the plain length after the head; encipher later overwrites it
    // with the enciphered length.
    uint32_t n = (uint32_t)(b.size() - 12);
    for (int i = 0; i < 4; i++) {
        b[8 + i] = (uint8_t)(n >> (8 * i));
    }
    return b;
}

// Records the head and the raw length field before deciphering, so both survive an undecipherable
// body. Every field is read even past the end of a short packet. The checks then run in order,
// only the first failure is kept in error, and fields_ok is true only when none failed.
static Request parse_request(const std::string &head, const Bytes &body) {
    Request r;
    r.http_head = head;
    r.encrypted_length =
        body.size() >= 12
            ? (uint32_t)(body[8] | body[9] << 8 | body[10] << 16 | (uint32_t)body[11] << 24)
            : 0;
    Bytes plain = decipher(body);
    if (plain.empty()) {
        r.error = "undecipherable";
        return r;
    }
    Reader rd{plain.data(), plain.size()};
    r.version = (uint32_t)rd.take(4);
    r.sequence = (uint32_t)rd.take(4);
    const uint32_t length_field = (uint32_t)rd.take(4);
    r.plain_length = (uint32_t)(plain.size() - 12);
    r.command = (uint32_t)rd.take(1);
    Bytes id = rd.lenbytes();
    r.peer_id.assign(id.begin(), id.end());
    r.cid = rd.lenbytes();
    r.file_size = rd.take(8);
    r.gcid = rd.lenbytes();
    r.capability = (uint32_t)rd.take(4);
    r.local_ip = (uint32_t)rd.take(4);
    std::vector<uint64_t> constants;
    constants.push_back(rd.take(4));  // 0
    constants.push_back(rd.take(1));  // 20
    constants.push_back(rd.take(1));  // 4
    constants.push_back(rd.take(4));  // 0
    constants.push_back(rd.take(4));  // 0
    constants.push_back(rd.take(4));  // 105
    constants.push_back(rd.take(4));  // 0
    constants.push_back(rd.take(2));  // 0
    constants.push_back(rd.take(1));  // 1
    Bytes reserved = rd.lenbytes();
    constants.push_back(rd.take(4));  // 4
    static const uint64_t want[] = {0, 20, 4, 0, 0, 105, 0, 0, 1, 4};
    if (!rd.ok) {
        r.error = "short packet";
    } else if (rd.pos != plain.size()) {
        r.error = "bytes after the last field";
    } else if (r.version != 65 || r.command != 59) {
        r.error = "version or command";
    } else if (r.peer_id.size() != 16 || (r.cid.size() != 0 && r.cid.size() != 20) ||
               r.gcid.size() != 20) {
        r.error = "id lengths";
    } else if (length_field != body.size() - 12) {
        r.error = "length field (the enciphered length)";
    } else if (reserved != Bytes(8, 0)) {
        r.error = "reserved bytes";
    } else {
        bool same = true;
        for (size_t i = 0; i < constants.size(); i++) {
            same = same && constants[i] == want[i];
        }
        if (!same) {
            r.error = "constant fields";
        }
    }
    r.fields_ok = r.error.empty();
    return r;
}

HubServer::~HubServer() {
    stop();
}

// Starts the service with port 0 and reads the port in use back through port(); each accepted
// connection is handed to serve.
bool HubServer::start(std::string *error) {
    return service_.start(
        0, [this](net::Fd fd, int) { serve(std::move(fd)); }, error);
}

void HubServer::stop() {
    service_.stop();
}

void HubServer::set_peers(const Bytes &gcid, std::vector<Peer> peers) {
    std::lock_guard<std::mutex> lock(mu_);
    peers_[std::string(gcid.begin(), gcid.end())] = std::move(peers);
}

void HubServer::set_default_peers(std::vector<Peer> peers) {
    std::lock_guard<std::mutex> lock(mu_);
    default_peers_ = std::move(peers);
}

void HubServer::set_answer(std::function<Bytes(const Request &)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_fn_ = std::move(fn);
}

void HubServer::set_raw_answer(std::function<Bytes(const Request &)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    raw_fn_ = std::move(fn);
}

std::vector<Request> HubServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

// Returns true once at least n requests are recorded, false if the timeout passes first; serve
// notifies after each record.
bool HubServer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Copies the callback and the peers under the lock and calls outside it, so a callback may itself
// call the setters. Peers for an unknown gcid fall back to the defaults. The callback's packet is
// enciphered too, so one under 12 bytes yields an empty body.
Bytes HubServer::answer_for(const Request &r) {
    std::function<Bytes(const Request &)> fn;
    std::vector<Peer> peers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        fn = answer_fn_;
        auto it = peers_.find(std::string(r.gcid.begin(), r.gcid.end()));
        peers = it != peers_.end() ? it->second : default_peers_;
    }
    Bytes plain = fn ? fn(r) : answer_packet(r.sequence, 0, r.cid, r.file_size, r.gcid, peers);
    return encipher(plain);
}

void HubServer::serve(net::Fd fd) {
    const auto deadline = net::Clock::now() + std::chrono::seconds(10);
    std::string head;
    // Reads one byte at a time so no body byte is taken with the head; gives up at 8192 bytes, on
    // stop, or at the deadline.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() >= kMaxHead || service_.stopping()) {
            return;
        }
        uint8_t c = 0;
        if (!net::read_exact(fd.get(), &c, 1, deadline)) {
            return;
        }
        head.push_back((char)c);
    }
    size_t cl = 0;
    // The match is case-sensitive, and the number is parsed right after the 15 characters of the
    // name; without the header the body is taken as empty.
    size_t at = head.find("Content-Length:");
    if (at != std::string::npos) {
        cl = strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    if (cl > kMaxBody) {
        return;
    }
    Bytes body(cl);
    if (cl > 0 && !net::read_exact(fd.get(), body.data(), cl, deadline)) {
        return;
    }
    Request r = parse_request(head, body);
    r.content_length = (uint32_t)cl;
    std::function<Bytes(const Request &)> raw;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded and signalled before the variant is applied, so requests under CloseAtOnce and
        // Silence still count for wait_requests.
        requests_.push_back(r);
        raw = raw_fn_;
    }
    cv_.notify_all();
    const Variant v = variant_.load();
    if (v == Variant::CloseAtOnce) {
        return;
    }
    if (v == Variant::Silence) {
        // Holds the connection until 60 seconds after the request began (the 10-second deadline
        // plus 50) or until stop.
        while (!service_.stopping() && net::Clock::now() < deadline + std::chrono::seconds(50)) {
            std::this_thread::sleep_for(kSlice);
        }
        return;
    }
    Bytes out;
    // A raw answer skips the packet variants, though ByteFragments still applies to its bytes.
    if (raw) {
        out = raw(r);
    } else {
        Bytes packet = answer_for(r);
        // Writes F0 FF FF FF, which read little-endian is 0xFFFFFFF0.
        if (v == Variant::HugeLength && packet.size() >= 12) {
            packet[8] = 0xF0;
            packet[9] = packet[10] = packet[11] = 0xFF;
        }
        // The 37 bytes are counted in Content-Length but lie beyond the enciphered length that the
        // packet's own field announces.
        if (v == Variant::ExtraBytes) {
            packet.insert(packet.end(), 37, 0xEE);
        }
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        if (v == Variant::LongHeader) {
            h += "X-Padding: " + std::string(5000, 'p') + "\r\n";
        }
        h += "Content-Length: " + std::to_string(packet.size()) + "\r\n\r\n";
        out.assign(h.begin(), h.end());
        out.insert(out.end(), packet.begin(), packet.end());
    }
    // Sends one byte per write with a 200 µs pause, ending early on stop or a failed write.
    if (v == Variant::ByteFragments) {
        for (uint8_t c : out) {
            if (service_.stopping() || !net::write_all(fd.get(), &c, 1)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    } else {
        net::write_all(fd.get(), out.data(), out.size());
    }
    // Let the node read everything before the close.
    net::shutdown_write(fd.get());
    // Discards whatever the node still sends until it closes, nothing arrives within a slice, the
    // request's deadline passes or the service stops.
    uint8_t sink[256];
    while (!service_.stopping() && net::Clock::now() < deadline &&
           net::wait_readable(fd.get(), net::Clock::now() + kSlice)) {
        if (net::recv_some(fd.get(), sink, sizeof sink) <= 0) {
            break;
        }
    }
}

}  // namespace localnet::phub
