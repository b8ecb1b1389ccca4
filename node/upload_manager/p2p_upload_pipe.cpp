// The upload pipe: command loop, handshake, interested, requests, store
// reads, the send pump and close.
#include "upload_manager/p2p_upload_pipe.h"

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/bytebuf.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "log/logger.h"
#include "p2p_common/p2p_builders.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "upload_manager/upload_internal.h"

// Header versions outside 42..255 are refused before any body is read. Announced lengths above
// 0xA00000 (10 MiB) are refused as well. A handshake below version 66 gets a refusal answer
// instead.
enum { MIN_VERSION = 42, MAX_VERSION = 255, MAX_LENGTH = 0xA00000, HANDSHAKE_MIN_VERSION = 66 };

// Set through p2p_upload_pipe_set_monitor_handler and shared by every pipe. While it is null,
// monitor queries are accepted and ignored.
static p2p_upload_monitor_fn g_monitor_handler;

static uint32_t now_ms(void) {
    uint32_t t = 0;
    vx_time_ms(&t);
    return t;
}

static void pump(p2p_upload_pipe *p);
static int start_reading(p2p_upload_pipe *p);
static void try_destroy(p2p_upload_pipe *p);

int p2p_upload_pipe_set_monitor_handler(p2p_upload_monitor_fn fn) {
    g_monitor_handler = fn;
    return VX_OK;
}

// A pipe that has begun closing counts as gone, so callbacks that arrive after close only help
// finish its destruction.
int p2p_upload_pipe_is_alive(const p2p_upload_pipe *p) {
    return p != nullptr && p->state != P2P_UPLOAD_CLOSING && p->state != P2P_UPLOAD_CLOSE_PENDING &&
           p->state != P2P_UPLOAD_DEAD;
}

uint32_t p2p_upload_pipe_body_capacity(const p2p_upload_pipe *p) {
    return p != nullptr ? p->cmd_cap : 0;
}

// The server may be null. Every use of it below is guarded, but with no server, pump gets no
// allowance and data units are never sent.
int p2p_upload_pipe_create(p2p_upload_pipe **out, upload_server *server, ptl_adapter *adapter) {
    if (out == nullptr || adapter == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    p2p_upload_pipe *p = nullptr;
    int rc = vx_malloc(sizeof *p, &p);
    if (rc != VX_OK) {
        return rc;
    }
    // Zeroing gives empty rings, no pending messages, no keys and no command buffer. try_destroy
    // relies on all of these.
    memset(p, 0, sizeof *p);
    p->state = P2P_UPLOAD_CREATED;
    p->adapter = adapter;
    p->server = server;
    adapter->get_peer_ip(adapter, &p->peer_ip);
    uint32_t t = now_ms();
    // All four clocks start at creation, so idle and send timers count from here.
    p->created = p->last_tick = p->last_send = p->last_activity = t;
    *out = p;
    return VX_OK;
}

// Only a DEAD pipe may be freed. A pipe with orphan set frees itself at the end of try_destroy and
// must not reach this call afterwards.
int p2p_upload_pipe_free(p2p_upload_pipe *p) {
    if (p == nullptr || p->state != P2P_UPLOAD_DEAD) {
        return VX_ERR_BAD_ARGUMENT;
    }
    vx_free(p);
    return VX_OK;
}

// ---- units ----

static p2p_allocator *allocator_of(p2p_upload_pipe *p) {
    p2p_allocator *alloc = nullptr;
    p->adapter->get_allocator(p->adapter, &alloc);
    return alloc;
}

// Buffers come from the adapter's allocator, so they go back to it. Zeroing the unit afterwards
// makes a second call on the same unit do nothing.
static void unit_free(p2p_upload_pipe *p, p2p_upload_send_unit *u) {
    if (u->buffer != nullptr) {
        p2p_allocator *alloc = allocator_of(p);
        alloc->free(alloc->connection, u->buffer);
    }
    memset(u, 0, sizeof *u);
}

// Takes ownership of built->buffer either way: it is freed when the ring is full and kept
// otherwise. The slot after the last one is (head + count) mod P2P_UPLOAD_CONTROL_MAX; for
// example, head 6 and count 3 with a ring of 8 gives slot 1.
static int queue_control_unit(p2p_upload_pipe *p, const p2p_send_unit *built) {
    if (p->control_count == P2P_UPLOAD_CONTROL_MAX) {
        // A peer that asks without reading: nothing more is kept for it.
        p2p_allocator *alloc = allocator_of(p);
        alloc->free(alloc->connection, built->buffer);
        return VX_ERR_NO_MEMORY;
    }
    p2p_upload_send_unit *u =
        &p->control[(p->control_head + p->control_count) % P2P_UPLOAD_CONTROL_MAX];
    memset(u, 0, sizeof *u);
    u->buffer = built->buffer;
    u->length = built->length;
    u->type = built->type;
    p->control_count++;
    return VX_OK;
}

// The unit is queued first and then the pump may send it right away. On failure, the buffer has
// already been freed by queue_control_unit.
int p2p_upload_pipe_queue_control(p2p_upload_pipe *p, const p2p_send_unit *unit) {
    if (!p2p_upload_pipe_is_alive(p) || unit == nullptr || unit->buffer == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = queue_control_unit(p, unit);
    if (rc == VX_OK) {
        pump(p);
    }
    return rc;
}

static int queue_empty_command(p2p_upload_pipe *p, uint8_t type) {
    p2p_cmd_header h = {0, 0, type};
    p2p_send_unit u = {};
    int rc = p2p_cmd_build(&u, allocator_of(p), &h);
    if (rc != VX_OK) {
        return rc;
    }
    return queue_control_unit(p, &u);
}

// Pending pieces and queued data units go; with keep_started, a unit that
// has started to leave stays (its rest must follow, or the peer's framing
// breaks).
static void drop_data(p2p_upload_pipe *p, bool keep_started = false) {
    p2p_upload_send_unit started = {};
    if (keep_started && p->data_count > 0 && p->data[p->data_head].sent > 0) {
        started = p->data[p->data_head];
        memset(&p->data[p->data_head], 0, sizeof started);
    }
    while (p->data_count > 0) {
        unit_free(p, &p->data[p->data_head]);
        p->data_head = (p->data_head + 1) % P2P_UPLOAD_MAX_DATA_UNITS;
        p->data_count--;
    }
    // The head goes back to 0 so the kept unit, placed at index 0, is the front of the queue.
    p->data_head = 0;
    if (started.buffer != nullptr) {
        p->data[0] = started;
        p->data_count = 1;
    }
    // Pieces not yet turned into store reads are forgotten as well. A read already posted keeps
    // its unit in p->reading, outside this queue.
    p->piece_count = 0;
    p->piece_head = 0;
}

static void drop_control(p2p_upload_pipe *p) {
    while (p->control_count > 0) {
        unit_free(p, &p->control[p->control_head]);
        p->control_head = (p->control_head + 1) % P2P_UPLOAD_CONTROL_MAX;
        p->control_count--;
    }
    p->control_head = 0;
}

// ---- close and destroy ----

static void on_adapter_closed(ptl_adapter *, void *user) {
    // The transport's close has finished. It is the last of the conditions try_destroy waits on
    // that does not come from the store.
    p2p_upload_pipe *p = (p2p_upload_pipe *)user;
    p->destroy_ready = 1;
    try_destroy(p);
}

// Destroy waits for the store read, the queries and the transport's close.
static void try_destroy(p2p_upload_pipe *p) {
    // Only pipes that have begun closing are torn down. This lets store callbacks call try_destroy
    // on any pipe that is no longer alive.
    if (p->state != P2P_UPLOAD_CLOSE_PENDING && p->state != P2P_UPLOAD_CLOSING) {
        return;
    }
    // Each store callback clears its message id before calling here. The last of them, or the
    // transport's close, finishes the teardown.
    if (p->read_msg != 0 || p->gcid_msg != 0 || p->interested_msg != 0 || !p->destroy_ready) {
        p->state = P2P_UPLOAD_CLOSE_PENDING;
        return;
    }
    unit_free(p, &p->sending);
    unit_free(p, &p->reading);
    drop_data(p);
    drop_control(p);
    vx_free(p->cmd);
    p->cmd = nullptr;
    p->cmd_cap = 0;
    vx_free(p->hint);
    p->hint = nullptr;
    // The adapter is destroyed before the key context is released. After DEAD, nothing but
    // p2p_upload_pipe_free may touch a pipe that is not an orphan.
    p->adapter->destroy(p->adapter);
    p->adapter = nullptr;
    p2p_upload_key_release(p->keys);
    p->keys = nullptr;
    p->state = P2P_UPLOAD_DEAD;
    if (p->orphan) {
        vx_free(p);
    }
}

// Closing twice, or closing a null pipe, returns VX_OK without doing anything.
int p2p_upload_pipe_close(p2p_upload_pipe *p, int32_t reason) {
    if (!p2p_upload_pipe_is_alive(p)) {
        return VX_OK;
    }
    LOG(VX_LOG_DEBUG, LOGID_UPLOAD_PIPE, "upload pipe close, peerid=%s, reason=%d", p->peer_id,
        reason);
    // State changes before the cancels and the adapter close, so any callback they trigger sees a
    // pipe that is not alive.
    p->state = P2P_UPLOAD_CLOSING;
    p->close_reason = reason;
    // Cancelled messages still call back, clear their ids and call try_destroy, which is why
    // destroy waits for all three ids to be zero.
    if (p->gcid_msg != 0) {
        asyn_frame_cancel_msg(p->gcid_msg);
    }
    if (p->interested_msg != 0) {
        asyn_frame_cancel_msg(p->interested_msg);
    }
    if (p->read_msg != 0) {
        asyn_frame_cancel_msg(p->read_msg);
    }
    drop_data(p);
    drop_control(p);
    // When the transport closes later, on_adapter_closed sets destroy_ready. Any other return
    // means it is ready now.
    int rc = p->adapter->close(p->adapter, on_adapter_closed, p);
    if (rc == PTL_ERR_CLOSE_PENDING) {
        p->state = P2P_UPLOAD_CLOSE_PENDING;
        return VX_OK;
    }
    p->destroy_ready = 1;
    try_destroy(p);
    return VX_OK;
}

// ---- send pump ----

static void on_sent(ptl_adapter *, int32_t err, uint32_t, void *user);

// A data unit sends only its current chunk, starting after the bytes already sent. A control unit
// always goes out whole.
static int hand_over(p2p_upload_pipe *p) {
    p2p_upload_send_unit *u = &p->sending;
    int rc = u->type == P2P_CMD_DATA
                 ? p->adapter->send_data(p->adapter, u->buffer + u->sent, u->chunk, on_sent, p)
                 : p->adapter->send(p->adapter, u->buffer, u->length, on_sent, p);
    if (rc == VX_OK) {
        p->send_in_flight = 1;
    }
    return rc;
}

// Only one send is in flight at a time. on_sent calls pump again to send the next unit.
static void pump(p2p_upload_pipe *p) {
    if (p->send_in_flight || !p2p_upload_pipe_is_alive(p)) {
        return;
    }
    // A data command that has started to leave is finished first: a control
    // command in its middle would break the peer's framing.
    bool started = p->data_count > 0 && p->data[p->data_head].sent > 0;
    // Control units go ahead of data unless a data unit is partly sent.
    if (p->control_count > 0 && !started) {
        p->sending = p->control[p->control_head];
        memset(&p->control[p->control_head], 0, sizeof p->control[0]);
        p->control_head = (p->control_head + 1) % P2P_UPLOAD_CONTROL_MAX;
        p->control_count--;
        p->sending.chunk = p->sending.length;
    } else if (p->data_count > 0) {
        // The server's allowance limits how many data bytes leave now. At zero the unit stays
        // queued until something calls pump again, such as p2p_upload_pipe_send_next.
        uint32_t allowance = p->server != nullptr ? upload_server_allowance(p->server) : 0;
        if (allowance == 0) {
            return;
        }
        p->sending = p->data[p->data_head];
        memset(&p->data[p->data_head], 0, sizeof p->data[0]);
        p->data_head = (p->data_head + 1) % P2P_UPLOAD_MAX_DATA_UNITS;
        p->data_count--;
        // For example, with length 5000, 3000 already sent and an allowance of 1500, the chunk is
        // 1500 and the server is charged 1500.
        uint32_t unsent = p->sending.length - p->sending.sent;
        p->sending.chunk = unsent < allowance ? unsent : allowance;
        upload_server_charge(p->server, p->sending.chunk);
    } else {
        return;
    }
    int rc = hand_over(p);
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);
    }
}

// Lets the server restart a pump that stopped for lack of allowance.
int p2p_upload_pipe_send_next(p2p_upload_pipe *p) {
    if (p == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    pump(p);
    return VX_OK;
}

// The unit is freed here, or later by try_destroy when the pipe is gone. p->sending keeps its
// buffer until one of these happens.
static void on_sent(ptl_adapter *, int32_t err, uint32_t, void *user) {
    p2p_upload_pipe *p = (p2p_upload_pipe *)user;
    p->send_in_flight = 0;
    if (!p2p_upload_pipe_is_alive(p)) {
        try_destroy(p);
        return;
    }
    p->last_send = now_ms();
    if (err != 0) {
        p2p_upload_pipe_close(p, err);
        return;
    }
    p2p_upload_send_unit *u = &p->sending;
    u->sent += u->chunk;
    u->chunk = 0;
    // A partly sent data unit goes back ahead of the other data units. For example, head 0 in a
    // ring of 8 becomes head 7.
    if (u->type == P2P_CMD_DATA && u->sent < u->length) {
        // Not all out: back to the front of the data queue.
        p->data_head = (p->data_head + P2P_UPLOAD_MAX_DATA_UNITS - 1) % P2P_UPLOAD_MAX_DATA_UNITS;
        p->data[p->data_head] = *u;
        p->data_count++;
        memset(u, 0, sizeof *u);
    } else {
        if (u->type == P2P_CMD_DATA) {
            // Traffic is counted only once a data unit has gone out whole. Failure units are just
            // the header, so they count 0.
            uint32_t payload = u->length - P2P_UPLOAD_DATA_OVERHEAD;
            p->fold_bytes += payload;
            p->total_bytes += payload;
            if (p->server != nullptr) {
                upload_server_add_valid(p->server, payload);
            }
        }
        unit_free(p, u);
    }
    // A finished unit frees one of the data slots that units_out counts, so more pieces may be
    // read.
    int rc = start_reading(p);
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);
        return;
    }
    pump(p);
}

// The unchoke is queued behind earlier control units. The state moves to UNCHOKED only once the
// handshake is answered; if the unchoke comes first, answer_handshake moves the state later.
int p2p_upload_pipe_send_unchoke(p2p_upload_pipe *p) {
    if (!p2p_upload_pipe_is_alive(p)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = queue_empty_command(p, P2P_CMD_UNCHOKE);
    if (rc != VX_OK) {
        return rc;
    }
    pump(p);
    p->unchoke_sent = 1;
    if (p->state == P2P_UPLOAD_HANDSHAKEN) {
        p->state = P2P_UPLOAD_UNCHOKED;
    }
    return VX_OK;
}

int p2p_upload_pipe_send_keepalive(p2p_upload_pipe *p) {
    if (!p2p_upload_pipe_is_alive(p)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    p2p_send_unit u = {};
    int rc = p2p_cmd_build_keepalive(&u, allocator_of(p));
    if (rc == VX_OK) {
        rc = queue_control_unit(p, &u);
    }
    if (rc == VX_OK) {
        pump(p);
    }
    return rc;
}

// ---- reading ----

static void write_data_header(uint8_t *buf, uint8_t result, uint64_t offset, uint32_t length) {
    uint8_t *c = buf;
    int32_t remain = P2P_UPLOAD_DATA_OVERHEAD;
    bytebuf_write_u32(&c, &remain, P2P_VERSION_DATA);
    bytebuf_write_u32(
        &c, &remain,
        (uint32_t)P2P_UPLOAD_DATA_OVERHEAD - (uint32_t)P2P_CMD_HEADER_SIZE + 1 + length);
    bytebuf_write_u8(&c, &remain, P2P_CMD_DATA);
    bytebuf_write_u8(&c, &remain, result);
    bytebuf_write_u64(&c, &remain, offset);
    bytebuf_write_u32(&c, &remain, length);
}

// The allocator gets the size through len and may change it. The unit's length is always the
// requested overhead plus payload.
static int alloc_unit(p2p_upload_pipe *p, p2p_upload_send_unit *u, uint32_t payload) {
    p2p_allocator *alloc = allocator_of(p);
    uint32_t len = P2P_UPLOAD_DATA_OVERHEAD + payload;
    uint8_t *buf = nullptr;
    int rc = alloc->alloc(alloc->connection, &buf, &len);
    if (rc != VX_OK) {
        LOG(VX_LOG_WARN, LOGID_UPLOAD_PIPE, "p2p_upload_malloc_send_cmd_unit fail");
        return VX_ERR_NO_MEMORY;
    }
    memset(u, 0, sizeof *u);
    u->buffer = buf;
    u->length = P2P_UPLOAD_DATA_OVERHEAD + payload;
    u->type = P2P_CMD_DATA;
    return VX_OK;
}

// Takes over the unit's buffer and empties *u, so the same unit can be filled again.
static void push_data(p2p_upload_pipe *p, p2p_upload_send_unit *u) {
    p->data[(p->data_head + p->data_count) % P2P_UPLOAD_MAX_DATA_UNITS] = *u;
    p->data_count++;
    memset(u, 0, sizeof *u);
}

// Counts queued data units, a data unit in flight and a posted read. Reading stops once this
// reaches P2P_UPLOAD_MAX_DATA_UNITS.
static uint32_t units_out(const p2p_upload_pipe *p) {
    return p->data_count + (p->send_in_flight && p->sending.type == P2P_CMD_DATA ? 1 : 0) +
           (p->read_msg != 0 ? 1 : 0);
}

static void on_read(int32_t result, void *user) {
    p2p_upload_pipe *p = (p2p_upload_pipe *)user;
    p->read_msg = 0;
    if (!p2p_upload_pipe_is_alive(p)) {
        try_destroy(p);  // a cancelled read resumes the destruction
        return;
    }
    // p->reading was filled by start_reading with the header for this piece and a buffer sized for
    // its payload.
    p2p_upload_send_unit *u = &p->reading;
    p2p_upload_piece piece = p->reading_piece;
    if (result != VX_OK) {
        // The peer learns the piece failed: result 104, no payload.
        write_data_header(u->buffer, P2P_UPLOAD_RESULT_READ_FAILED, piece.offset, 0);
        // Shrinking the length keeps the unread payload bytes from being sent.
        u->length = P2P_UPLOAD_DATA_OVERHEAD;
    } else if (p->encryption &&
               p2p_upload_key_scramble(p->keys, u->buffer + P2P_UPLOAD_DATA_OVERHEAD, piece.offset,
                                       piece.length) != 0) {
        p2p_upload_pipe_close(p, -1);
        return;
    }
    push_data(p, u);
    // The next read is posted only now, because one store read runs at a time per pipe.
    int rc = start_reading(p);
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);
        return;
    }
    pump(p);
}

// Called once the key fetch ends, possibly before p2p_upload_key_fetch returns when keys are
// already held. It is not called after the context has been released in try_destroy.
static void on_keys(int32_t err, void *user) {
    p2p_upload_pipe *p = (p2p_upload_pipe *)user;
    if (!p2p_upload_pipe_is_alive(p)) {
        return;
    }
    if (err != 0) {
        LOG(VX_LOG_INFO, LOGID_UPLOAD_PIPE, "content keys not fetched: %d, peerid=%s", err,
            p->peer_id);
        p2p_upload_pipe_close(p, err);
        return;
    }
    p->key_fetch_done = 1;
    int rc = start_reading(p);
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);
        return;
    }
    pump(p);
}

// Turns pending pieces into data units. Returns VX_OK with nothing done while the pipe is closing
// or no piece is waiting.
static int start_reading(p2p_upload_pipe *p) {
    if (!p2p_upload_pipe_is_alive(p) || p->piece_count == 0) {
        return VX_OK;
    }
    // With encryption, nothing is read after a successful answer until the content's keys are in.
    // Before the answer, pieces still go out as failures without keys.
    if (p->encryption && p->answered_ok && !p->key_fetch_done) {
        if (p->key_fetch_started) {
            return VX_OK;  // reading goes on when the keys came
        }
        if (p->keys == nullptr) {
            int rc = p2p_upload_key_create(&p->keys, p->gcid, p->file_size, p->key_param);
            if (rc != VX_OK) {
                return rc;
            }
        }
        p->key_fetch_started = 1;
        // One fetch covers the whole content, from 0 to file_size, so every later piece finds its
        // key.
        p2p_key_range whole = {0, p->file_size};
        // When keys are already held, on_keys runs inside this call and starts reading. This call
        // then returns the fetch's VX_OK.
        return p2p_upload_key_fetch(p->keys, &whole, 1, on_keys, p);
    }
    // The read_msg == 0 condition means at most one store read is posted, while failure units can
    // be queued in a burst up to the unit cap.
    while (p->piece_count > 0 && p->read_msg == 0 && units_out(p) < P2P_UPLOAD_MAX_DATA_UNITS) {
        p2p_upload_piece piece = p->pieces[p->piece_head];
        p->piece_head = (p->piece_head + 1) % P2P_UPLOAD_PIECE_RING;
        p->piece_count--;
        // Requests are accepted before the handshake is answered and after a refusal. Each such
        // piece is answered with a failure result and no data.
        if (!p->answered_ok) {
            // Refused or not yet answered: no store read for it.
            p2p_upload_send_unit u;
            int rc = alloc_unit(p, &u, 0);
            if (rc != VX_OK) {
                return rc;
            }
            write_data_header(u.buffer, P2P_UPLOAD_RESULT_READ_FAILED, piece.offset, 0);
            push_data(p, &u);
            continue;
        }
        // Allocating p->reading here is safe because read_msg is 0: any earlier reading unit was
        // handed on by push_data in on_read.
        int rc = alloc_unit(p, &p->reading, piece.length);
        if (rc != VX_OK) {
            return rc;
        }
        write_data_header(p->reading.buffer, 0, piece.offset, piece.length);
        p->reading_piece = piece;
        uint32_t id = 0;
        // fs_read fills the payload area right after the header and calls on_read with the result.
        // The hint is kept per pipe and freed at destroy.
        rc = fs_read(piece.length, p->gcid, piece.offset,
                     p->reading.buffer + P2P_UPLOAD_DATA_OVERHEAD, on_read, p, &p->hint, &id);
        if (rc != VX_OK) {
            // Not posted: the peer gets the failure now.
            write_data_header(p->reading.buffer, P2P_UPLOAD_RESULT_READ_FAILED, piece.offset, 0);
            p->reading.length = P2P_UPLOAD_DATA_OVERHEAD;
            push_data(p, &p->reading);
            continue;
        }
        p->read_msg = id;
    }
    return VX_OK;
}

// ---- handlers ----

static void answer_handshake(p2p_upload_pipe *p, uint8_t result) {
    p2p_send_unit u = {};
    int rc = p2p_cmd_build_handshake_resp(&u, allocator_of(p), result, (uint8_t)p->encryption);
    if (rc == VX_OK) {
        rc = queue_control_unit(p, &u);
    }
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);
        return;
    }
    p->handshake_result = result;
    p->answered_ok = result == 0;
    // An unchoke sent before the answer is kept: the state becomes UNCHOKED rather than
    // HANDSHAKEN.
    p->state = p->unchoke_sent ? P2P_UPLOAD_UNCHOKED : P2P_UPLOAD_HANDSHAKEN;
    p->last_activity = now_ms();
    pump(p);
    rc = start_reading(p);
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);
    }
}

// A store answer came back: false when the pipe is going (the answer may
// finish its destruction) or the store failed (the pipe closes).
static bool store_answer_usable(p2p_upload_pipe *p, int32_t result) {
    if (!p2p_upload_pipe_is_alive(p)) {
        try_destroy(p);
        return false;
    }
    if (result != VX_OK) {
        p2p_upload_pipe_close(p, result);
        return false;
    }
    return true;
}

static void on_gcid_info(int32_t result, const uint8_t *, range_list *ranges, void *user) {
    p2p_upload_pipe *p = (p2p_upload_pipe *)user;
    p->gcid_msg = 0;
    if (!store_answer_usable(p, result)) {
        return;
    }
    // The content counts as held when the store reports at least one range. Otherwise the answer
    // is 102 and the server counts a refusal.
    bool held = ranges != nullptr && ranges->count > 0;
    if (p->server != nullptr) {
        if (held) {
            p->server->handshake_ok_cnt++;
        } else {
            p->server->gcid_not_exit++;
            p->server->refused++;
        }
    }
    answer_handshake(p, held ? 0 : 102);
}

// For example, too many pipes gives 106. Codes not listed give 2.
static uint8_t refusal_result(int32_t code) {
    switch (code) {
        case P2P_UPLOAD_ERR_TOO_MANY_PIPES:
            return 106;
        case P2P_UPLOAD_ERR_NO_P2P_ID:
            return 108;
        case P2P_UPLOAD_ERR_OLD_VERSION:
            return 109;
        case P2P_UPLOAD_ERR_EMPTY_CONTENT:
            return 110;
        default:
            return 2;
    }
}

// The checks run in order and the first one that fails decides the answer. A missing p2p id, when
// it is required, is the only one that returns an error, so the caller closes the pipe without
// answering.
static int on_handshake(p2p_upload_pipe *p) {
    p2p_cmd_handshake h;
    memset(&h, 0, sizeof h);
    int rc = p2p_cmd_decode_handshake(p->cmd, p->cmd_len, &h);
    if (rc != VX_OK) {
        return rc;
    }
    upload_server *s = p->server;
    if (s != nullptr) {
        s->handshakes++;
    }
    int32_t refusal = 0;
    if (h.hdr.version < HANDSHAKE_MIN_VERSION) {
        refusal = P2P_UPLOAD_ERR_OLD_VERSION;
    } else if (s != nullptr && s->pipes.count > upload_server_ceiling(s)) {
        refusal = P2P_UPLOAD_ERR_TOO_MANY_PIPES;
    } else if (h.file_size == 0) {
        refusal = P2P_UPLOAD_ERR_EMPTY_CONTENT;
    } else if (s != nullptr && s->cfg.check_p2pid && h.p2p_id == 0) {
        s->refused++;
        return P2P_UPLOAD_ERR_NO_P2P_ID;  // ends the pipe unanswered
    }
    // Encryption needs a handshake version above 68, the peer's flag, and the server's setting
    // when there is a server.
    p->encryption =
        h.hdr.version > 68 && h.encryption != 0 && (s == nullptr || s->cfg.enable_encrypt != 0);
    // The peer's fields are stored even for a refusal, so logs and the answer have them.
    memcpy(p->peer_id, h.peer_id, P2P_PEER_ID_LEN);
    p->peer_id[P2P_PEER_ID_LEN] = '\0';
    p->p2p_capability = h.p2p_capability;
    p->peer_capability = h.peer_capability;
    p->is_namenat = (uint8_t)h.is_namenat;
    p->p2p_id = h.p2p_id;
    p->key_param = h.key_param;
    p->text_len = h.key_len;
    memcpy(p->text, h.key, h.key_len);
    p->file_size = h.file_size;
    memcpy(p->gcid, h.gcid, P2P_GCID_LEN);
    if (refusal != 0) {
        if (s != nullptr) {
            s->refused++;
            if (refusal == P2P_UPLOAD_ERR_TOO_MANY_PIPES) {
                s->refused_too_many++;
            }
        }
        answer_handshake(p, refusal_result(refusal));
        return VX_OK;
    }
    // Only a handshake that passed its checks starts a store query. A second one while the query
    // runs gets no second query.
    if (p->gcid_msg != 0) {
        return VX_OK;  // a repeated handshake: the first one's answer comes
    }
    uint32_t id = 0;
    rc = fs_get_gcid_info(p->gcid, on_gcid_info, p, &id);
    if (rc != VX_OK) {
        return rc;
    }
    p->gcid_msg = id;
    return VX_OK;
}

static void on_interested_info(int32_t result, const uint8_t *, range_list *ranges, void *user) {
    p2p_upload_pipe *p = (p2p_upload_pipe *)user;
    p->interested_msg = 0;
    if (!store_answer_usable(p, result)) {
        return;
    }
    // The content size comes from the handshake. A pipe whose handshake had size 0 was refused
    // there, so this path closes it instead of answering.
    if (p->file_size == 0) {
        char gcid_hex[2 * P2P_GCID_LEN + 1];
        for (uint32_t i = 0; i < P2P_GCID_LEN; i++) {
            snprintf(gcid_hex + 2 * i, 3, "%02x", p->gcid[i]);
        }
        LOG(VX_LOG_INFO, LOGID_UPLOAD_PIPE,
            "p2p_upload_interested_get_gcidinfo_callback, filesize = 0, remote peerid = %s,gcid = "
            "%s,total_upload_bytes=%llu.",
            p->peer_id, gcid_hex, (unsigned long long)p->total_bytes);
        p2p_upload_pipe_close(p, P2P_UPLOAD_ERR_EMPTY_CONTENT);
        return;
    }
    range_list empty = {};
    p2p_send_unit u = {};
    // With no ranges from the store, an empty list is announced, together with the content size
    // and the peer's max_ranges value.
    int rc = p2p_cmd_build_interested_resp(&u, allocator_of(p), ranges != nullptr ? ranges : &empty,
                                           p->file_size, p->interested_b);
    if (rc == VX_OK) {
        rc = queue_control_unit(p, &u);
    }
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);
        return;
    }
    pump(p);
}

// Only a pipe whose handshake was answered, refused or not, may ask which ranges are held.
// Earlier, the error closes the pipe.
static int on_interested(p2p_upload_pipe *p) {
    if (p->state != P2P_UPLOAD_HANDSHAKEN && p->state != P2P_UPLOAD_UNCHOKED) {
        LOG(VX_LOG_INFO, LOGID_UPLOAD_PIPE, "handle interest cmd before handshake, state=%d",
            (int)p->state);
        return P2P_UPLOAD_ERR_INTEREST_EARLY;
    }
    p2p_cmd_interested r;
    memset(&r, 0, sizeof r);
    int rc = p2p_cmd_decode_interested(p->cmd, p->cmd_len, &r);
    if (rc != VX_OK) {
        return rc;
    }
    // Values from a repeated interested are stored even while a query runs, and that query's
    // answer uses interested_b when it comes.
    p->interested_a = r.reserved;
    p->interested_b = r.max_ranges;
    if (p->interested_msg != 0) {
        return VX_OK;  // the running query answers
    }
    uint32_t id = 0;
    rc = fs_get_gcid_info(p->gcid, on_interested_info, p, &id);
    if (rc != VX_OK) {
        return rc;
    }
    p->interested_msg = id;
    return VX_OK;
}

static int on_request(p2p_upload_pipe *p) {
    p2p_cmd_request r;
    memset(&r, 0, sizeof r);
    int rc = p2p_cmd_decode_request(p->cmd, p->cmd_len, &r);
    if (rc != VX_OK) {
        return rc;
    }
    // The check is made before adding, so one request may take the queue above
    // P2P_UPLOAD_MAX_PENDING - 1 by up to one request's pieces.
    if (p->piece_count > P2P_UPLOAD_MAX_PENDING - 1) {
        LOG(VX_LOG_INFO, LOGID_UPLOAD_PIPE,
            "exceed allow max pedding request count:%u, remote:(peerid:%s, ip:%u)",
            (unsigned)P2P_UPLOAD_MAX_PENDING, p->peer_id, (unsigned)p->peer_ip);
        return P2P_UPLOAD_ERR_TOO_MANY_PIECES;
    }
    // A request counts as activity even when its unit is then refused.
    p->last_activity = now_ms();
    if (r.unit == 0 || r.unit > P2P_UPLOAD_MAX_UNIT) {
        return P2P_UPLOAD_ERR_BAD_UNIT;
    }
    // One request adds at most 64 pieces and never wraps.
    uint64_t pieces = r.length / r.unit + (r.length % r.unit != 0 ? 1 : 0);
    // The overflow check keeps offset + length in range, so the loop's end bound is exact.
    if (r.offset > UINT64_MAX - r.length || pieces > P2P_UPLOAD_MAX_SPLIT) {
        return P2P_UPLOAD_ERR_TOO_MANY_PIECES;
    }
    if (p->server != nullptr) {
        p->server->cur_request_count++;
    }
    // Zero length adds no piece. Only the last piece can be shorter than the unit.
    for (uint64_t at = r.offset; at < r.offset + r.length;) {
        uint64_t left = r.offset + r.length - at;
        uint32_t len = left < r.unit ? (uint32_t)left : r.unit;
        p2p_upload_piece *piece =
            &p->pieces[(p->piece_head + p->piece_count) % P2P_UPLOAD_PIECE_RING];
        piece->offset = at;
        piece->length = len;
        piece->zero = 0;
        p->piece_count++;
        at += len;
    }
    rc = start_reading(p);
    if (rc == VX_OK) {
        pump(p);
    }
    return rc;
}

// Queued data units and pending pieces go. The peer still gets the started unit and the reply to
// the cancel, in that order.
static int on_cancel(p2p_upload_pipe *p) {
    // The piece being read still goes when its read completes.
    drop_data(p, true);
    int rc = queue_empty_command(p, P2P_CMD_CANCEL_RESP);
    if (rc == VX_OK) {
        pump(p);
    }
    return rc;
}

// The body sits in p->cmd after the header. A non-zero return makes the caller close the pipe, as
// END_PIPE always does.
static int dispatch(p2p_upload_pipe *p, uint8_t type) {
    switch (type) {
        case P2P_CMD_HANDSHAKE:
            return on_handshake(p);
        case P2P_CMD_INTERESTED:
            return on_interested(p);
        case P2P_CMD_REQUEST:
            return on_request(p);
        case P2P_CMD_CANCEL:
            return on_cancel(p);
        case P2P_CMD_END_PIPE:
            return P2P_UPLOAD_ERR_END_PIPE;
        // Answered by an empty command of the paired type. The body is ignored.
        case P2P_CMD_QUERY_115: {
            int rc = queue_empty_command(p, P2P_CMD_ANSWER_116);
            if (rc == VX_OK) {
                pump(p);
            }
            return rc;
        }
        case P2P_CMD_MONITOR_QUERY:
            return g_monitor_handler != nullptr ? g_monitor_handler(p, p->cmd, p->cmd_len) : VX_OK;
        default:
            return VX_OK;
    }
}

// Types not handled have their bodies read and thrown away. Type range and length are still
// checked first.
static bool is_handled(const p2p_upload_pipe *p, uint8_t type) {
    switch (type) {
        case P2P_CMD_HANDSHAKE:
        case P2P_CMD_INTERESTED:
        case P2P_CMD_REQUEST:
            // The monitor's pipe serves no content.
            return p->is_monitor == 0;
        case P2P_CMD_CANCEL:
        case P2P_CMD_END_PIPE:
        case P2P_CMD_QUERY_115:
        case P2P_CMD_MONITOR_QUERY:
            return true;
        default:
            return false;
    }
}

// ---- command loop ----

static void on_recv(ptl_adapter *, int32_t err, uint32_t bytes, void *user);

// The same length is given for both size arguments of recv, with on_recv as the only completion.
static int recv_into(p2p_upload_pipe *p, uint8_t *buf, uint32_t len) {
    int rc = p->adapter->recv(p->adapter, buf, len, len, on_recv, p);
    if (rc == VX_OK) {
        p->recv_pending = 1;
    }
    return rc;
}

// cmd_len 0 and skip_left 0 tell on_recv that the next bytes in are a header.
int p2p_upload_pipe_recv_header(p2p_upload_pipe *p) {
    if (!p2p_upload_pipe_is_alive(p)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    p->cmd_len = 0;
    p->skip_left = 0;
    return recv_into(p, p->header, P2P_CMD_HEADER_SIZE);
}

// The buffer only grows, and its old bytes are dropped, not copied. The header is copied into it
// only after this call.
static int ensure_cmd_cap(p2p_upload_pipe *p, uint32_t need) {
    if (p->cmd_cap >= need) {
        return VX_OK;
    }
    uint8_t *buf = nullptr;
    int rc = vx_malloc(need, &buf);
    if (rc != VX_OK) {
        return rc;
    }
    vx_free(p->cmd);
    p->cmd = buf;
    p->cmd_cap = need;
    return VX_OK;
}

// The skipped bytes are read into the command buffer in pieces of at most P2P_UPLOAD_SCRATCH and
// thrown away.
static int skip_more(p2p_upload_pipe *p) {
    uint32_t n = p->skip_left < P2P_UPLOAD_SCRATCH ? p->skip_left : (uint32_t)P2P_UPLOAD_SCRATCH;
    int rc = ensure_cmd_cap(p, n);
    if (rc != VX_OK) {
        return rc;
    }
    return recv_into(p, p->cmd, n);
}

// The header is in: check it and read the body.
static int header_in(p2p_upload_pipe *p) {
    const uint8_t *c = p->header;
    int32_t remain = P2P_CMD_HEADER_SIZE;
    uint32_t version = 0, length = 0;
    uint8_t type = 0;
    bytebuf_read_u32(&c, &remain, &version);
    bytebuf_read_u32(&c, &remain, &length);
    bytebuf_read_u8(&c, &remain, &type);
    // Version, length and type are read in the header's order. The type byte is the last header
    // byte, which on_recv reads again from p->cmd.
    if (version < MIN_VERSION || version > MAX_VERSION) {
        return P2P_UPLOAD_ERR_BAD_VERSION;
    }
    if (type < P2P_CMD_HANDSHAKE || type > P2P_CMD_MONITOR_ANSWER) {
        return P2P_UPLOAD_ERR_BAD_TYPE;
    }
    // Zero is refused because the length includes the type byte, and the subtraction below must
    // not wrap.
    if (length == 0 || length > MAX_LENGTH) {
        return P2P_UPLOAD_ERR_TOO_LONG;
    }
    p->last_activity = now_ms();
    uint32_t body = length - 1;
    if (!is_handled(p, type)) {
        if (body == 0) {
            return p2p_upload_pipe_recv_header(p);
        }
        p->skip_left = body;
        return skip_more(p);
    }
    // One bounded body per pipe, whatever a later command announces.
    if (body > P2P_UPLOAD_MAX_BODY) {
        return P2P_UPLOAD_ERR_TOO_LONG;
    }
    int rc = ensure_cmd_cap(p, P2P_CMD_HEADER_SIZE + body);
    if (rc != VX_OK) {
        return rc;
    }
    memcpy(p->cmd, p->header, P2P_CMD_HEADER_SIZE);
    p->cmd_len = P2P_CMD_HEADER_SIZE + body;
    // A command with no body is dispatched at once, and the next header is read unless the command
    // closed the pipe.
    if (body == 0) {
        rc = dispatch(p, type);
        if (rc != VX_OK) {
            return rc;
        }
        return p2p_upload_pipe_is_alive(p) ? p2p_upload_pipe_recv_header(p) : VX_OK;
    }
    return recv_into(p, p->cmd + P2P_CMD_HEADER_SIZE, body);
}

// A completion is one of three things, chosen by skip_left, then cmd_len: a piece of a skipped
// body, a header, or a whole body.
static void on_recv(ptl_adapter *, int32_t err, uint32_t, void *user) {
    p2p_upload_pipe *p = (p2p_upload_pipe *)user;
    p->recv_pending = 0;
    if (!p2p_upload_pipe_is_alive(p)) {
        return;
    }
    if (err != 0) {
        p2p_upload_pipe_close(p, err);
        return;
    }
    int rc = VX_OK;
    if (p->skip_left > 0) {
        // Each skip read was sized this same way, so this matches what skip_more asked for.
        uint32_t got =
            p->skip_left < P2P_UPLOAD_SCRATCH ? p->skip_left : (uint32_t)P2P_UPLOAD_SCRATCH;
        p->skip_left -= got;
        rc = p->skip_left > 0 ? skip_more(p) : p2p_upload_pipe_recv_header(p);
    } else if (p->cmd_len == 0) {
        rc = header_in(p);
    } else {
        // dispatch may close the pipe. In that case no new header read is posted.
        rc = dispatch(p, p->cmd[P2P_CMD_HEADER_SIZE - 1]);
        if (rc == VX_OK && p2p_upload_pipe_is_alive(p)) {
            rc = p2p_upload_pipe_recv_header(p);
        }
    }
    if (rc != VX_OK) {
        p2p_upload_pipe_close(p, rc);
    }
}
