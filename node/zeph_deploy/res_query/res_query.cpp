/*
 * Asks a hub over HTTP which peers hold a resource, and hands the peers it finds to the registered
 * answer callback. phub_query_start builds a binary query, enciphers it and puts an HTTP POST
 * header in front. The query then runs as a chain of asynchronous socket_wrapper steps: connect,
 * send, and one or more receives, until phub_frame_scan finds a complete answer to decrypt and
 * parse. Live queries sit in one global singly linked list, and callbacks carry only the query id,
 * so a completion that arrives after the query was destroyed finds nothing. Retired queries stay
 * in the list until their socket has no pending operations.
 */
#include "zeph_deploy/res_query/res_query.h"

#include <cstdio>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/aes.h"
#include "common/bytebuf.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "platform/vx_socket.h"
#include "socket_wrapper/socket_interface.h"

enum { PHUB_LOGID = 70 };

// The life of one query. Q_FAILED is set before a retry, and run then moves the query back to
// Q_CONNECTING.
enum {
    Q_NEW = 0,
    Q_CONNECTING = 1,
    Q_SENDING = 2,
    Q_RECEIVING = 3,
    Q_ANSWERED = 4,
    Q_FAILED = 5,
};

// One outstanding hub query, linked into g_queries. It owns its socket, its outgoing packet and
// its receive buffer, and destroy frees all three.
typedef struct phub_query {
    struct phub_query *next;
    uint32_t id;
    vx_socket socket;
    char host[PHUB_HOST_SIZE];
    uint16_t port;
    uint8_t *packet;  // HTTP header and enciphered packet
    uint32_t packet_len;
    uint32_t sequence;
    int32_t state;
    // Connect attempts made so far. run increments it, and fail compares it against
    // PHUB_CONNECT_ATTEMPTS.
    uint32_t attempts;
    // Receive buffer, allocated on the first send completion and kept across retries. receive_more
    // enlarges it once the answer's total size is known.
    uint8_t *buf;
    uint32_t buf_size;
    uint32_t received;
    // The task the answer goes to. Zero means no answer callback will be made.
    uint64_t task_id;
    uint32_t detached;  // abandoned: freed once nothing is pending
} phub_query;

// Head of all queries, both live and detached; new queries are pushed at the front.
static phub_query *g_queries;
// Query ids wrap but skip 0.
static uint32_t g_next_query_id = 1;
// Incremented for each query. Its value is written into the packet, and the answer must echo it
// back.
static uint32_t g_sequence;
static char g_host[PHUB_HOST_SIZE] = "127.0.0.1";
static uint16_t g_port = 80;
// Called once per query that finishes while still attached; the peer list it gets is freed right
// after it returns.
static phub_answer_fn g_answer;

// Rejects a null or empty host, and any host that would not fit in PHUB_HOST_SIZE with its
// terminator. Each query copies the endpoint when it starts, so the change only affects later
// queries.
int phub_set_endpoint(const char *host, uint16_t port) {
    if (host == nullptr || host[0] == '\0' || strlen(host) >= PHUB_HOST_SIZE) {
        return VX_ERR_BAD_ARGUMENT;
    }
    snprintf(g_host, sizeof g_host, "%s", host);
    g_port = port;
    return VX_OK;
}

int phub_set_answer_fn(phub_answer_fn fn) {
    g_answer = fn;
    return VX_OK;
}

static bool all_zero(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Writes the plain query into out, which must have room for PHUB_REQUEST_MAX bytes because that is
// the limit used for writing. It sets *len to the bytes written.
int phub_build_packet(uint32_t sequence, const uint8_t peer_id[16], const uint8_t cid[20],
                      uint64_t size, const uint8_t gcid[20], uint32_t capability, uint32_t local_ip,
                      uint8_t *out, uint32_t *len) {
    static const uint8_t zeros[20] = {0};
    // An all-zero CID is sent as an empty field instead of 20 zero bytes, and that shrinks the
    // length field below by 20.
    const uint32_t cid_len = all_zero(cid, 20) ? 0 : 20;
    uint8_t *cur = out;
    int32_t remain = PHUB_REQUEST_MAX;
    int rc = 0;
    // Write errors are OR-ed together, so a single check at the end catches any failed write and
    // reports it as BUFFER_TOO_SMALL.
    rc |= bytebuf_write_u32(&cur, &remain, PHUB_VERSION);
    rc |= bytebuf_write_u32(&cur, &remain, sequence);
    // The third header field is a length that depends on whether the CID is sent: 20 bytes larger
    // with a CID than without.
    rc |= bytebuf_write_u32(&cur, &remain, 62 + 16 + cid_len + 20 + 8);
    rc |= bytebuf_write_u8(&cur, &remain, PHUB_CMD_QUERY);
    rc |= bytebuf_write_lenbytes(&cur, &remain, peer_id, 16);
    rc |= bytebuf_write_lenbytes(&cur, &remain, cid, cid_len);
    rc |= bytebuf_write_u64(&cur, &remain, size);
    rc |= bytebuf_write_lenbytes(&cur, &remain, all_zero(gcid, 20) ? zeros : gcid, 20);
    rc |= bytebuf_write_u32(&cur, &remain, capability);
    // The local IP is copied as the four bytes of the uint32_t in memory order, not through a
    // byte-ordered writer.
    rc |= bytebuf_write_bytes(&cur, &remain, (const uint8_t *)&local_ip, 4);
    rc |= bytebuf_write_u32(&cur, &remain, 0);
    rc |= bytebuf_write_u8(&cur, &remain, 20);
    rc |= bytebuf_write_u8(&cur, &remain, 4);
    rc |= bytebuf_write_u32(&cur, &remain, 0);
    rc |= bytebuf_write_u32(&cur, &remain, 0);
    rc |= bytebuf_write_u32(&cur, &remain, 105);
    rc |= bytebuf_write_bytes(&cur, &remain, zeros, 4);
    rc |= bytebuf_write_u16(&cur, &remain, 0);
    rc |= bytebuf_write_u8(&cur, &remain, 1);
    rc |= bytebuf_write_lenbytes(&cur, &remain, zeros, 8);
    rc |= bytebuf_write_u32(&cur, &remain, 4);
    if (rc != 0) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    *len = (uint32_t)(cur - out);
    return VX_OK;
}

// Builds a POST header that announces body_len as Content-Length. It returns BUFFER_TOO_SMALL when
// snprintf had to truncate.
int phub_http_header(const char *host, uint16_t port, uint32_t body_len, char *out, uint32_t size) {
    int n = snprintf(out, size,
                     "POST / HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\nContent-Type: "
                     "application/octet-stream\r\nConnection: Close\r\nUser-Agent: "
                     "Mozilla/4.0\r\nAccept: */*\r\n\r\n",
                     host, (unsigned)port, (unsigned)body_len);
    if (n < 0 || (uint32_t)n >= size) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    return VX_OK;
}

// Returns the offset just past the first blank line (CRLF CRLF), or -1 if there is none yet. For
// example, a 19-byte "HTTP/1.1 200 OK\r\n\r\n" matches at 15 and returns 19.
static int64_t find_header_end(const uint8_t *buf, uint32_t n) {
    for (uint32_t i = 0; i + 4 <= n; i++) {
        if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') {
            return (int64_t)i + 4;
        }
    }
    return -1;
}

// Returns 0 when the complete answer is in buf. It returns 1 when more is needed, setting *want to
// the full size once that is known. Any other return is an error.
int phub_frame_scan(const uint8_t *buf, uint32_t received, uint32_t buffer_size, phub_frame *frame,
                    uint64_t *want) {
    *want = 0;
    int64_t end = find_header_end(buf, received);
    if (end < 0) {
        // A header that fills the buffer without ending never will.
        return received >= buffer_size ? PHUB_ERR_BAD_ANSWER : 1;
    }
    // body_start is set as soon as the header ends, even if the frame is not complete yet.
    frame->body_start = (uint32_t)end;
    // The 12 bytes at the start of the body must be present before the size can be known. Until
    // then *want stays 0, and the caller reads whatever arrives.
    if (received - (uint32_t)end < 12) {
        return 1;
    }
    uint32_t body_len = 0;
    // The body length is the 4-byte value at body offset 8, taken in host byte order.
    memcpy(&body_len, buf + end + 8, 4);
    // For example, a header ending at 100 with a body length of 500 gives a total of 612 bytes.
    frame->total = (uint64_t)end + 12 + body_len;
    if (frame->total > PHUB_MAX_ANSWER) {
        return PHUB_ERR_TOO_LARGE;
    }
    // Bytes past total are allowed; the caller decodes only up to total.
    if (received >= frame->total) {
        return 0;
    }
    *want = frame->total;
    return 1;
}

// One peer record (exactly n bytes).
static int parse_peer(const uint8_t *p, int32_t n, p2p_peer_info *out) {
    memset(out, 0, sizeof *out);
    const uint8_t *cur = p;
    int32_t remain = n;
    uint32_t id_len = 0;
    // The peer id must be exactly PHUB_PEER_ID_LEN bytes, or the whole record is rejected.
    if (bytebuf_read_lenbytes(&cur, &remain, &id_len, nullptr, 0) != 0 ||
        id_len != PHUB_PEER_ID_LEN ||
        bytebuf_read_lenbytes(&cur, &remain, &id_len, (uint8_t *)out->peer_id, PHUB_PEER_ID_LEN) !=
            0) {
        return PHUB_ERR_BAD_ANSWER;
    }
    out->peer_id_len = id_len;
    uint32_t skip = 0;
    // Skips a field whose length is given in the record, after checking that it fits in what
    // remains.
    if (bytebuf_read_u32(&cur, &remain, &skip) != 0 || skip > (uint32_t)remain) {
        return PHUB_ERR_BAD_ANSWER;
    }
    cur += skip;
    remain -= (int32_t)skip;
    if (bytebuf_read_bytes(&cur, &remain, (uint8_t *)&out->external_ip, 4) != 0 ||
        bytebuf_read_u16(&cur, &remain, &out->tcp_port) != 0) {
        return PHUB_ERR_BAD_ANSWER;
    }
    out->come_from = PHUB_COME_FROM_QUERY;
    // If exactly one byte follows the port, the record uses a short form with only a capability
    // byte, and udp_port is 0.
    if (remain == 1) {
        uint8_t cap = 0;
        bytebuf_read_u8(&cur, &remain, &cap);
        out->capability = cap;
        out->udp_port = 0;
        return VX_OK;
    }
    // In the long form, any bytes left after the capability are ignored.
    if (bytebuf_read_u16(&cur, &remain, &out->udp_port) != 0 ||
        bytebuf_read_u8(&cur, &remain, &out->info_a) != 0 ||
        bytebuf_read_u8(&cur, &remain, &out->info_b) != 0 ||
        bytebuf_read_u32(&cur, &remain, &out->capability) != 0) {
        return PHUB_ERR_BAD_ANSWER;
    }
    return VX_OK;
}

// Parses a decrypted answer. It sets *result from the hub and returns a heap peer list through
// *peers, which the caller frees; the list is null when *count is 0.
int phub_parse_plain(const uint8_t *plain, uint32_t len, uint32_t sequence, uint8_t *result,
                     p2p_peer_info **peers, uint32_t *count) {
    *peers = nullptr;
    *count = 0;
    *result = 0;
    // The length is capped before the cast to int32_t below, so remain cannot become negative.
    if (len > PHUB_MAX_ANSWER) {
        return PHUB_ERR_BAD_ANSWER;
    }
    const uint8_t *cur = plain;
    int32_t remain = (int32_t)len;
    uint32_t version = 0, seq = 0, length = 0;
    uint8_t cmd = 0, res = 0;
    // The command must be an answer carrying this query's sequence number, so an answer to another
    // query is rejected. The version and length are read only to move past them.
    if (bytebuf_read_u32(&cur, &remain, &version) != 0 ||
        bytebuf_read_u32(&cur, &remain, &seq) != 0 ||
        bytebuf_read_u32(&cur, &remain, &length) != 0 ||
        bytebuf_read_u8(&cur, &remain, &cmd) != 0 || cmd != PHUB_CMD_ANSWER || seq != sequence ||
        bytebuf_read_u8(&cur, &remain, &res) != 0) {
        return PHUB_ERR_BAD_ANSWER;
    }
    *result = res;
    // A nonzero result is a valid answer only when nothing follows it. The caller gets the result
    // with no peers.
    if (res != 0) {
        return remain == 0 ? (int)VX_OK : (int)PHUB_ERR_BAD_ANSWER;
    }
    uint8_t id[20];
    uint32_t id_len = 0;
    uint64_t size = 0;
    uint8_t flag = 0;
    uint32_t peer_count = 0;
    // The first id may be empty or 20 bytes, and the second must be 20. These fields, with the
    // size and the flag, are checked or skipped but not returned.
    if (bytebuf_read_lenbytes(&cur, &remain, &id_len, id, sizeof id) != 0 ||
        (id_len != 0 && id_len != 20) || bytebuf_read_u64(&cur, &remain, &size) != 0 ||
        bytebuf_read_lenbytes(&cur, &remain, &id_len, id, sizeof id) != 0 || id_len != 20 ||
        bytebuf_read_u8(&cur, &remain, &flag) != 0 ||
        bytebuf_read_u32(&cur, &remain, &peer_count) != 0) {
        return PHUB_ERR_BAD_ANSWER;
    }
    // Each record takes at least its 4-byte length: the count cannot claim more.
    uint32_t cap = (uint32_t)remain / 4;
    // For example, 40 bytes left and a claimed count of 1000 limit the allocation to 10 records.
    if (peer_count < cap) {
        cap = peer_count;
    }
    p2p_peer_info *list = nullptr;
    if (cap > 0 && vx_malloc(cap * (uint32_t)sizeof *list, &list) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < cap; i++) {
        uint32_t rec_len = 0;
        if (bytebuf_read_u32(&cur, &remain, &rec_len) != 0) {
            break;
        }
        if (rec_len > (uint32_t)remain) {
            // A record longer than what is left ends the list.
            break;
        }
        // A record that fails to parse discards the whole answer, not just that peer.
        int rc = parse_peer(cur, (int32_t)rec_len, &list[n]);
        if (rc != 0) {
            vx_free(list);
            return rc;
        }
        n++;
        cur += rec_len;
        remain -= (int32_t)rec_len;
    }
    // A loop that ended before its first record returns null rather than an empty allocation.
    if (n == 0 && list != nullptr) {
        vx_free(list);
        list = nullptr;
    }
    *peers = list;
    *count = n;
    return VX_OK;
}

// Deciphers body in place, so the caller's buffer is overwritten with plain text. Only the plain
// length that aes_decrypt_packet returns is then parsed.
int phub_decode_answer(uint8_t *body, uint32_t len, uint32_t sequence, uint8_t *result,
                       p2p_peer_info **peers, uint32_t *count) {
    *peers = nullptr;
    *count = 0;
    uint32_t plain_len = len;
    if (aes_decrypt_packet(body, &plain_len) != 0) {
        return PHUB_ERR_BAD_ANSWER;
    }
    return phub_parse_plain(body, plain_len, sequence, result, peers, count);
}

// ---- the query's life ----

static phub_query *find(uint32_t id) {
    // Linear search. Detached queries are found too, so that their last completions can free them.
    for (phub_query *q = g_queries; q != nullptr; q = q->next) {
        if (q->id == id) {
            return q;
        }
    }
    return nullptr;
}

// Callbacks get the query id in place of a pointer. A completion that arrives after destroy fails
// find and is dropped.
static void *id_ptr(uint32_t id) {
    return (void *)(uintptr_t)id;
}

// Unlinks the query if it is in the list, then closes its socket and frees its buffers and the
// record.
static void destroy(phub_query *q) {
    for (phub_query **p = &g_queries; *p != nullptr; p = &(*p)->next) {
        if (*p == q) {
            *p = q->next;
            break;
        }
    }
    vx_socket_close(&q->socket);
    vx_free(q->packet);
    vx_free(q->buf);
    vx_free(q);
}

// Pending socket_wrapper operations on the query's socket; 0 when it has no socket.
static uint32_t pending_of(phub_query *q) {
    uint32_t n = 0;
    if (q->socket != VX_INVALID_SOCKET) {
        socket_wrapper_pending_ops((uint32_t)q->socket, ASYN_DEVICE_TCP, &n);
    }
    return n;
}

// Detaches the query from its task; freed now or once its socket settled.
static void retire(phub_query *q) {
    // Zeroing task_id makes sure no answer is delivered after retirement.
    q->detached = 1;
    q->task_id = 0;
    if (q->socket != VX_INVALID_SOCKET) {
        socket_wrapper_cancel_tcp((uint32_t)q->socket);
    }
    // With operations still pending, the record must stay so their callbacks can find it. settle
    // frees it on the last one.
    if (pending_of(q) == 0) {
        destroy(q);
    }
}

// A completion of q's socket. 1 when the caller must stop (q may be gone).
static int settle(phub_query *q, int32_t err, uint32_t pending) {
    // A detached query is freed on the completion that reports no pending operations left. Every
    // completion for it tells the caller to stop.
    if (q->detached) {
        if (pending == 0) {
            destroy(q);
        }
        return 1;
    }
    // An error of -2 retires the query without calling fail, so it is neither retried nor
    // answered.
    if (err == -2) {
        retire(q);
        return 1;
    }
    return 0;
}

// Finishes a query. It retires it first and then calls the answer callback, which receives 600 as
// an extra argument.
static void answer(phub_query *q, int32_t error, uint8_t result, const p2p_peer_info *peers,
                   uint32_t count) {
    // task_id is read before retire zeroes it, and retire may free q, so q is not touched after
    // that call.
    uint64_t task = q->task_id;
    retire(q);
    if (g_answer != nullptr && task != 0) {
        g_answer(task, error, result, 600, peers, count);
    }
}

static int run(phub_query *q);

// Retries by reconnecting on a fresh socket while attempts are left and nothing is pending.
// Otherwise, or if the retry cannot start, it answers the task with error -1.
static void fail(phub_query *q, int32_t code, uint32_t pending) {
    LOG(3, PHUB_LOGID, "hub query %u failed: %d (attempt %u)", q->id, code, q->attempts);
    q->state = Q_FAILED;
    // Closing the socket makes run create a new one. Resetting received discards any partial
    // answer from the failed attempt.
    if (q->attempts < PHUB_CONNECT_ATTEMPTS && pending == 0) {
        vx_socket_close(&q->socket);
        q->received = 0;
        if (run(q) == 0) {
            return;
        }
    }
    answer(q, -1, 0, nullptr, 0);
}

// Decodes the framed answer and passes it on. A bad answer goes through fail, so it may be
// retried.
static void handle_body(phub_query *q, const phub_frame *f) {
    p2p_peer_info *peers = nullptr;
    uint32_t count = 0;
    uint8_t result = 0;
    // Bytes past the announced length are not part of the answer.
    int rc = phub_decode_answer(q->buf + f->body_start, (uint32_t)(f->total - f->body_start),
                                q->sequence, &result, &peers, &count);
    if (rc != 0) {
        fail(q, rc, 0);
        return;
    }
    q->state = Q_ANSWERED;
    answer(q, 0, result, peers, count);
    // The peer list is freed once the callback returns, so the callback must copy anything it
    // keeps.
    vx_free(peers);
}

static void on_recv(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes, void *user);

// The query of a completion when it goes on; NULL when it was settled or
// failed here.
static phub_query *live(void *user, int32_t err, uint32_t pending) {
    // The common start of the connect and send completions. It finds the query, lets settle handle
    // detachment and -2, and sends any other error to fail.
    phub_query *q = find((uint32_t)(uintptr_t)user);
    if (q == nullptr || settle(q, err, pending) != 0) {
        return nullptr;
    }
    if (err != 0) {
        fail(q, err, pending);
        return nullptr;
    }
    return q;
}

// Scans what has arrived and then either handles the answer, fails, or issues the next read.
static void receive_more(phub_query *q) {
    phub_frame f = {0, 0};
    uint64_t want = 0;
    int rc = phub_frame_scan(q->buf, q->received, q->buf_size, &f, &want);
    if (rc == 0) {
        handle_body(q, &f);
        return;
    }
    if (rc != 1) {
        fail(q, rc, 0);
        return;
    }
    if (want != 0) {
        // The buffer is enlarged to exactly the frame size and keeps the bytes already received.
        // For example, 1000 bytes received and a want of 5000 lead to a read of exactly 4000 more.
        if (want > q->buf_size) {
            uint8_t *bigger = nullptr;
            if (vx_malloc((uint32_t)want, &bigger) != 0) {
                fail(q, VX_ERR_NO_MEMORY, 0);
                return;
            }
            memcpy(bigger, q->buf, q->received);
            vx_free(q->buf);
            q->buf = bigger;
            q->buf_size = (uint32_t)want;
        }
        rc = socket_wrapper_recv((uint32_t)q->socket, q->buf + q->received,
                                 (uint32_t)want - q->received, on_recv, id_ptr(q->id));
    } else {
        // While the size is still unknown, it reads into whatever space is left. If the buffer
        // fills without the header ending, frame_scan reports it as a bad answer.
        rc = socket_wrapper_recv_some((uint32_t)q->socket, q->buf + q->received,
                                      q->buf_size - q->received, on_recv, id_ptr(q->id));
    }
    if (rc != 0) {
        fail(q, rc, 0);
    }
}

// Adds the bytes that arrived and goes back to receive_more. It handles errors itself rather than
// through live, so that a read of zero bytes can also count as a failure.
static void on_recv(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes, void *user) {
    phub_query *q = find((uint32_t)(uintptr_t)user);
    if (q == nullptr || settle(q, err, pending) != 0) {
        return;
    }
    // Zero bytes means the connection ended before the answer was complete; it fails with -1.
    if (err != 0 || bytes == 0) {
        fail(q, err != 0 ? err : -1, pending);
        return;
    }
    q->received += bytes;
    receive_more(q);
}

// The whole packet has been sent; receiving begins.
static void on_sent(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user) {
    phub_query *q = live(user, err, pending);
    if (q == nullptr) {
        return;
    }
    q->state = Q_RECEIVING;
    // The buffer is allocated only once, so a retry reuses the one from the first attempt.
    if (q->buf == nullptr) {
        if (vx_malloc(PHUB_RECV_BUFFER, &q->buf) != 0) {
            fail(q, VX_ERR_NO_MEMORY, pending);
            return;
        }
        q->buf_size = PHUB_RECV_BUFFER;
    }
    q->received = 0;
    receive_more(q);
}

// Sends the whole prepared packet, header and cipher text together, in a single send.
static void on_connected(int32_t err, uint32_t pending, void *user) {
    phub_query *q = live(user, err, pending);
    if (q == nullptr) {
        return;
    }
    q->state = Q_SENDING;
    int rc =
        socket_wrapper_send((uint32_t)q->socket, q->packet, q->packet_len, on_sent, id_ptr(q->id));
    if (rc != 0) {
        fail(q, rc, 0);
    }
}

// Starts one connect attempt. On failure it closes the socket and returns the error; what happens
// next is left to the caller.
static int run(phub_query *q) {
    if (q->socket == VX_INVALID_SOCKET) {
        int rc = vx_socket_create(VX_SOCK_STREAM, &q->socket);
        if (rc != 0) {
            return rc;
        }
    }
    // The attempt is counted before connecting, so a connect that fails at once still uses one of
    // PHUB_CONNECT_ATTEMPTS.
    q->attempts++;
    q->state = Q_CONNECTING;
    int rc =
        socket_wrapper_connect(q->host, (uint32_t)q->socket, q->port, on_connected, id_ptr(q->id));
    if (rc != 0) {
        vx_socket_close(&q->socket);
    }
    return rc;
}

// Builds and enciphers the query, then links it into g_queries and starts its connect. *query_id
// is set only on success, and then the answer comes through the answer callback.
int phub_query_start(uint64_t task_id, const uint8_t cid[20], const uint8_t gcid[20], uint64_t size,
                     uint32_t *query_id) {
    uint8_t plain[PHUB_REQUEST_MAX];
    uint32_t len = 0;
    char peer_id[ENV_PEER_ID_LEN + 1] = {0};
    env_get_peerid(peer_id, ENV_PEER_ID_LEN);
    // The sequence is consumed even when the build or a later step fails.
    const uint32_t seq = ++g_sequence;
    int rc =
        phub_build_packet(seq, (const uint8_t *)peer_id, cid, size, gcid,
                          (uint32_t)env_get_peer_capability(), env_get_local_ip(), plain, &len);
    if (rc != 0) {
        return rc;
    }
    // Enciphers in place in plain and updates len, which is the body length announced in the HTTP
    // header.
    if (aes_encrypt_packet(plain, &len) != 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    char header[1024];
    rc = phub_http_header(g_host, g_port, len, header, sizeof header);
    if (rc != 0) {
        return rc;
    }
    const uint32_t header_len = (uint32_t)strlen(header);
    phub_query *q = nullptr;
    if (vx_malloc(sizeof *q, &q) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    memset(q, 0, sizeof *q);
    q->socket = VX_INVALID_SOCKET;
    if (vx_malloc(header_len + len, &q->packet) != 0) {
        vx_free(q);
        return VX_ERR_NO_MEMORY;
    }
    memcpy(q->packet, header, header_len);
    memcpy(q->packet + header_len, plain, len);
    q->packet_len = header_len + len;
    // The query is linked in before run, so the connect completion can find it by id.
    q->id = g_next_query_id++;
    if (g_next_query_id == 0) {
        g_next_query_id = 1;
    }
    snprintf(q->host, sizeof q->host, "%s", g_host);
    q->port = g_port;
    q->sequence = seq;
    q->task_id = task_id;
    q->next = g_queries;
    g_queries = q;
    // If the first connect cannot start, the query is unlinked and freed here, and the task never
    // gets an answer.
    rc = run(q);
    if (rc != 0) {
        destroy(q);
        return rc;
    }
    *query_id = q->id;
    return VX_OK;
}

// Detaches the query, so its task gets no answer. An unknown id or a query already detached is
// ignored.
int phub_query_free(uint32_t query_id) {
    phub_query *q = find(query_id);
    if (q == nullptr || q->detached) {
        return VX_OK;
    }
    retire(q);
    return VX_OK;
}

// next is saved first because retire may free q at once.
int phub_query_free_all(void) {
    phub_query *q = g_queries;
    while (q != nullptr) {
        phub_query *next = q->next;
        if (!q->detached) {
            retire(q);
        }
        q = next;
    }
    return VX_OK;
}

// Counts every record in the list, including detached queries still waiting for their socket to
// settle.
uint32_t phub_query_count(void) {
    uint32_t n = 0;
    for (phub_query *q = g_queries; q != nullptr; q = q->next) {
        n++;
    }
    return n;
}
