// Layouts of the transport's UDP and TCP broker commands. Readers go by
// what remains of the datagram: a count in it never drives a read, and an
// optional field is read only where the layout allows it to be missing.
#include "ptl/ptl_udp_cmd.h"

#include <cstring>

#include "common/bytebuf.h"
#include "common/vx_errors.h"

namespace {

// Encoder cursor. remain counts down from PTL_CMD_MAX_SIZE, and rc ORs together every write's
// result, so a single failed write makes finish reject the whole command without a check after
// each step.
typedef struct writer {
    uint8_t *cur;
    int32_t remain;
    int rc;
} writer;

void w8(writer *w, uint8_t v) {
    w->rc |= bytebuf_write_u8(&w->cur, &w->remain, v);
}
void w16(writer *w, uint16_t v) {
    w->rc |= bytebuf_write_u16(&w->cur, &w->remain, v);
}
void w32(writer *w, uint32_t v) {
    w->rc |= bytebuf_write_u32(&w->cur, &w->remain, v);
}
// The address is copied as its four memory bytes, so an IPv4 already in network order goes out in
// network order.
void wip(writer *w, uint32_t ip_net) {
    w->rc |= bytebuf_write_bytes(&w->cur, &w->remain, (const uint8_t *)&ip_net, 4);
}
// Written as a length-prefixed field, which rid reads back as a four-byte length of 16 followed by
// the 16 id bytes: 20 bytes in all.
void wid(writer *w, const uint8_t *id) {
    w->rc |= bytebuf_write_lenbytes(&w->cur, &w->remain, id, PTL_CMD_PEER_ID_LEN);
}

// Every command starts with the 4-byte version and the 1-byte type. The smallest command is
// therefore 5 bytes, the same minimum that open and the UDP poll require.
writer start(uint8_t *out, uint8_t type) {
    writer w = {out, PTL_CMD_MAX_SIZE, 0};
    w32(&w, PTL_CMD_VERSION);
    w8(&w, type);
    return w;
}

int finish(const writer *w, const uint8_t *out, uint32_t *len) {
    // Any failed write, including one that runs past the 90-byte limit, yields VX_ERR_BAD_ARGUMENT
    // and leaves *len unchanged.
    if (w->rc != 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *len = (uint32_t)(w->cur - out);
    return VX_OK;
}

bool args_ok(const uint8_t *out, const uint32_t *len) {
    return out != nullptr && len != nullptr;
}

// Decoder cursor. Each read checks remain and fails rather than passing the end of the datagram.
typedef struct reader {
    const uint8_t *cur;
    int32_t remain;
    uint32_t version;
} reader;

// Past version and type; false for a datagram too short for them.
bool open(reader *r, const uint8_t *buf, uint32_t len) {
    // Lengths above 0x7FFFFFFF are refused so that the cast to int32_t for remain cannot turn
    // negative.
    if (buf == nullptr || len < 5 || len > 0x7FFFFFFF) {
        return false;
    }
    std::memcpy(&r->version, buf, 4);
    r->cur = buf + 5;
    r->remain = (int32_t)len - 5;
    return true;
}

bool r8(reader *r, uint8_t *v) {
    return bytebuf_read_u8(&r->cur, &r->remain, v) == VX_OK;
}
bool r16(reader *r, uint16_t *v) {
    return bytebuf_read_u16(&r->cur, &r->remain, v) == VX_OK;
}
bool r32(reader *r, uint32_t *v) {
    return bytebuf_read_u32(&r->cur, &r->remain, v) == VX_OK;
}
bool rid(reader *r, uint8_t *id) {
    // The length must be exactly 16, whatever else would fit.
    uint32_t declared = 0;
    // The declared length is peeked without advancing, so bytebuf_read_lenbytes afterwards
    // consumes the prefix and the 16 bytes itself.
    if (r->remain < 4) {
        return false;
    }
    std::memcpy(&declared, r->cur, 4);
    uint32_t n = 0;
    return declared == PTL_CMD_PEER_ID_LEN &&
           bytebuf_read_lenbytes(&r->cur, &r->remain, &n, id, PTL_CMD_PEER_ID_LEN) == VX_OK;
}
bool raddr(reader *r, ptl_cmd_addr *a) {
    return ptl_cmd_read_addr(&r->cur, &r->remain, a) == VX_OK;
}

}  // namespace

int ptl_cmd_write_addr(uint8_t **cur, int32_t *remain, const ptl_cmd_addr *a) {
    // Room for all 6 bytes is checked first, so the unchecked 4-byte copy can never succeed while
    // the port write then fails and leaves half an address.
    if (*remain < 6) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    bytebuf_write_bytes(cur, remain, (const uint8_t *)&a->ip, 4);
    return bytebuf_write_u16(cur, remain, a->port);
}

int ptl_cmd_read_addr(const uint8_t **cur, int32_t *remain, ptl_cmd_addr *a) {
    if (*remain < 6) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    // The IP bytes are copied unchanged, keeping network order, while the port is read as a u16.
    bytebuf_read_bytes(cur, remain, (uint8_t *)&a->ip, 4);
    return bytebuf_read_u16(cur, remain, &a->port);
}

// ---- encoders ----

int ptl_cmd_encode_get_peersn(uint8_t *out, uint32_t *len, const uint8_t *target) {
    if (!args_ok(out, len) || target == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    writer w = start(out, PTL_CMD_GET_PEERSN);
    wid(&w, target);
    return finish(&w, out, len);
}

int ptl_cmd_encode_get_mysn(uint8_t *out, uint32_t *len, const uint8_t *own) {
    if (!args_ok(out, len) || own == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    writer w = start(out, PTL_CMD_GET_MYSN);
    wid(&w, own);
    w32(&w, 0);  // flag: no second peer id
    return finish(&w, out, len);
}

int ptl_cmd_encode_ping_sn(uint8_t *out, uint32_t *len, const uint8_t *own, uint32_t nat_type) {
    if (!args_ok(out, len) || own == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Takes 5 + 20 + 4 + 2 + 4 + 4 = 39 bytes; the fields after nat_type are written as zeros.
    writer w = start(out, PTL_CMD_PING_SN);
    wid(&w, own);
    w32(&w, nat_type);
    w16(&w, 0);
    w32(&w, 0);
    w32(&w, 0);
    return finish(&w, out, len);
}

int ptl_cmd_encode_punch_req(uint8_t *out, uint32_t *len, const uint8_t *own, const uint8_t *target,
                             uint16_t udt_id, uint32_t nat_type) {
    if (!args_ok(out, len) || own == nullptr || target == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // With two ids this takes 5 + 20 + 20 + 2 + 4 + 2 + 4 + 4 = 61 bytes.
    writer w = start(out, PTL_CMD_PUNCH_REQ);
    wid(&w, own);
    wid(&w, target);
    w16(&w, udt_id);
    w32(&w, nat_type);
    w16(&w, 0);
    w32(&w, 0);
    w32(&w, 0);
    return finish(&w, out, len);
}

int ptl_cmd_encode_punch_answer(uint8_t *out, uint32_t *len, const uint8_t *own,
                                uint16_t requester_udt_id) {
    if (!args_ok(out, len) || own == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    writer w = start(out, PTL_CMD_PUNCH_ANSWER);
    wid(&w, own);
    w16(&w, 0);
    w16(&w, requester_udt_id);
    return finish(&w, out, len);
}

int ptl_cmd_encode_logout_sn(uint8_t *out, uint32_t *len, const uint8_t *own) {
    if (!args_ok(out, len) || own == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    writer w = start(out, PTL_CMD_LOGOUT_SN);
    wid(&w, own);
    return finish(&w, out, len);
}

int ptl_cmd_encode_report(uint8_t *out, uint32_t *len, const ptl_cmd_report *r) {
    if (!args_ok(out, len) || r == nullptr || r->own == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // The largest command: 5 + 20 + 4 + 4 + 2 + 16 + 4 + 2 + 12 + 2 + 3 + 16 = 90 bytes, exactly
    // PTL_CMD_MAX_SIZE. Adding any field here makes finish fail.
    writer w = start(out, PTL_CMD_REPORT);
    wid(&w, r->own);
    wip(&w, r->local_ip);
    static const uint8_t NETMASK[4] = {255, 255, 255, 0};
    w.rc |= bytebuf_write_bytes(&w.cur, &w.remain, NETMASK, 4);
    w16(&w, r->tcp_port);
    w32(&w, 4);
    w32(&w, 4);
    w32(&w, 0);
    w32(&w, r->nat_type);
    wip(&w, 0);
    w16(&w, 0);
    w32(&w, 0);
    w32(&w, 0);
    w32(&w, 0);
    w16(&w, 0);
    w8(&w, 0);
    w8(&w, 0);
    w8(&w, 0);
    static const uint16_t TAIL[8] = {0, 0, 10240, 0, 0, 0, 0, 0};
    for (uint16_t v : TAIL) {
        w16(&w, v);
    }
    return finish(&w, out, len);
}

int ptl_cmd_encode_report_stop(uint8_t *out, uint32_t *len, uint32_t local_ip, const uint8_t *own) {
    if (!args_ok(out, len) || own == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    writer w = start(out, PTL_CMD_REPORT_STOP);
    // Here the address comes before the id, the reverse of the order in report.
    wip(&w, local_ip);
    wid(&w, own);
    return finish(&w, out, len);
}

int ptl_cmd_encode_netcheck(uint8_t *out, uint32_t *len, uint32_t check_id, const uint8_t *own,
                            uint8_t kind) {
    if (!args_ok(out, len) || own == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    writer w = start(out, PTL_CMD_NETCHECK);
    w32(&w, check_id);
    wid(&w, own);
    w32(&w, 0);
    w16(&w, 0);
    // kind is widened to a u32 on the wire.
    w32(&w, kind);
    return finish(&w, out, len);
}

int ptl_cmd_encode_tcp_broker_req(uint8_t *out, uint32_t *len, uint32_t seq, uint32_t local_ip,
                                  uint16_t tcp_port, const uint8_t *target) {
    if (!args_ok(out, len) || target == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    writer w = start(out, PTL_CMD_TCP_BROKER_REQ);
    w32(&w, seq);
    wip(&w, local_ip);
    w16(&w, tcp_port);
    wid(&w, target);
    return finish(&w, out, len);
}

int ptl_cmd_encode_udp_broker_req(uint8_t *out, uint32_t *len, uint32_t seq, uint32_t local_ip,
                                  uint16_t udp_port, const uint8_t *target, const uint8_t *own) {
    if (!args_ok(out, len) || target == nullptr || own == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Same layout as the TCP broker request, plus the sender's own id at the end.
    writer w = start(out, PTL_CMD_UDP_BROKER_REQ);
    w32(&w, seq);
    wip(&w, local_ip);
    w16(&w, udp_port);
    wid(&w, target);
    wid(&w, own);
    return finish(&w, out, len);
}

uint64_t ptl_cmd_check_value(const uint8_t *bytes, uint32_t n) {
    // A running 64-bit value over the bytes in order, wrapping on overflow. Each byte is scaled by
    // k plus the low six bits of v, and k grows by 3 per byte. For the single byte 1: u = (4 + 1)
    // * 1 = 5, then v = 1 ^ (5 + 256) = 260.
    uint64_t v = 1;
    uint64_t k = 4;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t u = (k + (v & 0x3F)) * bytes[i];
        v ^= u + v * 256;
        k += 3;
    }
    return v;
}

int ptl_cmd_encode_tcp_hello(uint8_t *out, uint32_t seq) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // A fixed 21-byte frame: version, a length field of 13, type and seq, then the 8-byte check.
    // The check is computed from out after the first 13 bytes are written, so these writes must
    // stay in this order. Only the last write's result is returned.
    uint8_t *cur = out;
    int32_t remain = PTL_TCP_HELLO_SIZE;
    bytebuf_write_u32(&cur, &remain, PTL_CMD_VERSION);
    bytebuf_write_u32(&cur, &remain, 13);
    bytebuf_write_u8(&cur, &remain, PTL_CMD_TCP_BROKER_HELLO);
    bytebuf_write_u32(&cur, &remain, seq);
    return bytebuf_write_u64(&cur, &remain, ptl_cmd_check_value(out, 13));
}

int ptl_cmd_encode_tcp_ack(uint8_t *out, uint32_t result) {
    if (out == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // A 13-byte frame: version, a length field of 5 (the type byte plus the 4-byte result), type,
    // then result.
    uint8_t *cur = out;
    int32_t remain = PTL_TCP_ACK_SIZE;
    bytebuf_write_u32(&cur, &remain, PTL_CMD_VERSION);
    bytebuf_write_u32(&cur, &remain, 5);
    bytebuf_write_u8(&cur, &remain, PTL_CMD_TCP_BROKER_ACK);
    return bytebuf_write_u32(&cur, &remain, result);
}

// ---- decoders ----

int ptl_cmd_decode_punch_relay(const uint8_t *buf, uint32_t len, ptl_cmd_punch_relay *out) {
    reader r;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    // The u32 and two u16 after the udt id go into scratch locals only so that a datagram lacking
    // them is rejected.
    if (out == nullptr || !open(&r, buf, len) || !rid(&r, out->requester) ||
        !raddr(&r, &out->addr) || !r16(&r, &out->requester_udt_id) || !r32(&r, &u32) ||
        !r16(&r, &u16) || !r16(&r, &u16)) {
        return PTL_CMD_BAD;
    }
    // An optional u16 and u8 may follow; nothing here needs them.
    return VX_OK;
}

int ptl_cmd_decode_punch_answer(const uint8_t *buf, uint32_t len, ptl_cmd_punch_answer *out) {
    reader r;
    if (out == nullptr || !open(&r, buf, len) || !rid(&r, out->sender) ||
        !r16(&r, &out->remote_id) || !r16(&r, &out->own_udt_id)) {
        return PTL_CMD_BAD;
    }
    return VX_OK;
}

int ptl_cmd_decode_peer_id_only(const uint8_t *buf, uint32_t len, uint8_t *peer_id) {
    reader r;
    if (peer_id == nullptr || !open(&r, buf, len) || !rid(&r, peer_id)) {
        return PTL_CMD_BAD;
    }
    return VX_OK;
}

int ptl_cmd_decode_netcheck_answer(const uint8_t *buf, uint32_t len, ptl_cmd_netcheck_answer *out) {
    reader r;
    if (out == nullptr || !open(&r, buf, len)) {
        return PTL_CMD_BAD;
    }
    // Cleared first so that any address whose flag bit is not set reads back as zero.
    std::memset(out, 0, sizeof *out);
    if (!r8(&r, &out->status) || !rid(&r, out->peer) || !r32(&r, &out->check_id) ||
        !r8(&r, &out->flags)) {
        return PTL_CMD_BAD;
    }
    // The optional addresses follow in flag-bit order, each read only when its bit is set, so
    // these checks must keep this sequence.
    if ((out->flags & PTL_NETCHECK_EXTERNAL) && !raddr(&r, &out->external)) {
        return PTL_CMD_BAD;
    }
    if ((out->flags & PTL_NETCHECK_SECOND) && !raddr(&r, &out->second)) {
        return PTL_CMD_BAD;
    }
    if ((out->flags & PTL_NETCHECK_THIRD) && !raddr(&r, &out->third)) {
        return PTL_CMD_BAD;
    }
    return VX_OK;
}

int ptl_cmd_decode_tcp_broker_relay(const uint8_t *buf, uint32_t len, ptl_cmd_broker_relay *out) {
    reader r;
    if (out == nullptr || !open(&r, buf, len)) {
        return PTL_CMD_BAD;
    }
    std::memset(out, 0, sizeof *out);
    // Only seq and the address are read; requester stays zero from the memset.
    return r32(&r, &out->seq) && raddr(&r, &out->addr) ? (int)VX_OK : (int)PTL_CMD_BAD;
}

int ptl_cmd_decode_udp_broker_relay(const uint8_t *buf, uint32_t len, ptl_cmd_broker_relay *out) {
    reader r;
    if (out == nullptr || !open(&r, buf, len)) {
        return PTL_CMD_BAD;
    }
    // The requester id is required here, so a 135 relay without it is rejected.
    bool ok = r32(&r, &out->seq) && raddr(&r, &out->addr) && rid(&r, out->requester);
    return ok ? (int)VX_OK : (int)PTL_CMD_BAD;
}

int ptl_cmd_decode_punch_info(const uint8_t *buf, uint32_t len, ptl_cmd_punch_info *out) {
    reader r;
    if (out == nullptr || !open(&r, buf, len)) {
        return PTL_CMD_BAD;
    }
    std::memset(out, 0, sizeof *out);
    if (!rid(&r, out->target) || !rid(&r, out->receiver) || !r8(&r, &out->flag)) {
        return PTL_CMD_BAD;
    }
    // Flag 0 ends the datagram, and the ip and ports keep their zeros.
    if (out->flag == 0) {
        return VX_OK;
    }
    uint32_t skip32 = 0;
    uint16_t skip16 = 0;
    // The IP is copied raw to keep network order, so room for it is checked by hand before the
    // copy.
    if (r.remain < 4) {
        return PTL_CMD_BAD;
    }
    bytebuf_read_bytes(&r.cur, &r.remain, (uint8_t *)&out->ip, 4);
    // The u32 and u16 after the two ports are discarded but must be present.
    if (!r16(&r, &out->ports[0]) || !r16(&r, &out->ports[1]) || !r32(&r, &skip32) ||
        !r16(&r, &skip16)) {
        return PTL_CMD_BAD;
    }
    // r.version is the sender's, from the first four bytes. A sender below 59 leaves ports[2] at
    // zero, while one at 59 or above must include it.
    if (r.version >= 59 && !r16(&r, &out->ports[2])) {
        return PTL_CMD_BAD;
    }
    return VX_OK;
}

int ptl_cmd_decode_mysn_answer(const uint8_t *buf, uint32_t len, ptl_cmd_sn_answer *out) {
    reader r;
    if (out == nullptr || !open(&r, buf, len)) {
        return PTL_CMD_BAD;
    }
    std::memset(out, 0, sizeof *out);
    uint16_t skip = 0;
    // This layout has a u16 between result and count that is skipped; the lookup answer has none.
    if (!r8(&r, &out->result) || !r16(&r, &skip) || !r32(&r, &out->count)) {
        return PTL_CMD_BAD;
    }
    // count only decides whether an entry follows: at most one entry is read here, however large
    // count is.
    if (out->count > 0 && (!rid(&r, out->sn) || !raddr(&r, &out->sn_addr))) {
        return PTL_CMD_BAD;
    }
    return VX_OK;
}

int ptl_cmd_decode_peersn_answer(const uint8_t *buf, uint32_t len, ptl_cmd_sn_answer *out) {
    reader r;
    if (out == nullptr || !open(&r, buf, len)) {
        return PTL_CMD_BAD;
    }
    std::memset(out, 0, sizeof *out);
    if (!r8(&r, &out->result) || !r32(&r, &out->count)) {
        return PTL_CMD_BAD;
    }
    if (out->count > 0 && (!rid(&r, out->sn) || !raddr(&r, &out->sn_addr))) {
        return PTL_CMD_BAD;
    }
    // A second entry is checked for length and discarded, and nothing past it is looked at.
    if (out->count > 1) {
        ptl_peer_id second;
        uint32_t ip = 0;
        uint16_t port = 0;
        if (!rid(&r, second) || !r32(&r, &ip) || !r16(&r, &port)) {
            return PTL_CMD_BAD;
        }
    }
    // Answers below version 51 end after the entries.
    if (r.version < 51) {
        return VX_OK;
    }
    uint32_t tail = 0;
    // A missing tail returns PTL_ERR_LOOKUP_TAIL rather than -1, with result, count and the first
    // entry already filled in and has_queried still 0. This lets a caller tell a cut version-51
    // answer from a malformed one.
    if (!rid(&r, out->queried) || !r32(&r, &tail)) {
        return PTL_ERR_LOOKUP_TAIL;
    }
    out->has_queried = 1;
    return VX_OK;
}

int ptl_cmd_decode_tcp_ack(const uint8_t *buf, uint32_t len, uint32_t *result) {
    // TCP frames are read at fixed offsets: the length field at 4, the type at 8 and the result at
    // 9.
    if (buf == nullptr || result == nullptr || len != PTL_TCP_ACK_SIZE) {
        return PTL_CMD_BAD;
    }
    uint32_t length = 0;
    std::memcpy(&length, buf + 4, 4);
    if (length != 5 || buf[8] != PTL_CMD_TCP_BROKER_ACK) {
        return PTL_CMD_BAD;
    }
    std::memcpy(result, buf + 9, 4);
    return VX_OK;
}

int ptl_cmd_decode_tcp_hello(const uint8_t *buf, uint32_t len, uint32_t *seq) {
    if (buf == nullptr || seq == nullptr || len != PTL_TCP_HELLO_SIZE) {
        return PTL_CMD_BAD;
    }
    uint32_t length = 0;
    uint64_t check = 0;
    std::memcpy(&length, buf + 4, 4);
    // The stored check at offset 13 must equal one recomputed over the received bytes [0, 13):
    // version, length, type and seq.
    std::memcpy(&check, buf + 13, 8);
    if (length != 13 || buf[8] != PTL_CMD_TCP_BROKER_HELLO ||
        check != ptl_cmd_check_value(buf, 13)) {
        return PTL_CMD_BAD;
    }
    std::memcpy(seq, buf + 9, 4);
    return VX_OK;
}
