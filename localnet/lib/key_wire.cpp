/*
 * Builds, scrambles, checks and parses key-server messages for both ends, and derives and applies
 * the content keys. seal() writes the header, scrambles the body with header bytes 0..7 and stamps
 * the CRC. parse_request() and fetch() undo those steps and check what they read. generate() makes
 * the server's keys, answer_body() lays them out, and parse_answer_body() hands apply() the
 * offset-sorted, offset-unique list that its forward-only walk needs.
 */
#include "localnet/lib/key_wire.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "localnet/lib/le_bytes.h"
#include "localnet/lib/net.h"

namespace localnet::keys {

namespace {

using le::put_u16;
using le::put_u32;
using le::put_u64;
using le::Reader;

uint64_t get_le(const uint8_t *p, int n) {
    return le::get_uint(p, n);
}

// The splitmix64 finalizer: add the golden-ratio increment, then two xor-shift-multiply rounds and
// a final xor-shift, so nearby inputs give unrelated outputs.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

std::vector<Key> generate(uint64_t seed, const Bytes &gcid, uint64_t size) {
    // Every gcid byte and then size are folded into the state, so equal seed, gcid and size always
    // give equal keys; size 0 gives none.
    uint64_t state = seed;
    for (uint8_t g : gcid) {
        state = mix(state ^ g);
    }
    state = mix(state ^ size);
    std::vector<Key> keys;
    for (uint64_t at = 0; at < size;) {
        state = mix(state);
        // Between 1 and about 300 KiB, rarely on a 16 KiB boundary.
        uint64_t len = 1 + state % (300 * 1024);
        if (len % 16384 == 0) {
            len += 7;
        }
        Key k;
        k.offset = at;
        // The last range is cut to end exactly at size, so the ranges tile [0, size) with no gap.
        k.length = std::min(len, size - at);
        state = mix(state);
        size_t klen = 1 + state % 32;
        for (size_t i = 0; i < klen; i++) {
            state = mix(state);
            k.key.push_back((uint8_t)state);
        }
        keys.push_back(k);
        at += k.length;
    }
    return keys;
}

// XOR is its own inverse, so one call both scrambles and unscrambles; header byte 0 goes to body
// bytes 0, 8, 16 and so on.
void xor_body(const uint8_t *header, uint8_t *body, size_t n) {
    for (size_t i = 0; i < n; i++) {
        body[i] ^= header[i % 8];
    }
}

uint32_t crc_of(const Bytes &m) {
    // Zeroing the CRC field in a copy lets the sender, which stamps it afterwards, and the
    // checker, which compares the stored value, share this; messages under 16 bytes are summed as
    // they are.
    Bytes copy = m;
    if (copy.size() >= 16) {
        memset(copy.data() + 12, 0, 4);
    }
    return (uint32_t)crc32(0L, copy.data(), (uInt)copy.size());
}

std::optional<Request> parse_request(const Bytes &m, std::string *error) {
    if (m.size() < 16 || m[0] != 1 || m[1] != 0 || m[2] != 0 || m[3] != 0) {
        *error = "bad header";
        return std::nullopt;
    }
    uint32_t total = (uint32_t)get_le(m.data() + 4, 4);
    if (total != m.size() || total > kMaxTotal) {
        *error = "bad total";
        return std::nullopt;
    }
    if ((uint32_t)get_le(m.data() + 12, 4) != crc_of(m)) {
        *error = "bad crc";
        return std::nullopt;
    }
    Bytes body(m.begin() + 16, m.end());
    xor_body(m.data(), body.data(), body.size());
    Reader r(body);
    Request q;
    q.seq = (uint32_t)get_le(m.data() + 8, 4);
    q.key_param = r.take(8);
    q.file_size = r.take(8);
    q.gcid = r.bytes(20);
    uint32_t n = (uint32_t)r.take(4);
    // A request is 60 bytes plus 16 per range (16 header, 8 key_param, 8 file_size, 20 gcid, 4
    // count, 4 zero trailer), so one range makes 76; checking before the loop stops a huge count
    // from growing ranges.
    if (!r.ok || total != 60 + 16ull * n) {
        *error = "bad layout";
        return std::nullopt;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint64_t off = r.take(8);
        uint64_t len = r.take(8);
        q.ranges.emplace_back(off, len);
    }
    if (r.take(4) != 0 || !r.ok || r.left() != 0) {
        *error = "bad trailer";
        return std::nullopt;
    }
    return q;
}

Bytes answer_body(const Bytes &gcid, const std::vector<Key> &keys, uint32_t count) {
    Bytes b;
    put_u64(b, 0);
    b.insert(b.end(), gcid.begin(), gcid.end());
    b.resize(8 + 20, 0);
    // count is written as given, not keys.size(), so a caller can announce a different number.
    put_u32(b, count);
    for (const Key &k : keys) {
        put_u64(b, k.offset);
        put_u64(b, k.length);
        put_u32(b, (uint32_t)k.key.size());
        b.insert(b.end(), k.key.begin(), k.key.end());
    }
    return b;
}

Bytes seal(uint32_t seq, Bytes body, std::optional<uint32_t> total_override) {
    Bytes m;
    m.push_back(1);
    m.push_back(0);
    put_u16(m, 0);
    // The total is in place before the body is scrambled, so an overridden total also changes the
    // bytes the receiver unscrambles with.
    put_u32(m, total_override.value_or((uint32_t)(16 + body.size())));
    put_u32(m, seq);
    put_u32(m, 0);
    xor_body(m.data(), body.data(), body.size());
    m.insert(m.end(), body.begin(), body.end());
    uint32_t crc = crc_of(m);
    for (int i = 0; i < 4; i++) {
        m[12 + i] = (uint8_t)(crc >> (8 * i));
    }
    return m;
}

Bytes build_request(uint32_t seq, uint64_t key_param, uint64_t file_size, const Bytes &gcid,
                    const std::vector<std::pair<uint64_t, uint64_t>> &ranges) {
    Bytes body;
    put_u64(body, key_param);
    put_u64(body, file_size);
    body.insert(body.end(), gcid.begin(), gcid.end());
    body.resize(16 + 20, 0);
    put_u32(body, (uint32_t)ranges.size());
    for (const auto &r : ranges) {
        put_u64(body, r.first);
        put_u64(body, r.second);
    }
    put_u32(body, 0);
    return seal(seq, body);
}

std::optional<std::vector<Key>> parse_answer_body(const Bytes &body) {
    Reader r(body);
    r.take(8);
    r.bytes(20);
    uint32_t n = (uint32_t)r.take(4);
    // Each key needs at least 21 bytes (8 offset, 8 length, 4 key length, 1 key byte), so with 100
    // bytes left at most 4 can fit.
    if (!r.ok || n == 0 || n > r.left() / 21) {
        return std::nullopt;
    }
    std::vector<Key> keys;
    for (uint32_t i = 0; i < n; i++) {
        Key k;
        k.offset = r.take(8);
        k.length = r.take(8);
        uint32_t klen = (uint32_t)r.take(4);
        if (!r.ok || klen == 0 || klen > 32) {
            return std::nullopt;
        }
        k.key = r.bytes(klen);
        if (!r.ok) {
            return std::nullopt;
        }
        if (k.length > 0) {
            keys.push_back(k);
        }
    }
    // The stable sort keeps answer order among equal offsets, so the pass below keeps the first
    // key named for an offset.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Key &a, const Key &b) { return a.offset < b.offset; });
    std::vector<Key> unique;
    for (const Key &k : keys) {
        if (unique.empty() || unique.back().offset != k.offset) {
            unique.push_back(k);
        }
    }
    if (unique.empty()) {
        return std::nullopt;
    }
    return unique;
}

bool apply(const std::vector<Key> &keys, uint8_t *payload, uint64_t offset, size_t n) {
    // Straightforward per byte: the last key starting at or below the byte.
    size_t k = 0;
    const Key *current = nullptr;
    uint64_t run_start = 0;
    for (size_t i = 0; i < n; i++) {
        uint64_t pos = offset + i;
        // keys must be sorted by offset; since pos only grows, k only moves forward and the call
        // is one pass.
        while (k < keys.size() && keys[k].offset <= pos) {
            k++;
        }
        if (k == 0) {
            return false;
        }
        const Key *e = &keys[k - 1];
        // A byte past the end of the nearest key's range lies in a gap; bytes before it are
        // already changed when false returns.
        if (pos - e->offset >= e->length) {
            return false;
        }
        if (e != current) {
            current = e;
            // Key indexing restarts at 0 where a new key takes over, counted from the payload
            // byte: a 3-byte key at offset 100 and payload offset 110 give byte 110 key byte 0.
            run_start = i;
        }
        payload[i] ^= e->key[(i - run_start) % e->key.size()];
    }
    return true;
}

std::optional<std::vector<Key>> fetch(uint16_t port, uint64_t key_param, uint64_t file_size,
                                      const Bytes &gcid, std::string *error) {
    net::Fd fd = net::connect_loopback(net::kStream, port);
    if (!fd) {
        *error = "connect";
        return std::nullopt;
    }
    Bytes req = build_request(0, key_param, file_size, gcid, {{0, file_size}});
    if (!net::write_all(fd.get(), req.data(), req.size())) {
        *error = "send";
        return std::nullopt;
    }
    auto deadline = net::Clock::now() + std::chrono::seconds(10);
    uint8_t header[16];
    if (!net::read_exact(fd.get(), header, sizeof header, deadline)) {
        *error = "header";
        return std::nullopt;
    }
    uint32_t total = (uint32_t)get_le(header + 4, 4);
    // An answer body has at least 32 bytes (8, 20 gcid, 4 count), so totals under 48 are refused
    // before allocating.
    if (total < 16 + 32 || total > 16 + kMaxTotal) {
        *error = "total";
        return std::nullopt;
    }
    Bytes body(total - 16);
    if (!net::read_exact(fd.get(), body.data(), body.size(), deadline)) {
        *error = "body";
        return std::nullopt;
    }
    xor_body(header, body.data(), body.size());
    auto keys = parse_answer_body(body);
    if (!keys) {
        *error = "answer";
    }
    return keys;
}

}  // namespace localnet::keys
