/*
 * Acts as a test peer that speaks the node's peer protocol over loopback. Each command is a
 * version, a length that counts the type byte, the type byte and the body. download runs the
 * sequence in order: connect, handshake, wait for an unchoke (114), read the handshake answer
 * (101), fetch keys when the answer says the data is encrypted, send interested (102) and read its
 * answer (103). It then either sends one named fault or streams requests (106) within a window.
 * Every data command (107) must continue at the expected offset, is unscrambled with the fetched
 * keys, and is compared with the fixture bytes. Keep-alives (105) are skipped throughout.
 */
#include "localnet/lib/downloader.h"

#include <chrono>
#include <cstring>
#include <algorithm>
#include <deque>

#include "localnet/lib/fixture_bytes.h"
#include "localnet/lib/le_bytes.h"

namespace localnet::peer {

namespace {

using le::put_u32;
using le::put_u64;
using le::put_u8;
using le::Reader;

// A text is written as a u32 length followed by its raw bytes.
void text(Bytes &b, const std::string &s) {
    put_u32(b, (uint32_t)s.size());
    b.insert(b.end(), s.begin(), s.end());
}
void lenbytes(Bytes &b, const Bytes &v) {
    put_u32(b, (uint32_t)v.size());
    b.insert(b.end(), v.begin(), v.end());
}

// The group a handshake carries between the port and the text.
void address_group(Bytes &b) {
    // Writes fixed filler: 4, two zero u64, a zero byte, four zero u32, then 105 and 4.
    put_u32(b, 4);
    put_u64(b, 0);
    put_u64(b, 0);
    put_u8(b, 0);
    for (int i = 0; i < 4; i++) {
        put_u32(b, 0);
    }
    put_u32(b, 105);
    put_u32(b, 4);
}

}  // namespace

// The length field counts the type byte as well as the body, so an empty body is sent with length
// 1.
Bytes encode(uint32_t version, uint8_t type, const Bytes &body) {
    Bytes b;
    put_u32(b, version);
    put_u32(b, (uint32_t)(1 + body.size()));
    put_u8(b, type);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes handshake_command(const Handshake &h) {
    Bytes b;
    uint32_t v = h.version;
    put_u32(b, 1);  // pipe sequence
    put_u8(b, 1);
    // The gcid is always sent as exactly 20 bytes: zero-padded when shorter, cut when longer.
    Bytes gcid = h.gcid;
    gcid.resize(20, 0);
    lenbytes(b, gcid);
    put_u64(b, h.file_size);
    put_u8(b, 1);
    // The peer id is padded with '0' characters (not zero bytes) or cut to exactly 16.
    Bytes pid(h.peer_id.begin(), h.peer_id.end());
    pid.resize(16, '0');
    lenbytes(b, pid);
    text(b, "127.0.0.1");
    put_u32(b, 0);  // tcp port
    address_group(b);
    // Each later version appends its fields after those of the earlier ones. For example, version
    // 64 writes the groups for 61, 62, 63 and 64, but none above 64.
    if (v > 60) {
        put_u8(b, 0);
        text(b, "");
    }
    if (v > 61) {
        put_u32(b, 0);
    }
    if (v > 62) {
        put_u32(b, 0);
    }
    if (v > 63) {
        put_u64(b, 0);
        text(b, "");
    }
    if (v > 64) {
        put_u64(b, 0);
        put_u32(b, 0);
        put_u32(b, 0);
    }
    if (v > 65) {
        text(b, "");
    }
    if (v > 66) {
        put_u64(b, h.p2p_id);
        put_u32(b, 0);  // peer capability
    }
    if (v > 67) {
        put_u8(b, 0);
    }
    if (v >= 69) {
        put_u64(b, h.key_param);
        put_u8(b, h.encryption);
        // The text is cut to its first 32 bytes.
        text(b, h.text.substr(0, 32));
    }
    return encode(v, 100, b);
}

// Sent as version 62 whatever handshake version was used.
Bytes interested_command(uint32_t max_ranges) {
    Bytes b;
    put_u8(b, 1);
    put_u32(b, 0);
    put_u32(b, max_ranges);
    return encode(62, 102, b);
}

// The body is: a flag byte, offset, length, unit, a zero byte, six zero u32 and a final zero byte.
Bytes request_command(uint64_t offset, uint64_t length, uint32_t unit) {
    Bytes b;
    put_u8(b, 1);
    put_u64(b, offset);
    put_u64(b, length);
    put_u32(b, unit);
    put_u8(b, 0);
    for (int i = 0; i < 6; i++) {
        put_u32(b, 0);
    }
    put_u8(b, 0);
    return encode(62, 106, b);
}

// Each fault is one command built to be rejected. The downloader then expects the node to close
// the connection.
Bytes fault_command(const std::string &name) {
    auto header = [](uint32_t version, uint32_t length, uint8_t type) {
        Bytes b;
        put_u32(b, version);
        put_u32(b, length);
        put_u8(b, type);
        return b;
    };
    if (name == "version_41") {
        return header(41, 1, 115);
    }
    if (name == "type_132") {
        return header(62, 1, 132);
    }
    if (name == "length_huge") {
        // 0xA00001 = 10 MiB + 1, a length claim with no body behind it.
        return header(62, 0xA00001, 102);
    }
    if (name == "body_64k") {
        // The length 64 KiB + 2 covers the type byte plus a body of 64 KiB + 1, and that body is
        // actually sent.
        Bytes b = header(69, 64 * 1024 + 2, 100);
        b.resize(b.size() + 64 * 1024 + 1, 0);
        return b;
    }
    if (name == "unit_0") {
        return request_command(0, 16384, 0);
    }
    if (name == "unit_65537") {
        return request_command(0, 16384, 65537);
    }
    if (name == "pieces_65") {
        return request_command(0, 65 * 1024, 1024);
    }
    if (name == "wrap") {
        // Offset plus length goes past the top of the 64-bit range.
        return request_command(UINT64_MAX - 100, 1000, 16384);
    }
    return {};
}

// The reader skips the fields that are not kept. A short or over-long body still yields an answer,
// with complete set to false.
std::optional<HandshakeAnswer> parse_handshake_answer(const Command &c) {
    if (c.type != 101) {
        return std::nullopt;
    }
    Reader r(c.body);
    HandshakeAnswer a;
    a.version = c.version;
    // result is assigned even when the body is empty.
    a.result = (uint8_t)r.take(1);
    Bytes pid = r.lenbytes(16);
    a.peer_id.assign(pid.begin(), pid.end());
    r.take(4);
    r.take(8);
    r.take(8);
    r.take(1);
    r.take(16);
    r.take(4);  // capability
    r.take(4);
    r.take(1);
    r.lenbytes(255);
    a.unit_a = (uint32_t)r.take(4);
    a.unit_b = (uint32_t)r.take(4);
    Bytes uid = r.lenbytes(32);
    a.user_id.assign(uid.begin(), uid.end());
    a.node_id = r.lenbytes(12);
    a.encryption = (uint8_t)r.take(1);
    // complete requires every read to succeed and the body to be consumed exactly, with no
    // trailing bytes.
    a.complete = r.ok && r.pos == c.body.size();
    // nullopt only when reading failed and the result byte holds 0xFF. Otherwise a partial answer
    // comes back for the caller to reject.
    if (!r.ok && a.result == 0xFF) {
        return std::nullopt;
    }
    return a;
}

std::optional<Data> parse_data(const Command &c) {
    if (c.type != 107) {
        return std::nullopt;
    }
    Reader r(c.body);
    Data d;
    d.version = c.version;
    d.result = (uint8_t)r.take(1);
    d.offset = r.take(8);
    d.length = (uint32_t)r.take(4);
    // The declared length must equal exactly the bytes left after the 13-byte header, so a
    // truncated or padded payload is rejected.
    if (!r.ok || c.body.size() - r.pos != d.length) {
        return std::nullopt;
    }
    d.payload = r.bytes(d.length);
    return d;
}

// Each range starts with a descriptor byte whose low nibble is the byte width of the offset and
// whose high nibble is the width of the length. For example, 0x48 gives an 8-byte offset and a
// 4-byte length.
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> parse_interested_answer(
    const Command &c, uint8_t *percent) {
    if (c.type != 103) {
        return std::nullopt;
    }
    Reader r(c.body);
    *percent = (uint8_t)r.take(1);
    uint32_t n = (uint32_t)r.take(4);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint32_t i = 0; i < n && r.ok; i++) {
        uint8_t desc = (uint8_t)r.take(1);
        int wo = desc & 0x0F, wl = desc >> 4;
        // Widths above 8 cannot fit a u64, so the answer is rejected.
        if (wo > 8 || wl > 8) {
            return std::nullopt;
        }
        uint64_t off = r.take(wo);
        uint64_t len = r.take(wl);
        out.emplace_back(off, len);
    }
    // The answer must hold exactly the announced ranges and nothing after them.
    if (!r.ok || r.pos != c.body.size()) {
        return std::nullopt;
    }
    return out;
}

bool Conn::connect(uint16_t port) {
    fd_ = net::connect_loopback(net::kStream, port);
    return (bool)fd_;
}

bool Conn::send(const Bytes &b) {
    return fd_ && net::write_all(fd_.get(), b.data(), b.size());
}

// One deadline covers both the 9-byte header and the body.
std::optional<Command> Conn::next(int timeout_ms) {
    auto deadline = net::Clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t h[9];
    if (!fd_ || !net::read_exact(fd_.get(), h, sizeof h, deadline)) {
        return std::nullopt;
    }
    Command c;
    memcpy(&c.version, h, 4);
    uint32_t len = 0;
    memcpy(&len, h + 4, 4);
    c.type = h[8];
    // A length of 0 cannot even hold the type byte. Lengths above 16 MiB are refused before
    // anything is allocated.
    if (len == 0 || len > 16 * 1024 * 1024) {
        return std::nullopt;
    }
    // The body is len - 1 bytes, because the type byte was already read as part of the header.
    c.body.resize(len - 1);
    if (!net::read_exact(fd_.get(), c.body.data(), c.body.size(), deadline)) {
        return std::nullopt;
    }
    return c;
}

// The total wait is bounded by timeout_ms: each call to next gets only the time that is left. The
// scan gives up after 1000 keep-alives.
std::optional<Command> Conn::next_significant(int timeout_ms) {
    auto end = net::Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int i = 0; i < 1000; i++) {
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - net::Clock::now())
                .count();
        if (left <= 0) {
            return std::nullopt;
        }
        auto c = next(left);
        // Both a failure (nullopt) and a non-keep-alive command are returned as they are.
        if (!c || c->type != 105) {
            return c;
        }
    }
    return std::nullopt;
}

// Incoming data is read and thrown away until recv reports a close or an error (n <= 0). If the
// deadline passes or 100000 reads go by first, the answer is false.
bool Conn::closed_within(int timeout_ms) {
    auto end = net::Clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[4096];
    for (int i = 0; i < 100000; i++) {
        if (!net::wait_readable(fd_.get(), end)) {
            return false;
        }
        long n = net::recv_some(fd_.get(), buf, sizeof buf);
        if (n <= 0) {
            return true;
        }
    }
    return false;
}

// Every failure returns the partly filled result with its error text. ok is set only at the two
// successful ends.
Result download(const Options &o) {
    Result res;
    Conn c;
    auto fail = [&](const std::string &e) {
        res.error = e;
        return res;
    };
    if (!c.connect(o.port)) {
        return fail("connect");
    }
    if (!c.send(handshake_command(o.handshake))) {
        return fail("send handshake");
    }
    // The node must send its unchoke before the handshake answer.
    auto first = c.next_significant(o.timeout_ms);
    if (!first || first->type != 114) {
        return fail("no unchoke first");
    }
    auto hs = c.next_significant(o.timeout_ms);
    if (!hs) {
        return fail("no handshake answer");
    }
    auto ans = parse_handshake_answer(*hs);
    if (!ans) {
        return fail("bad handshake answer");
    }
    res.answer = *ans;
    // The callback runs before the answer is validated, so it is called even for answers that fail
    // the checks below.
    if (o.on_answered) {
        o.on_answered();
    }
    if (ans->version != 69 || !ans->complete || ans->unit_a != 16384 || ans->unit_b != 16384) {
        return fail("malformed handshake answer");
    }
    if (ans->result != 0) {
        return fail("refused " + std::to_string(ans->result));
    }
    std::vector<keys::Key> keys;
    // When the data is encrypted and keys are skipped, the bytes stay scrambled, so the comparison
    // is turned off.
    bool check = o.check && !(ans->encryption && o.skip_keys);
    // Keys are fetched only when they will be used: the data is encrypted, keys are not skipped,
    // and checking is on.
    if (ans->encryption && !o.skip_keys && o.check) {
        std::string err;
        auto k = keys::fetch(o.key_port, o.handshake.key_param, o.handshake.file_size,
                             o.handshake.gcid, &err);
        if (!k) {
            return fail("keys: " + err);
        }
        keys = *k;
    }
    if (!c.send(interested_command(0xFFFFFFFFu))) {
        return fail("send interested");
    }
    auto ia = c.next_significant(o.timeout_ms);
    uint8_t percent = 0;
    if (!ia || !parse_interested_answer(*ia, &percent)) {
        return fail("no interested answer");
    }
    // In fault mode no data is requested. Success means only that the node closed the connection
    // after the bad command.
    if (!o.fault.empty()) {
        Bytes bad = fault_command(o.fault);
        if (bad.empty() || !c.send(bad)) {
            return fail("fault " + o.fault + " not sent");
        }
        if (!c.closed_within(o.timeout_ms)) {
            return fail("fault " + o.fault + ": not closed");
        }
        res.ok = true;
        return res;
    }
    // A length of 0 reads to the end of the file. For example, offset 100 with file_size 1000
    // gives end 1000.
    uint64_t end = o.offset + (o.length != 0 ? o.length : o.handshake.file_size - o.offset);
    uint64_t next_request = o.offset;
    uint64_t expect = o.offset;  // pieces come in order
    auto last = net::Clock::now();
    // guard caps the number of iterations at 2^32.
    for (uint64_t guard = 0; expect < end && guard < (1ull << 32); guard++) {
        // Keeps requests going while less than a window is outstanding. With the defaults (256 KiB
        // requests, 1 MiB window), starting from expect 0 it sends four requests before it waits.
        while (next_request < end && next_request - expect < o.window) {
            uint64_t len = std::min(o.request_bytes, end - next_request);
            if (!c.send(request_command(next_request, len, o.unit))) {
                return fail("send request");
            }
            next_request += len;
        }
        auto cmd = c.next_significant(o.timeout_ms);
        if (!cmd) {
            return fail("no data at " + std::to_string(expect));
        }
        auto d = parse_data(*cmd);
        if (!d) {
            return fail("not data: type " + std::to_string(cmd->type));
        }
        auto now = net::Clock::now();
        uint32_t gap =
            (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        last = now;
        // The first piece's wait is not counted, because it includes the request round trip since
        // before the loop.
        if (res.pieces > 0 && gap > res.max_gap_ms) {
            res.max_gap_ms = gap;
        }
        // With absent pieces allowed, a 104 answer of length 0 at the expected offset skips one
        // unit, capped at the end of its request and at end.
        if (o.allow_absent && o.request_bytes > 0 && d->version == 54 && d->result == 104 &&
            d->offset == expect && d->length == 0) {
            // The piece the peer would have sent: up to the unit, within its request.
            uint64_t request_end =
                o.offset + ((expect - o.offset) / o.request_bytes + 1) * o.request_bytes;
            expect = std::min({expect + o.unit, request_end, end});
            res.absent++;
            continue;
        }
        // Data must arrive strictly in order, as version 54 with result 0, and each piece may hold
        // at most one unit.
        if (d->version != 54 || d->result != 0 || d->offset != expect || d->length == 0 ||
            d->length > o.unit) {
            return fail("bad data at " + std::to_string(expect) + " result " +
                        std::to_string(d->result));
        }
        // Unscrambles the payload in place before it is compared.
        if (!keys.empty() && !keys::apply(keys, d->payload.data(), d->offset, d->payload.size())) {
            return fail("no key at " + std::to_string(d->offset));
        }
        // With checking off, bad is set to the full size so the test below always passes.
        size_t bad = check
                         ? fixture_mismatch(o.seed, d->offset, d->payload.data(), d->payload.size())
                         : d->payload.size();
        if (bad != d->payload.size()) {
            // The offset in the message is absolute: the piece offset plus the index of the first
            // differing byte.
            return fail("mismatch at " + std::to_string(d->offset + bad));
        }
        expect += d->length;
        res.bytes += d->length;
        res.pieces++;
    }
    res.ok = true;
    return res;
}

}  // namespace localnet::peer
