// The persistent connection to the gateway: connect, keep-alive, receiving
// frames and sending one message at a time.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "log/logger.h"
#include "socket_wrapper/socket_interface.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_errors.h"
#include "zeph_mgr/mgr_reader.h"

// Keeps the manager's single TCP connection to the gateway. dmgr_connect opens a socket, and
// on_connected starts a repeating keep-alive timer, sends the login and arms the first header
// read. Reads alternate between a fixed header and a body sized from that header; each complete
// frame is queued on frames_head and handed to dmgr_dispatch_frames. Outgoing messages wait in a
// list and go out one at a time through sending, with each completion starting the next. Every
// completion finds its connection again through the socket generation carried in user, so a
// callback that arrives after the close finds nothing and stops.
enum { RX_INITIAL = 1024 };

// Frees a linked list of frames, the data and then the node; nullptr is an empty list.
static void free_frames(dmgr_frame *f) {
    while (f != nullptr) {
        dmgr_frame *next = f->next;
        vx_free(f->data);
        vx_free(f);
        f = next;
    }
}

static void free_outs(dmgr_out *o) {
    while (o != nullptr) {
        dmgr_out *next = o->next;
        mgr_buffer_release(&o->buf);
        vx_free(o);
        o = next;
    }
}

// Release callback handed to dmgr_sock_open. Casting the socket back to its connection needs sock
// to be the first member of dmgr_conn. Frames and messages that are queued, in flight or half read
// are all freed here.
static void conn_release(dmgr_sock *s) {
    dmgr_conn *c = (dmgr_conn *)s;
    free_frames(c->frames_head);
    free_frames(c->current_frame);
    free_outs(c->send_head);
    free_outs(c->sending);
    vx_free(c->rx_frame);
    vx_free(c);
}

// The live connection of a completion; nullptr once closed.
static dmgr_conn *conn_of(void *user, uint32_t pending) {
    dmgr_sock *s = nullptr;
    // If the generation lookup fails or the socket is settling, the completion is dropped and
    // nobody sees it.
    if (dmgr_sock_find(dmgr_ptr_gen(user), &s) != 0 || dmgr_sock_settle(s, pending)) {
        return nullptr;
    }
    return (dmgr_conn *)s;
}

int dmgr_conn_failed(dmgr_conn *c, int32_t code);

// The connection of a completion that succeeded; nullptr when it is gone,
// or when err failed it.
static dmgr_conn *conn_done(void *user, uint32_t pending, int32_t err) {
    dmgr_conn *c = conn_of(user, pending);
    if (c != nullptr && err != 0) {
        // A failed completion fails the connection here, so callers only handle the success path.
        dmgr_conn_failed(c, err);
        return nullptr;
    }
    return c;
}

int dmgr_conn_close(dmgr_conn *c) {
    // A second close does nothing. Because of this, a connection that is already closing never
    // reports another failure.
    if (c == nullptr || c->conn_state >= CONN_CANCELLING) {
        return 0;
    }
    // The connection is detached from the record first. dmgr_is_connected and on_reconnect_timer
    // then see no connection, and a new one may be opened.
    if (g_dmgr != nullptr && g_dmgr->connection == c) {
        g_dmgr->connection = nullptr;
    }
    c->conn_state = CONN_CANCELLING;
    if (c->keepalive_timer_id != 0) {
        asyn_frame_cancel_msg(c->keepalive_timer_id);
        c->keepalive_timer_id = 0;
    }
    return dmgr_sock_close(&c->sock);
}

int dmgr_conn_failed(dmgr_conn *c, int32_t code) {
    // A socket with several completions pending counts as one failure, so it adds only one
    // back-off step.
    if (c->conn_state >= CONN_CANCELLING) {
        return 0;
    }
    LOG(3, DMGR_LOGID, "connection to %s:%u failed: %d", c->host, c->port, code);
    dmgr_conn_close(c);
    return dmgr_on_failure(code);
}

// ---- sending ----

static void send_next(dmgr_conn *c);

static void on_sent(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user) {
    dmgr_conn *c = conn_done(user, pending, err);
    if (c == nullptr) {
        return;
    }
    // The message that finished is freed, and the next queued one, if any, goes out.
    free_outs(c->sending);
    c->sending = nullptr;
    send_next(c);
}

static void send_next(dmgr_conn *c) {
    // At most one send is in flight. Messages queued before CONN_CONNECTED wait until a later
    // queue call or send completion starts them.
    if (c->sending != nullptr || c->send_head == nullptr || c->conn_state != CONN_CONNECTED) {
        return;
    }
    dmgr_out *o = c->send_head;
    c->send_head = o->next;
    if (c->send_head == nullptr) {
        c->send_tail = nullptr;
    }
    o->next = nullptr;
    c->sending = o;
    int rc = socket_wrapper_send(c->sock.socket, o->buf.buf, o->buf.len, on_sent,
                                 dmgr_gen_ptr(c->sock.gen));
    if (rc != 0) {
        dmgr_conn_failed(c, rc);
    }
}

// Takes ownership of buf: its contents move into the node and the caller's record is zeroed. On
// allocation failure buf is released here, so the caller never reuses it.
int dmgr_conn_queue(dmgr_conn *c, mgr_buffer *buf, uint32_t id) {
    dmgr_out *o = nullptr;
    if (vx_malloc(sizeof *o, &o) != 0) {
        mgr_buffer_release(buf);
        return VX_ERR_NO_MEMORY;
    }
    o->next = nullptr;
    o->buf = *buf;
    memset(buf, 0, sizeof *buf);
    if (c->send_tail != nullptr) {
        c->send_tail->next = o;
    } else {
        c->send_head = o;
    }
    c->send_tail = o;
    // Ids at or above MGR_COUNTER_COUNT are still sent, just not counted.
    if (id < MGR_COUNTER_COUNT) {
        c->msg_counters[id]++;
    }
    send_next(c);
    return 0;
}

// ---- receiving ----

static int read_header(dmgr_conn *c);

// The whole frame, header and body, is copied out of rx_frame, because the next header read armed
// below writes into that buffer again.
static void on_body(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user) {
    dmgr_conn *c = conn_done(user, pending, err);
    if (c == nullptr) {
        return;
    }
    // With a 100-byte body, len is MGR_HEADER_SIZE + 100.
    uint32_t len = MGR_HEADER_SIZE + c->rx_body;
    dmgr_frame *f = nullptr;
    if (vx_malloc(sizeof *f, &f) != 0 || vx_malloc(len, &f->data) != 0) {
        vx_free(f);
        dmgr_conn_failed(c, VX_ERR_NO_MEMORY);
        return;
    }
    memcpy(f->data, c->rx_frame, len);
    f->len = len;
    f->next = nullptr;
    if (c->frames_tail != nullptr) {
        c->frames_tail->next = f;
    } else {
        c->frames_head = f;
    }
    c->frames_tail = f;
    // If the next read cannot be armed, the connection is already failed, and the queued frames
    // are left for conn_release.
    if (read_header(c) != 0) {
        return;
    }
    dmgr_dispatch_frames(c);
}

static void on_header(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user) {
    dmgr_conn *c = conn_done(user, pending, err);
    if (c == nullptr) {
        return;
    }
    mgr_reader r;
    mgr_header h;
    mgr_reader_init(&r, c->rx_frame, MGR_HEADER_SIZE);
    err = mgr_read_header(&r, &h) == 0 ? 0 : MGR_ERR_DECODE;
    // 12 + length must not wrap, and no gateway sends frames that large.
    if (err == 0 && h.body_length > MGR_MAX_BODY_LENGTH) {
        err = DMGR_ERR_FRAME_TOO_LARGE;
    }
    // rx_frame grows to the exact size of the frame and never shrinks. The header is copied over
    // so the body lands after it.
    if (err == 0 && MGR_HEADER_SIZE + h.body_length > c->rx_capacity) {
        uint8_t *grown = nullptr;
        err = vx_malloc(MGR_HEADER_SIZE + h.body_length, &grown);
        if (err == 0) {
            memcpy(grown, c->rx_frame, MGR_HEADER_SIZE);
            vx_free(c->rx_frame);
            c->rx_frame = grown;
            c->rx_capacity = MGR_HEADER_SIZE + h.body_length;
        }
    }
    if (err != 0) {
        dmgr_conn_failed(c, err);
        return;
    }
    c->rx_body = h.body_length;
    // A zero-length body completes at once through on_body, which looks the connection up again by
    // user.
    if (h.body_length == 0) {
        on_body(0, 1, nullptr, 0, user);
        return;
    }
    err = socket_wrapper_recv_ex(c->sock.socket, c->rx_frame + MGR_HEADER_SIZE, h.body_length,
                                 on_body, user, 0, DMGR_RECV_TIMEOUT_MS);
    if (err != 0) {
        dmgr_conn_failed(c, err);
    }
}

// Arms the next header read; on failure the connection is gone (-1).
static int read_header(dmgr_conn *c) {
    // last_recv_tick moves when each read is armed: after connecting and after every complete
    // frame. The silence check measures from this tick.
    c->last_recv_tick = dmgr_now_tick();
    int rc = socket_wrapper_recv_ex(c->sock.socket, c->rx_frame, MGR_HEADER_SIZE, on_header,
                                    dmgr_gen_ptr(c->sock.gen), 0, DMGR_RECV_TIMEOUT_MS);
    if (rc != 0) {
        dmgr_conn_failed(c, rc);
        return -1;
    }
    return 0;
}

// ---- keep-alive ----

static void on_keepalive(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    dmgr_sock *s = nullptr;
    if (err == -2 || dmgr_sock_find(dmgr_ptr_gen(op->user_data), &s) != 0 || s->closing ||
        g_dmgr == nullptr) {
        return;
    }
    dmgr_conn *c = (dmgr_conn *)s;
    uint32_t now = dmgr_now_tick();
    // Signed differences stay right across the 32-bit wrap of the tick.
    int32_t silent = (int32_t)(now - c->last_recv_tick);
    int32_t since_ping = (int32_t)(now - c->last_ping_tick);
    // With silence_sec 60, a connection that has not completed a frame for more than 60000 ms
    // fails. A silence failure takes precedence over a ping due in the same tick.
    if (silent > (int32_t)(g_dmgr->cfg.silence_sec * 1000)) {
        dmgr_conn_failed(c, DMGR_ERR_SILENCE);
    } else if (since_ping > (int32_t)(g_dmgr->cfg.ping_interval_sec * 1000)) {
        c->last_ping_tick = now;
        c->ping_count++;
        dmgr_send_ping();
    }
}

static void on_connected(int32_t err, uint32_t pending, void *user) {
    dmgr_conn *c = conn_done(user, pending, err);
    if (c == nullptr) {
        return;
    }
    c->conn_state = CONN_CONNECTED;
    // The timer starts once per connection and carries the same generation, so after the close it
    // finds no socket and does nothing.
    if (c->keepalive_timer_id == 0) {
        err = asyn_frame_start_timer(on_keepalive, ASYN_REPEAT_FOREVER, DMGR_KEEPALIVE_MS, user,
                                     &c->keepalive_timer_id);
    }
    if (err != 0) {
        dmgr_conn_failed(c, err);
        return;
    }
    // The generation is kept because dmgr_send_login may fail and release the connection. c is
    // only touched again if the socket still exists and is not closing.
    uint32_t gen = c->sock.gen;
    dmgr_send_login();
    dmgr_sock *s = nullptr;
    if (dmgr_sock_find(gen, &s) == 0 && !s->closing) {
        read_header(c);
    }
}

int dmgr_connect(int after_naming) {
    if (after_naming) {
        // The disconnect time is stamped only when a naming answer leads to this connect.
        g_dmgr_shared.disconnect_time.store(dmgr_now_sec());
    }
    dmgr_conn *c = nullptr;
    if (vx_malloc(sizeof *c, &c) != 0) {
        return dmgr_on_failure(VX_ERR_NO_MEMORY);
    }
    memset(c, 0, sizeof *c);
    // The connection keeps its own copy of the target, so a later gateway answer does not change
    // it.
    memcpy(c->host, g_dmgr->gateway_host, DMGR_HOST_SIZE);
    c->port = g_dmgr->gateway_port;
    if (vx_malloc(RX_INITIAL, &c->rx_frame) != 0) {
        vx_free(c);
        return dmgr_on_failure(VX_ERR_NO_MEMORY);
    }
    c->rx_capacity = RX_INITIAL;
    int rc = dmgr_sock_open(&c->sock, ASYN_DEVICE_TCP, conn_release);
    if (rc != 0) {
        vx_free(c->rx_frame);
        vx_free(c);
        return dmgr_on_failure(rc);
    }
    g_dmgr->connection = c;
    dmgr_set_state(DMGR_CONNECTING, 0);
    // Both ticks start now, so the first ping waits a full ping interval and silence is counted
    // from the connect.
    c->last_recv_tick = c->last_ping_tick = dmgr_now_tick();
    c->conn_state = CONN_CONNECTING;
    rc = socket_wrapper_connect(c->host, c->sock.socket, c->port, on_connected,
                                dmgr_gen_ptr(c->sock.gen));
    if (rc != 0) {
        // The failure is already reported through dmgr_on_failure, so the caller still gets 0.
        dmgr_conn_failed(c, rc);
    }
    return 0;
}
