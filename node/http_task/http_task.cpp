/*
 * Downloads a list of byte ranges of one file over HTTP and hands them to the file store piece by
 * piece. Each task drives one pipe: it connects (resolving the host when no IP is cached), sends a
 * HEAD, then sends a ranged GET for each block. The body is copied into up to three piece buffers,
 * and each full piece is posted to fs_store_block. Socket and store callbacks carry a pipe id and
 * look it up in the global list, so a pipe already freed is simply not found. A detached pipe
 * stays listed until its last pending socket operation and store come back.
 */
#include "http_task/http_task.h"

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/sha1.h"
#include "common/speed_counter.h"
#include "common/vx_errors.h"
#include "fs/fs_store.h"
#include "http_task/http_wire.h"
#include "log/logger.h"
#include "platform/vx_socket.h"
#include "socket_wrapper/socket_interface.h"

enum { HTTP_SLOTS = 3 };

// A piece buffer of piece_size bytes. used counts the bytes filled so far, offset is the file
// offset of its first byte, and msg_id lets a pending store be cancelled.
typedef struct piece_slot {
    uint8_t *buf;
    uint32_t used;
    uint32_t busy;  // a store request is in flight
    uint32_t msg_id;
    uint64_t offset;
} piece_slot;

typedef struct http_pipe {
    struct http_pipe *next;
    uint64_t id;
    uint64_t task_id;
    uint8_t gcid[20];
    http_url url;
    char ip[16];
    vx_socket sock;
    int32_t state;
    int32_t head_done;
    int32_t keep_alive;
    int32_t recv_posted;
    int32_t lookup_pending;
    uint32_t lookup_msg;
    int32_t detached;
    int32_t resume_state;  // where a pause returns to
    uint64_t file_size;
    uint32_t piece_size;
    // Because start moves only when a piece is handed to the store, the bytes [start, start+used)
    // are the ones sitting in the current slot.
    uint64_t start, end;  // the current range; start advances by the pieces handed on
    uint8_t *recv_buf;
    uint32_t recv_size;
    piece_slot slots[HTTP_SLOTS];
    int32_t cur_slot;  // -1 none
    uint32_t stores;   // in flight
    char req[HTTP_REQUEST_MAX + 1];
    uint32_t req_len;
    speed_counter meter;
    http_resp resp;
} http_pipe;

typedef struct http_block {
    uint64_t offset;
    uint64_t length;
} http_block;

typedef struct http_task {
    struct http_task *next;
    uint64_t id;
    int32_t state;
    uint8_t gcid[20];
    uint8_t cid[20];
    char url[HTTP_URL_MAX + 1];
    uint64_t file_size;
    http_block *blocks;
    uint32_t block_count;
    // Blocks are taken strictly in order, so the stored blocks are always a prefix of the array,
    // followed by the current one and then the waiting ones.
    uint32_t next_waiting;  // blocks before it are stored or current
    int32_t current;        // -1 none
    uint32_t stored_count;  // blocks[0, stored_count) are stored
    uint64_t current_stored;
    uint64_t total_stored;
    http_pipe *pipe;
    uint32_t timer_id;
} http_task;

static http_task *g_tasks;
static http_pipe *g_pipes;
static uint64_t g_next_pipe_id = 1;

static http_task *find_task(uint64_t id) {
    for (http_task *t = g_tasks; t != nullptr; t = t->next) {
        if (t->id == id) {
            return t;
        }
    }
    return nullptr;
}

static http_pipe *find_pipe(uint64_t id) {
    for (http_pipe *p = g_pipes; p != nullptr; p = p->next) {
        if (p->id == id) {
            return p;
        }
    }
    return nullptr;
}

// Callbacks get the pipe's id rather than its address, so a late completion for a freed pipe finds
// nothing.
static void *pipe_user(const http_pipe *p) {
    return (void *)(uintptr_t)p->id;
}

// A detached pipe keeps its task_id, but the t->pipe check means it no longer resolves to a task.
static http_task *task_of(const http_pipe *p) {
    http_task *t = find_task(p->task_id);
    return t != nullptr && t->pipe == p ? t : nullptr;
}

static uint32_t pending_of(const http_pipe *p) {
    uint32_t n = 0;
    if (p->sock != VX_INVALID_SOCKET) {
        socket_wrapper_pending_ops((uint32_t)p->sock, ASYN_DEVICE_TCP, &n);
    }
    return n;
}

static void destroy_pipe(http_pipe *p) {
    for (http_pipe **at = &g_pipes; *at != nullptr; at = &(*at)->next) {
        if (*at == p) {
            *at = p->next;
            break;
        }
    }
    vx_socket_close(&p->sock);
    for (piece_slot &s : p->slots) {
        vx_free(s.buf);
    }
    vx_free(p->recv_buf);
    vx_free(p);
}

// A detached pipe goes once no store and no socket operation is pending.
static void settle_detached(http_pipe *p, uint32_t pending) {
    if (p->stores == 0 && pending == 0) {
        destroy_pipe(p);
    }
}

// Detaches the pipe from its task: its socket operations (and, when asked,
// its stores) are cancelled; it is freed once they all came back. A failed
// task lets its whole pieces finish storing.
static void release_pipe(http_pipe *p, bool cancel_stores) {
    // Detaching happens once. Stores that are not cancelled keep p->stores above zero, so the pipe
    // lives on until their on_stored calls settle it.
    if (p == nullptr || p->detached) {
        return;
    }
    p->detached = 1;
    http_task *t = task_of(p);
    if (t != nullptr) {
        t->pipe = nullptr;
    }
    if (p->lookup_pending) {
        asyn_frame_cancel_msg(p->lookup_msg);
        p->lookup_pending = 0;
    }
    for (piece_slot &s : p->slots) {
        if (s.busy && cancel_stores) {
            asyn_frame_cancel_msg(s.msg_id);
        }
    }
    if (p->sock != VX_INVALID_SOCKET) {
        socket_wrapper_cancel_tcp((uint32_t)p->sock);
    }
    const uint32_t pending = pending_of(p);
    if (pending != 0 || p->stores != 0) {
        p->state = HTTP_PIPE_CLOSING;
    }
    settle_detached(p, pending);
}

static void fail_pipe(http_pipe *p, int32_t code) {
    if (p->state == HTTP_PIPE_FAILED) {
        return;
    }
    LOG(3, DEPLOY_LOGID, "http task %llu: pipe failed in state %d: %d",
        (unsigned long long)p->task_id, p->state, code);
    p->state = HTTP_PIPE_FAILED;
}

// The task stays in g_tasks in its final state; only http_task_delete unlinks and frees it.
static void end_task(http_task *t, int32_t state, bool cancel_stores = false) {
    t->state = state;
    release_pipe(t->pipe, cancel_stores);
    t->pipe = nullptr;
    if (t->timer_id != 0) {
        asyn_frame_cancel_msg(t->timer_id);
        t->timer_id = 0;
    }
}

static void pipe_connect(http_pipe *p);
static void next_block(http_task *t);
static void pipe_receive(http_pipe *p);

// ---- connecting ----

static void on_connected(int32_t err, uint32_t pending, void *user);

// The owner is the pipe id. A pipe that is gone, detached, or no longer waiting for this lookup
// ignores the answer.
static void on_lookup(uint64_t owner, int32_t err, const char *ip) {
    http_pipe *p = find_pipe(owner);
    if (p == nullptr || !p->lookup_pending || p->detached) {
        return;
    }
    p->lookup_pending = 0;
    if (err != 0) {
        fail_pipe(p, err);
        return;
    }
    snprintf(p->ip, sizeof p->ip, "%s", ip);
    int rc =
        socket_wrapper_connect(p->ip, (uint32_t)p->sock, p->url.port, on_connected, pipe_user(p));
    if (rc != 0) {
        fail_pipe(p, rc);
    }
}

// Any earlier socket is closed and a new one made. A cached IP lets a reconnect skip the name
// lookup.
static void pipe_connect(http_pipe *p) {
    vx_socket_close(&p->sock);
    int rc = vx_socket_create(VX_SOCK_STREAM, &p->sock);
    if (rc != 0) {
        fail_pipe(p, rc);
        return;
    }
    p->state = HTTP_PIPE_CONNECTING;
    if (p->ip[0] != '\0') {
        rc = socket_wrapper_connect(p->ip, (uint32_t)p->sock, p->url.port, on_connected,
                                    pipe_user(p));
    } else {
        p->lookup_pending = 1;
        rc = http_lookup_start(p->url.host, on_lookup, p->id, &p->lookup_msg);
        if (rc != 0) {
            p->lookup_pending = 0;
        }
    }
    if (rc != 0) {
        fail_pipe(p, rc);
    }
}

// Drops the connection and connects again once nothing is pending on it.
static void pipe_reconnect(http_pipe *p, uint32_t pending) {
    // With operations still pending, the socket is cancelled and the connect waits. live_pipe
    // starts it when a completion arrives with nothing left pending.
    p->state = HTTP_PIPE_RECONNECTING;
    if (pending != 0) {
        socket_wrapper_cancel_tcp((uint32_t)p->sock);
        return;
    }
    pipe_connect(p);
}

// The pipe of a socket completion when it goes on; NULL when it is gone,
// detached (and maybe freed here) or waiting to reconnect.
static http_pipe *live_pipe(void *user, int32_t err, uint32_t pending) {
    // live_pipe also runs the pending-count bookkeeping of every completion. It settles detached
    // pipes and starts a delayed reconnect, so each socket callback must go through it first.
    http_pipe *p = find_pipe((uint64_t)(uintptr_t)user);
    if (p == nullptr) {
        return nullptr;
    }
    if (p->detached) {
        settle_detached(p, pending);
        return nullptr;
    }
    if (p->state == HTTP_PIPE_RECONNECTING) {
        if (pending == 0) {
            pipe_connect(p);
        }
        return nullptr;
    }
    if (p->state == HTTP_PIPE_FAILED) {
        return nullptr;
    }
    if (err != 0) {
        fail_pipe(p, err);
        return nullptr;
    }
    return p;
}

static void on_sent(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user);

static void send_request(http_pipe *p) {
    int rc = socket_wrapper_send((uint32_t)p->sock, (uint8_t *)p->req, p->req_len, on_sent,
                                 pipe_user(p));
    if (rc != 0) {
        fail_pipe(p, rc);
    }
}

static void on_connected(int32_t err, uint32_t pending, void *user) {
    http_pipe *p = live_pipe(user, err, pending);
    if (p == nullptr) {
        return;
    }
    // The first connection sends the HEAD. Later connections, made after a block or after the
    // HEAD's close, go on with the next block.
    if (!p->head_done) {
        p->state = HTTP_PIPE_HEAD_SENT;
        int rc = http_build_head(&p->url, p->req, sizeof p->req, &p->req_len);
        if (rc != 0) {
            fail_pipe(p, rc);
            return;
        }
        http_resp_init(&p->resp, HTTP_RESP_HEAD, p->file_size, 0, 0, nullptr, nullptr);
        send_request(p);
        return;
    }
    p->state = HTTP_PIPE_IDLE;
    http_task *t = task_of(p);
    if (t != nullptr) {
        next_block(t);
    }
}

// ---- receiving ----

static int on_body(void *user, const uint8_t *data, uint32_t len);

static void on_sent(int32_t err, uint32_t pending, uint8_t *, uint32_t, void *user) {
    http_pipe *p = live_pipe(user, err, pending);
    if (p == nullptr) {
        return;
    }
    if (p->state != HTTP_PIPE_HEAD_SENT) {
        // Each GET gets a fresh parser for the current range, which delivers body bytes to
        // on_body. The HEAD parser has no body callback.
        http_resp_init(&p->resp, HTTP_RESP_RANGE, p->file_size, p->start, p->end, on_body, p);
    }
    pipe_receive(p);
}

static int32_t free_slot(const http_pipe *p) {
    for (int32_t i = 0; i < HTTP_SLOTS; i++) {
        if (!p->slots[i].busy) {
            return i;
        }
    }
    return -1;
}

static void on_recv(int32_t err, uint32_t pending, uint8_t *buf, uint32_t bytes, void *user);

// Posts the next receive unless one is posted, the slots are all being
// stored, or the deploy allowance is spent (paused until the timer).
static void pipe_receive(http_pipe *p) {
    // Receives are posted only in the sending and receiving states. Failed, closing, paused and
    // reconnecting pipes post none.
    if (p->recv_posted || (p->state != HTTP_PIPE_HEAD_SENT && p->state != HTTP_PIPE_IDLE &&
                           p->state != HTTP_PIPE_RECEIVING)) {
        return;
    }
    uint32_t want = p->recv_size;
    if (p->state != HTTP_PIPE_HEAD_SENT) {
        if (p->cur_slot < 0) {
            p->cur_slot = free_slot(p);
            if (p->cur_slot < 0) {
                return;  // a store completion resumes
            }
            p->slots[p->cur_slot].used = 0;
            p->slots[p->cur_slot].offset = p->start;
        }
        // With no deploy allowance left the pipe pauses, and on_task_timer later restores the
        // saved state and calls this again.
        const uint32_t allowance = deploy_get_allowance();
        if (allowance == 0) {
            p->resume_state = p->state;
            p->state = HTTP_PIPE_PAUSED;
            return;
        }
        // The request is capped to the room left in the slot. For example, with a 65536-byte
        // piece, 61440 bytes used and an allowance of 10000, it asks for 4096.
        const uint32_t missing = p->piece_size - p->slots[p->cur_slot].used;
        want = allowance < missing ? allowance : missing;
    }
    p->recv_posted = 1;
    int rc = socket_wrapper_recv_some((uint32_t)p->sock, p->recv_buf, want, on_recv, pipe_user(p));
    if (rc != 0) {
        p->recv_posted = 0;
        fail_pipe(p, rc);
    }
}

static void on_stored(int32_t result, void *user);

// Hands the current slot to the store; the range start moves past it.
static int store_piece(http_pipe *p) {
    http_task *t = task_of(p);
    piece_slot *s = &p->slots[p->cur_slot];
    if (t == nullptr) {
        return -1;
    }
    uint8_t bcid[20];
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, s->buf, s->used);
    sha1_final(&ctx, bcid);
    // The pipe id is shifted left by two and the slot index goes in the low two bits, which holds
    // 0 to 2. Pipe 5 with slot 2 gives 22, which on_stored splits back into 22>>2 = 5 and 22&3 =
    // 2.
    const uintptr_t user = (uintptr_t)(p->id << 2) | (uintptr_t)p->cur_slot;
    int rc = fs_store_block(s->buf, p->gcid, s->offset, s->used, bcid, on_stored, (void *)user,
                            &s->msg_id);
    if (rc != 0) {
        fail_pipe(p, rc);
        return rc;
    }
    s->busy = 1;
    p->stores++;
    p->start += s->used;
    // When every slot is being stored, cur_slot becomes -1 and receiving waits until on_stored
    // frees one.
    p->cur_slot = free_slot(p);
    if (p->cur_slot >= 0) {
        p->slots[p->cur_slot].used = 0;
        p->slots[p->cur_slot].offset = p->start;
    }
    return 0;
}

static int on_body(void *user, const uint8_t *data, uint32_t len) {
    http_pipe *p = (http_pipe *)user;
    while (len != 0) {
        if (p->cur_slot < 0) {
            return -1;  // receives never ask past the slot's room
        }
        piece_slot *s = &p->slots[p->cur_slot];
        // range_left is the part of the block not yet in any slot, so the last piece ends exactly
        // at the block end. With a piece of 16384 and a block [0,20000), the first piece stores
        // 16384 bytes. The second has room min(16384, 3616) = 3616 and is stored when start+used
        // reaches 20000.
        const uint64_t range_left = p->end - p->start - s->used;
        uint32_t room = p->piece_size - s->used;
        if (room > range_left) {
            room = (uint32_t)range_left;
        }
        const uint32_t n = len < room ? len : room;
        // No room means the server sent bytes past the range, which is treated as a bad body.
        if (n == 0) {
            return -1;
        }
        memcpy(s->buf + s->used, data, n);
        s->used += n;
        data += n;
        len -= n;
        if (s->used == p->piece_size || p->start + s->used == p->end) {
            if (store_piece(p) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

// When the task has no blocks, the HEAD ends it as done. Otherwise the pipe reconnects before the
// first GET.
static void head_answered(http_pipe *p, uint32_t pending) {
    p->head_done = 1;
    p->state = HTTP_PIPE_IDLE;
    http_task *t = task_of(p);
    if (t == nullptr) {
        return;
    }
    if (t->next_waiting == t->block_count) {
        end_task(t, HTTP_TASK_DONE);
        return;
    }
    // The HEAD asked for a close.
    pipe_reconnect(p, pending);
}

static void on_recv(int32_t err, uint32_t pending, uint8_t *, uint32_t bytes, void *user) {
    // recv_posted is cleared before live_pipe, because live_pipe may free a detached pipe.
    http_pipe *p0 = find_pipe((uint64_t)(uintptr_t)user);
    if (p0 != nullptr) {
        p0->recv_posted = 0;
    }
    http_pipe *p = live_pipe(user, err, pending);
    if (p == nullptr) {
        return;
    }
    if (bytes == 0) {
        fail_pipe(p, ASYN_ERR_PEER_CLOSED);
        return;
    }
    speed_counter_add(&p->meter, bytes);
    deploy_count_valid_bytes(bytes);
    deploy_limiter_add(bytes);
    const int r = http_resp_feed(&p->resp, p->recv_buf, bytes);
    // Feeding can run on_body and store_piece, which may fail the pipe, so its state is checked
    // again before going on.
    if (p->state == HTTP_PIPE_FAILED || p->detached) {
        return;
    }
    if (r == HTTP_RESP_BAD) {
        fail_pipe(p, -1);
        return;
    }
    if (p->state == HTTP_PIPE_HEAD_SENT) {
        if (r == HTTP_RESP_COMPLETE) {
            head_answered(p, pending);
        } else {
            pipe_receive(p);
        }
        return;
    }
    if (p->resp.headers_done && p->state == HTTP_PIPE_IDLE) {
        p->state = HTTP_PIPE_RECEIVING;
        p->keep_alive = p->resp.keep_alive;
    }
    // The body is complete, but the block is counted only when its last store comes back in
    // on_stored.
    if (r == HTTP_RESP_COMPLETE) {
        p->state = HTTP_PIPE_RECEIVED;
        return;  // the last store's completion goes on
    }
    pipe_receive(p);
}

// ---- blocks ----

static void next_block(http_task *t) {
    // Nothing starts while a block is current or the task has no pipe. With no blocks left, the
    // task ends as done.
    http_pipe *p = t->pipe;
    if (p == nullptr || t->current >= 0) {
        return;
    }
    if (t->next_waiting == t->block_count) {
        end_task(t, HTTP_TASK_DONE);
        return;
    }
    t->current = (int32_t)t->next_waiting++;
    t->current_stored = 0;
    const http_block *b = &t->blocks[t->current];
    p->start = b->offset;
    p->end = b->offset + b->length;
    p->cur_slot = -1;
    p->state = HTTP_PIPE_IDLE;
    int rc = http_build_range_get(&p->url, p->start, p->end, p->req, sizeof p->req, &p->req_len);
    if (rc != 0) {
        fail_pipe(p, rc);
        return;
    }
    send_request(p);
}

// The slot's length is read before the slot is cleared, since used is what gets counted as stored.
static void on_stored(int32_t result, void *user) {
    const uintptr_t u = (uintptr_t)user;
    http_pipe *p = find_pipe((uint64_t)(u >> 2));
    if (p == nullptr) {
        return;
    }
    piece_slot *s = &p->slots[u & 3];
    const uint32_t len = s->used;
    s->busy = 0;
    s->msg_id = 0;
    p->stores--;
    if (p->detached) {
        settle_detached(p, pending_of(p));
        return;
    }
    http_task *t = task_of(p);
    if (t == nullptr) {
        return;
    }
    // Result -2 ends the whole task as failed; any other nonzero result fails only the pipe.
    if (result == -2) {
        end_task(t, HTTP_TASK_FAILED);
        return;
    }
    if (result != 0) {
        fail_pipe(p, result);
        return;
    }
    // A piece stored is stored, whether or not the answer failed after it:
    // the task's byte count follows the store, not the order of completions.
    t->current_stored += len;
    if (p->state == HTTP_PIPE_FAILED) {
        return;
    }
    const http_block *b = &t->blocks[t->current];
    // A block is done when its stored bytes reach its length. With keep-alive, or for the last
    // block, next_block follows at once; otherwise the pipe reconnects first.
    if (t->current_stored == b->length) {
        p->state = HTTP_PIPE_STORED;
        t->total_stored += b->length;
        t->stored_count++;
        t->current = -1;
        t->current_stored = 0;
        if (p->keep_alive || t->next_waiting == t->block_count) {
            next_block(t);
        } else {
            pipe_reconnect(p, pending_of(p));
        }
        return;
    }
    // A slot came free: receiving may go on.
    pipe_receive(p);
}

// ---- task ----

static void on_task_timer(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    if (err == -2) {
        return;
    }
    http_task *t = find_task((uint64_t)(uintptr_t)op->user_data);
    if (t == nullptr || t->pipe == nullptr) {
        return;
    }
    // The timer ends a task whose pipe failed and resumes a paused pipe, so a failure becomes the
    // task's state only at the next tick.
    http_pipe *p = t->pipe;
    if (p->state == HTTP_PIPE_FAILED) {
        end_task(t, HTTP_TASK_FAILED);
    } else if (p->state == HTTP_PIPE_PAUSED) {
        p->state = p->resume_state;
        pipe_receive(p);
    }
}

static int check_blocks(const dmgr_http_task_request *r) {
    for (uint32_t i = 0; i < r->block_count; i++) {
        const deploy_block *b = &r->blocks[i];
        // Written as length > size - offset, the bound check cannot overflow. With size 100,
        // offset 90 and length 20, 20 > 10 rejects the block, and length 0 is refused too.
        if (b->length == 0 || b->offset > r->file_size || b->length > r->file_size - b->offset) {
            return VX_ERR_BAD_ARGUMENT;
        }
    }
    return VX_OK;
}

static http_pipe *make_pipe(const http_task *t, const http_url *u) {
    http_pipe *p = nullptr;
    if (vx_malloc(sizeof *p, &p) != 0) {
        return nullptr;
    }
    memset(p, 0, sizeof *p);
    p->id = g_next_pipe_id++;
    p->task_id = t->id;
    memcpy(p->gcid, t->gcid, 20);
    p->url = *u;
    p->sock = VX_INVALID_SOCKET;
    p->file_size = t->file_size;
    p->piece_size = http_piece_size(t->file_size);
    p->cur_slot = -1;
    // The receive buffer is at least 4096 bytes, so the HEAD answer has room even when pieces are
    // small.
    p->recv_size = p->piece_size > 4096 ? p->piece_size : 4096;
    bool ok = vx_malloc(p->recv_size, &p->recv_buf) == 0;
    for (piece_slot &s : p->slots) {
        // After the first failed allocation no more are tried. A piece size of 0 allocates no slot
        // buffers.
        ok = ok && (p->piece_size == 0 || vx_malloc(p->piece_size, &s.buf) == 0);
    }
    if (!ok) {
        destroy_pipe(p);
        return nullptr;
    }
    speed_counter_init(&p->meter);
    p->next = g_pipes;
    g_pipes = p;
    return p;
}

static void free_task(http_task *t) {
    vx_free(t->blocks);
    vx_free(t);
}

int http_task_create(uint64_t *task_id, const dmgr_http_task_request *request) {
    if (task_id == nullptr || request == nullptr || request->url == nullptr ||
        (request->block_count != 0 && request->blocks == nullptr)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    http_url u;
    // strnlen stops at HTTP_URL_MAX+1, so an overlong URL reaches the parser with a length above
    // the maximum.
    int rc = http_url_parse(request->url, (uint32_t)strnlen(request->url, HTTP_URL_MAX + 1), &u);
    if (rc == 0) {
        rc = check_blocks(request);
    }
    if (rc != 0) {
        LOG(3, DEPLOY_LOGID, "http task refused: %d", rc);
        return rc;
    }
    http_task *t = nullptr;
    if (vx_malloc(sizeof *t, &t) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    memset(t, 0, sizeof *t);
    if (request->block_count != 0 &&
        vx_malloc(request->block_count * (uint32_t)sizeof(http_block), &t->blocks) != 0) {
        vx_free(t);
        return VX_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < request->block_count; i++) {
        t->blocks[i].offset = request->blocks[i].offset;
        t->blocks[i].length = request->blocks[i].length;
    }
    t->block_count = request->block_count;
    memcpy(t->gcid, request->gcid, 20);
    memcpy(t->cid, request->cid, 20);
    snprintf(t->url, sizeof t->url, "%s", request->url);
    t->file_size = request->file_size;
    t->current = -1;
    t->id = deploy_next_task_id();
    t->pipe = make_pipe(t, &u);
    if (t->pipe == nullptr) {
        free_task(t);
        return VX_ERR_NO_MEMORY;
    }
    rc = asyn_frame_start_timer(on_task_timer, ASYN_REPEAT_FOREVER, HTTP_TASK_TIMER_MS,
                                (void *)(uintptr_t)t->id, &t->timer_id);
    if (rc != 0) {
        // The pipe has no socket and no stores yet, so release_pipe frees it at once.
        release_pipe(t->pipe, true);
        free_task(t);
        return rc;
    }
    t->state = HTTP_TASK_RUNNING;
    t->next = g_tasks;
    g_tasks = t;
    // The task is linked before connecting so callbacks can find it. A connect failure only marks
    // the pipe failed, and the timer ends the task, so creation still returns VX_OK.
    pipe_connect(t->pipe);
    *task_id = t->id;
    return VX_OK;
}

int http_task_delete(uint64_t task_id) {
    for (http_task **at = &g_tasks; *at != nullptr; at = &(*at)->next) {
        http_task *t = *at;
        if (t->id == task_id) {
            // Pending stores are cancelled here too, and the detached pipe may outlive the freed
            // task until its completions come back.
            end_task(t, HTTP_TASK_FAILED, true);
            *at = t->next;
            free_task(t);
            return VX_OK;
        }
    }
    return -1;
}

int http_task_get_info(deploy_task_info *out, uint64_t task_id) {
    http_task *t = find_task(task_id);
    if (t == nullptr || out == nullptr) {
        return -1;
    }
    memset(out, 0, sizeof *out);
    out->task_status = (uint32_t)t->state;
    if (t->pipe != nullptr) {
        speed_counter_get_speed(&t->pipe->meter, &out->deploy_speed);
    }
    // The byte count includes the stored part of the block still in progress.
    out->deploy_bytes = t->total_stored + t->current_stored;
    out->running_count = t->current >= 0 ? 1 : 0;
    out->waiting_count = t->block_count - t->next_waiting;
    out->succ_count = t->stored_count;
    return VX_OK;
}

// *count holds the caller's capacity on entry. When it is too small, or out is null with ranges to
// report, *count is set to the number needed and VX_ERR_NO_MEMORY returned. Succeeded ranges start
// at index 0 because stored blocks form a prefix, and asking for running ranges with no current
// block gives 0.
int http_task_get_ranges(uint32_t *count, uint64_t task_id, uint32_t kind, deploy_range *out) {
    http_task *t = find_task(task_id);
    if (t == nullptr || count == nullptr) {
        return -1;
    }
    uint32_t first = 0;
    uint32_t n = 0;
    if (kind == DEPLOY_RANGES_WAITING) {
        first = t->next_waiting;
        n = t->block_count - t->next_waiting;
    } else if (kind == DEPLOY_RANGES_RUNNING && t->current >= 0) {
        first = (uint32_t)t->current;
        n = 1;
    } else if (kind == DEPLOY_RANGES_SUCCEEDED) {
        n = t->stored_count;
    }
    if (n > *count || (n != 0 && out == nullptr)) {
        *count = n;
        return VX_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < n; i++) {
        out[i].offset = t->blocks[first + i].offset;
        out[i].length = t->blocks[first + i].length;
    }
    *count = n;
    return VX_OK;
}

int32_t http_task_pipe_state(uint64_t task_id) {
    http_task *t = find_task(task_id);
    return t != nullptr && t->pipe != nullptr ? t->pipe->state : -1;
}

uint32_t http_task_count(void) {
    uint32_t n = 0;
    for (http_task *t = g_tasks; t != nullptr; t = t->next) {
        n++;
    }
    return n;
}

uint32_t http_pipe_count(void) {
    uint32_t n = 0;
    for (http_pipe *p = g_pipes; p != nullptr; p = p->next) {
        n++;
    }
    return n;
}

const dmgr_job_entries *http_task_entries(void) {
    static const dmgr_job_entries entries = {
        http_task_create, http_task_get_info,  http_task_get_ranges, http_task_delete,
        test_task_create, test_task_get_state, test_task_report,     test_task_delete,
    };
    return &entries;
}
