// Feeds an established reliable UDP connection arbitrary datagrams, ticks,
// sends and receives, with the buffer budget chosen by the input. Nothing
// may crash, leak or hold more than the per-connection cap of datagrams.
//
// Input: a sequence of operations, each one byte of opcode and its operands.
//   0 t     tick after t * 10 ms
//   1 f ... a datagram built from the connection's own ids and hash with
//           type f % 5 and the next bytes as its fields and payload
//   2 n ... n raw bytes as a datagram
//   3 n     send a span of n * 64 payload bytes
//   4 n     receive n * 16 + 1 bytes
//   5 b     set the budget answer to b % 3
//   6       retry timer
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/str_util.h"
#include "ptl/udt/udt_impl.h"
#include "ptl/udt/udt_interface.h"

namespace {

// Holds the state that every sink callback reaches through its user pointer. The test resets it
// for each input, so no packet, buffer count or budget carries over between runs.
struct harness {
    udt_module mod = {};
    udt_conn *conn = nullptr;
    int budget = UDT_BUDGET_OK;
    // Counts datagram buffers the module kept (feed saw UDT_KEPT) and has not yet returned through
    // on_release; it must be back at zero after udt_uninit.
    uint32_t held_buffers = 0;
    // Packets the module offered to on_datagram and the harness held; each one goes back through
    // udt_on_sent.
    std::vector<udt_packet *> held;
    // 4097 bytes fits the largest receive, 255 * 16 + 1 = 4081 bytes.
    std::vector<uint8_t> recv_buf = std::vector<uint8_t>(4097);
};

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

harness *h_of(void *user) {
    return static_cast<harness *>(user);
}

// Holds the packet while fewer than 64 are held, by returning UDT_HELD; otherwise it returns 0 and
// keeps nothing.
int on_datagram(void *user, const uint8_t *, uint32_t, uint32_t, uint16_t, udt_packet *held) {
    if (held && h_of(user)->held.size() < 64) {
        h_of(user)->held.push_back(held);
        return UDT_HELD;
    }
    return 0;
}
int on_timer(void *, udt_conn *, uint32_t, uint32_t) {
    return 0;
}
int on_event(void *, udt_conn *, void *, uint32_t, int, uint32_t, uint32_t *) {
    return 0;
}
int on_cancel(void *, uint32_t) {
    return 0;
}
int on_accept(void *user, udt_conn *c, uint32_t, uint16_t, uint16_t, void **owner) {
    h_of(user)->conn = c;
    *owner = user;
    return 0;
}
// Pairs with the increment in feed: the module gives back a buffer it kept, and since feed
// allocated it with malloc, it is freed here.
int on_release(void *user, uint8_t *buffer) {
    h_of(user)->held_buffers--;
    free(buffer);
    return 0;
}
int on_budget(void *user) {
    return h_of(user)->budget;
}

const char kPeer[] = "PEERPEERPEER123W";

// Copies the bytes into a fresh heap buffer of at least one byte, so malloc never gets zero. A
// kept buffer now belongs to the module until on_release; any other result frees it here. The
// module must never keep a buffer while the budget answer is UDT_BUDGET_OUT.
int feed(harness *h, const uint8_t *bytes, size_t len, uint32_t now) {
    uint8_t *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (len) {
        memcpy(buf, bytes, len);
    }
    bool scratch = h->budget == UDT_BUDGET_OUT;
    int rc = udt_on_datagram(&h->mod, buf, (uint32_t)len, 1, 2, now);
    if (rc == UDT_KEPT) {
        check(!scratch);
        h->held_buffers++;
    } else {
        free(buf);
    }
    return rc;
}

// Encodes w with the encoder for its type into size + 64 bytes, then trims to the written length;
// keep-alive, close and any other type use the short encoder.
std::vector<uint8_t> build(const udt_wire &w, uint32_t size) {
    std::vector<uint8_t> out(size + 64);
    uint32_t len = 0;
    udt_wire copy = w;
    switch (w.type) {
        case UDT_TYPE_DATA:
            udt_wire_encode_data(&copy, out.data(), (uint32_t)out.size(), &len);
            break;
        case UDT_TYPE_CONTROL:
            udt_wire_encode_control(&copy, out.data(), (uint32_t)out.size(), &len);
            break;
        case UDT_TYPE_ACK:
            udt_wire_encode_ack(&copy, out.data(), (uint32_t)out.size(), &len);
            break;
        default:
            udt_wire_encode_short(&copy, out.data(), (uint32_t)out.size(), &len);
            break;
    }
    out.resize(len);
    return out;
}

// Reads up to four bytes little-endian and advances p. Bytes past end count as zero, so the two
// bytes 01 02 give 0x0201.
uint32_t take_u32(const uint8_t *&p, const uint8_t *end) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && p < end; i++) {
        v |= (uint32_t)*p++ << (8 * i);
    }
    return v;
}

}  // namespace

// Before reading the input, a control request from peer id 9, with sequence 0xFFFFFF00 and the
// clock at 0xFFFFF000, makes the module accept (on_accept sets h.conn). An ack of c->isn + 1 then
// leaves the connection ESTABLISHED, and both sequence numbers and time wrap during the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static harness h;
    h = harness{};
    udt_sink sink = {&h,        on_datagram, on_timer,   on_event,
                     on_cancel, on_accept,   on_release, on_budget};
    udt_init(&h.mod, "LOCALLOCALLOC12W", 7, &sink);
    uint32_t now = 0xFFFFF000u;
    uint32_t hash = 0;
    str_hash(16, kPeer, &hash);
    uint32_t peer_isn = 0xFFFFFF00u;
    udt_wire req = {};
    req.type = UDT_TYPE_CONTROL;
    req.kind = UDT_CONTROL_REQUEST;
    req.sender_id = 9;
    req.sender_hash = hash;
    req.seq = peer_isn;
    req.window = UDT_RECV_WINDOW;
    feed(&h, build(req, 33).data(), 33, now);
    check(h.conn != nullptr);
    udt_conn *c = h.conn;
    udt_wire ack = {};
    ack.type = UDT_TYPE_ACK;
    ack.sender_id = 9;
    ack.receiver_id = c->key.local_id;
    ack.sender_hash = hash;
    ack.ack = c->isn + 1;
    ack.window = UDT_RECV_WINDOW;
    std::vector<uint8_t> a = build(ack, 37);
    feed(&h, a.data(), a.size(), now);
    check(c->state == UDT_STATE_ESTABLISHED);

    std::vector<uint8_t> span(UDT_HEADER_ROOM + 256 * 64);
    const uint8_t *p = data;
    const uint8_t *end = data + size;
    while (p < end) {
        // The opcode is taken modulo 7, and a missing operand reads as 0.
        uint8_t op = *p++ % 7;
        uint8_t arg = p < end ? *p++ : 0;
        switch (op) {
            case 0:
                now += arg * 10u;
                udt_on_tick(&h.mod, c, now);
                break;
            case 1: {
                static const uint8_t types[5] = {UDT_TYPE_DATA, UDT_TYPE_CONTROL, UDT_TYPE_ACK,
                                                 UDT_TYPE_KEEPALIVE, UDT_TYPE_CLOSE};
                udt_wire w = {};
                w.type = types[arg % 5];
                w.sender_id = 9;
                w.receiver_id = c->key.local_id;
                w.sender_hash = hash;
                w.kind = arg >> 7;
                // Fields stay near the connection's window: seq runs up to 0x5FFFF past expected
                // and ack up to 0x7FFF past lowest_unacked, both wrapping as uint32. The top bit
                // of the type byte also picks kind 0 or 1.
                w.seq = c->expected + take_u32(p, end) % 0x60000u;
                w.ack = c->lowest_unacked + take_u32(p, end) % 0x8000u;
                w.window = take_u32(p, end);
                w.packet_no = take_u32(p, end) % 1024;
                w.highest_seq = take_u32(p, end);
                w.bitmap_base = take_u32(p, end) % 1024;
                uint8_t bits[UDT_ACK_MAX_BITS / 8] = {};
                // Up to 255 bits; only as many bitmap bytes as remain are read, and the rest stay
                // zero.
                uint32_t n = p < end ? *p++ : 0;
                for (uint32_t i = 0; i < (n + 7) / 8 && p < end; i++) {
                    bits[i] = *p++;
                }
                w.bit_count = n;
                w.bitmap = bits;
                // Gives a length from 1 to UDT_MAX_PAYLOAD, never zero; a missing byte gives 1.
                uint32_t payload = p < end ? *p++ * 6u % UDT_MAX_PAYLOAD + 1 : 1;
                w.length = payload;
                std::vector<uint8_t> d = build(w, UDT_PACKET_BUFFER);
                // The datagram is set to exactly header plus payload length, and any added bytes
                // are 0xAB.
                if (w.type == UDT_TYPE_DATA) {
                    d.resize(UDT_DATA_HEADER + payload, 0xAB);
                }
                feed(&h, d.data(), d.size(), now);
                break;
            }
            case 2: {
                // The raw datagram is clipped to the bytes that remain, so it holds up to arg
                // bytes.
                size_t n = std::min<size_t>(arg, (size_t)(end - p));
                feed(&h, p, n, now);
                p += n;
                break;
            }
            case 3:
                // The send holds header room plus 64 to 16384 payload bytes, which is why span has
                // room for 256 * 64.
                udt_send(&h.mod, c, span.data(), UDT_HEADER_ROOM + 64u * (arg + 1u), now);
                break;
            case 4:
                udt_recv(&h.mod, c, h.recv_buf.data(), arg * 16u + 1, now);
                break;
            case 5:
                h.budget = arg % 3;
                break;
            default:
                udt_on_retry(&h.mod, c, now);
                break;
        }
        // Stored datagrams stay bounded whatever the peer sends.
        check(h.held_buffers <= 2 * UDT_STORED_MAX + 1);
        // Once more than 32 packets are held, all of them are returned at once, so completed sends
        // reach the module in batches.
        if (h.held.size() > 32) {
            for (udt_packet *q : h.held) {
                udt_on_sent(&h.mod, q);
            }
            h.held.clear();
        }
    }
    // Held packets go back before udt_uninit. Afterwards every kept buffer must have come through
    // on_release.
    for (udt_packet *q : h.held) {
        udt_on_sent(&h.mod, q);
    }
    h.held.clear();
    udt_uninit(&h.mod);
    check(h.held_buffers == 0);
    return 0;
}
