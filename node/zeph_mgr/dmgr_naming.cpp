// The naming query: which gateway to use. Over UDP first (resent every 3 s
// up to the retry limit), then once over TCP, then the configured gateway.
#include <cstdio>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "env/global_setting.h"
#include "log/logger.h"
#include "socket_wrapper/socket_interface.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/dmgr_naming_answer.h"
#include "zeph_mgr/mgr_errors.h"
#include "zeph_mgr/mgr_frame.h"
#include "zeph_mgr/mgr_reader.h"

// One naming query over UDP or TCP: rx is sized for a header plus body over TCP and a body alone
// over UDP, attempts counts UDP sends, recv_armed marks the one UDP receive posted, and timer_id
// is 0 when no resend timer is pending.
struct dmgr_naming {
    dmgr_sock sock;  // first: the release function casts back
    uint8_t tcp;
    uint8_t recv_armed;
    mgr_buffer msg;  // the encoded get_gateway
    uint32_t attempts;
    uint8_t *rx;
    uint32_t timer_id;
};

// Run by the socket layer once the socket is closed with nothing pending; frees the request, the
// receive buffer and the query.
static void naming_release(dmgr_sock *s) {
    dmgr_naming *q = (dmgr_naming *)s;
    mgr_buffer_release(&q->msg);
    vx_free(q->rx);
    vx_free(q);
}

// Clears the manager's pointer first so a new query of that kind can start, since the start
// functions refuse while it is set. The socket close may free q at once, so callers read nothing
// from q afterwards; answers are decoded into a stack copy beforehand.
static void naming_close(dmgr_naming *q) {
    if (g_dmgr != nullptr && g_dmgr->udp_query == q) {
        g_dmgr->udp_query = nullptr;
    }
    if (g_dmgr != nullptr && g_dmgr->tcp_query == q) {
        g_dmgr->tcp_query = nullptr;
    }
    if (q->timer_id != 0) {
        asyn_frame_cancel_msg(q->timer_id);
        q->timer_id = 0;
    }
    dmgr_sock_close(&q->sock);
}

// A usable answer; the id it carries replaces the stored one.
static int decode_answer(const uint8_t *frame, uint32_t n, dmgr_naming_answer *a) {
    if (dmgr_naming_answer_decode(frame, n, a) != 0) {
        return -1;
    }
    dmgr_update_zeph_id(a->zeph_id, a->zeph_id_len);
    return 0;
}

// The request carries the stored node id and up to 32 characters of user id, encoded with key 0.
// The socket opens last, so each failure before it frees only memory and leaves *out untouched.
static int naming_new(uint8_t tcp, dmgr_naming **out) {
    dmgr_naming *q = nullptr;
    uint32_t rx_size =
        tcp ? (uint32_t)MGR_HEADER_SIZE + DMGR_NAMING_BODY_SIZE : (uint32_t)DMGR_NAMING_BODY_SIZE;
    if (vx_malloc(sizeof *q, &q) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    memset(q, 0, sizeof *q);
    q->tcp = tcp;
    mgr_get_gateway req;
    memset(&req, 0, sizeof req);
    req.id = MGR_MSG_GET_GATEWAY;
    memcpy(req.zeph_id, g_dmgr->zeph_id, MGR_ZEPH_ID_SIZE);
    char user[33] = {0};
    env_get_user_id_str(user, 32);
    req.user_id = user;
    const mgr_msg_desc *desc = mgr_msg_desc_of(MGR_MSG_GET_GATEWAY);
    if (vx_malloc(rx_size, &q->rx) != 0 || mgr_frame_encode(desc, &req, 0, &q->msg) != 0) {
        vx_free(q->rx);
        vx_free(q);
        return VX_ERR_NO_MEMORY;
    }
    int rc = dmgr_sock_open(&q->sock, tcp ? ASYN_DEVICE_TCP : ASYN_DEVICE_UDP, naming_release);
    if (rc != 0) {
        mgr_buffer_release(&q->msg);
        vx_free(q->rx);
        vx_free(q);
        return rc;
    }
    *out = q;
    return 0;
}

// Finds the live query of a completion; nullptr when it is gone or closing.
static dmgr_naming *naming_of(void *user, uint32_t pending) {
    dmgr_sock *s = nullptr;
    // The user pointer carries the generation; settle counts down pending work and answers 1 for a
    // closing socket, so a completion arriving after close ends here.
    if (dmgr_sock_find(dmgr_ptr_gen(user), &s) != 0 || dmgr_sock_settle(s, pending)) {
        return nullptr;
    }
    return (dmgr_naming *)s;
}

// As naming_of; a cancelled operation closes the query.
static dmgr_naming *naming_live(void *user, uint32_t pending, int32_t err) {
    dmgr_naming *q = naming_of(user, pending);
    // A -2 closes without any fall back, unlike other errors.
    if (q != nullptr && err == -2) {
        naming_close(q);
        return nullptr;
    }
    return q;
}

// ---- TCP ----

static void tcp_fall_back(dmgr_naming *q, int32_t err) {
    // Last resort: nothing more runs if the manager is gone.
    LOG(3, DMGR_LOGID, "naming over tcp failed: %d, using the configured gateway", err);
    naming_close(q);
    if (g_dmgr != nullptr) {
        dmgr_on_gateway_found(g_dmgr->cfg.gateway_host, g_dmgr->cfg.gateway_port);
    }
}

static void on_tcp_body(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes, void *user) {
    dmgr_naming *q = naming_of(user, pending);
    if (q == nullptr) {
        return;
    }
    dmgr_naming_answer a;
    // The answer is decoded from the buffer's start, header included: a 40-byte body is decoded as
    // MGR_HEADER_SIZE + 40 bytes. a stays valid after naming_close frees q.
    if (err != 0 || decode_answer(q->rx, MGR_HEADER_SIZE + bytes, &a) != 0) {
        tcp_fall_back(q, err != 0 ? err : MGR_ERR_DECODE);
        return;
    }
    naming_close(q);
    dmgr_on_gateway_found(a.host, a.port);
}

static void on_tcp_header(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user) {
    dmgr_naming *q = naming_of(user, pending);
    if (q == nullptr) {
        return;
    }
    mgr_reader r;
    mgr_header h;
    mgr_reader_init(&r, q->rx, MGR_HEADER_SIZE);
    // The answer must fit the body area.
    if (err == 0 && (mgr_read_header(&r, &h) != 0 || h.body_length == 0 ||
                     h.body_length > DMGR_NAMING_BODY_SIZE)) {
        err = MGR_ERR_DECODE;
    }
    // The body lands right after the header, so the length check above keeps it inside rx; h is
    // read only when err is 0.
    if (err == 0) {
        err = socket_wrapper_recv_ex(q->sock.socket, q->rx + MGR_HEADER_SIZE, h.body_length,
                                     on_tcp_body, user, 0, DMGR_NAMING_TCP_TIMEOUT_MS);
    }
    if (err != 0) {
        tcp_fall_back(q, err);
    }
}

static void on_tcp_sent(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user) {
    dmgr_naming *q = naming_of(user, pending);
    // Success needs nothing here: the header receive was already posted when connecting.
    if (q != nullptr && err != 0) {
        tcp_fall_back(q, err);
    }
}

static void on_tcp_connected(int32_t err, uint32_t pending, void *user) {
    dmgr_naming *q = naming_of(user, pending);
    if (q == nullptr) {
        return;
    }
    if (err == 0) {
        // Counted only once connected; the send and the header receive are posted back to back,
        // and either failure falls back.
        g_dmgr->tcp_query_count++;
        err = socket_wrapper_send(q->sock.socket, q->msg.buf, q->msg.len, on_tcp_sent, user);
    }
    if (err == 0) {
        err = socket_wrapper_recv_ex(q->sock.socket, q->rx, MGR_HEADER_SIZE, on_tcp_header, user, 0,
                                     DMGR_NAMING_TCP_TIMEOUT_MS);
    }
    if (err != 0) {
        tcp_fall_back(q, err);
    }
}

static int naming_tcp_start(void) {
    dmgr_naming *q = nullptr;
    // A running TCP query refuses a second with -1 and no fall back; a query that cannot be
    // created goes straight to the configured gateway.
    if (g_dmgr->tcp_query != nullptr) {
        return -1;
    }
    int rc = naming_new(1, &q);
    if (rc != 0) {
        return dmgr_on_gateway_found(g_dmgr->cfg.gateway_host, g_dmgr->cfg.gateway_port);
    }
    g_dmgr->tcp_query = q;
    rc = socket_wrapper_connect(g_dmgr->cfg.dns_host, q->sock.socket, g_dmgr->cfg.dns_port,
                                on_tcp_connected, dmgr_gen_ptr(q->sock.gen));
    // A failed connect falls back at once; 0 is returned either way.
    if (rc != 0) {
        tcp_fall_back(q, rc);
    }
    return 0;
}

// ---- UDP ----

static void udp_fail(dmgr_naming *q, int32_t err) {
    LOG(3, DMGR_LOGID, "naming over udp failed: %d", err);
    // UDP gives up for good here and one TCP query follows.
    naming_close(q);
    if (g_dmgr != nullptr) {
        naming_tcp_start();
    }
}

static void udp_attempt(dmgr_naming *q);

static void on_udp_timer(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    dmgr_sock *s = nullptr;
    // Nothing happens for a cancelled timer (-2) or a query gone or closing. timer_id is cleared
    // because the timer has fired, so a later close does not cancel it.
    if (err == -2 || dmgr_sock_find(dmgr_ptr_gen(op->user_data), &s) != 0 || s->closing) {
        return;
    }
    dmgr_naming *q = (dmgr_naming *)s;
    q->timer_id = 0;
    udp_attempt(q);
}

static void on_udp_recv(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes,
                        const vx_sockaddr *, void *user);

static int udp_arm_recv(dmgr_naming *q) {
    // One receive of up to DMGR_NAMING_BODY_SIZE bytes, tagged with the generation.
    return socket_wrapper_recvfrom(q->sock.socket, q->rx, DMGR_NAMING_BODY_SIZE, on_udp_recv,
                                   dmgr_gen_ptr(q->sock.gen));
}

static void on_udp_recv(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes,
                        const vx_sockaddr *, void *user) {
    dmgr_naming *q = naming_live(user, pending, err);
    if (q == nullptr) {
        return;
    }
    dmgr_naming_answer a;
    // Only an answer that decodes ends the query; a receive error goes to udp_fail.
    if (err == 0 && decode_answer(q->rx, bytes, &a) == 0) {
        naming_close(q);
        dmgr_on_gateway_found(a.host, a.port);
        return;
    }
    // An unusable answer is ignored; the resend timer goes on.
    err = err != 0 ? err : udp_arm_recv(q);
    if (err != 0) {
        udp_fail(q, err);
    }
}

static void on_udp_sent(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user) {
    dmgr_naming *q = naming_live(user, pending, err);
    if (q == nullptr) {
        return;
    }
    // recv_armed keeps one receive posted across resends; after the first, on_udp_recv re-posts
    // it.
    if (err == 0 && !q->recv_armed) {
        err = udp_arm_recv(q);
        q->recv_armed = err == 0;
    }
    if (err == 0) {
        // Each successful send starts the resend timer, whose firing makes the next attempt.
        err = asyn_frame_start_timer(on_udp_timer, 1, DMGR_NAMING_RETRY_MS,
                                     dmgr_gen_ptr(q->sock.gen), &q->timer_id);
    }
    if (err != 0) {
        udp_fail(q, err);
    }
}

static void udp_attempt(dmgr_naming *q) {
    // attempts grows before the check: a limit of 3 sends attempts 1 to 3 and the fourth call
    // moves to TCP; a limit of 0 sends nothing over UDP.
    if (++q->attempts > g_dmgr->cfg.max_naming_retries) {
        udp_fail(q, DMGR_ERR_NAMING_FAILED);
        return;
    }
    g_dmgr->udp_query_count++;
    int rc =
        socket_wrapper_sendto_host(q->sock.socket, g_dmgr->cfg.dns_host, g_dmgr->cfg.dns_port,
                                   q->msg.buf, q->msg.len, on_udp_sent, dmgr_gen_ptr(q->sock.gen));
    if (rc != 0) {
        udp_fail(q, rc);
    }
}

int dmgr_naming_udp_start(void) {
    // -1 without a manager or while a UDP query runs; a failed creation returns its code with no
    // fall back, while a failed first send still returns 0 since udp_fail carries on.
    if (g_dmgr == nullptr || g_dmgr->udp_query != nullptr) {
        return -1;
    }
    dmgr_naming *q = nullptr;
    int rc = naming_new(0, &q);
    if (rc != 0) {
        return rc;
    }
    g_dmgr->udp_query = q;
    udp_attempt(q);
    return 0;
}

int dmgr_naming_close_all(void) {
    if (g_dmgr == nullptr) {
        return 0;
    }
    // Closes both with no fall back; their late completions then find closing sockets and stop.
    if (g_dmgr->udp_query != nullptr) {
        naming_close(g_dmgr->udp_query);
    }
    if (g_dmgr->tcp_query != nullptr) {
        naming_close(g_dmgr->tcp_query);
    }
    return 0;
}
