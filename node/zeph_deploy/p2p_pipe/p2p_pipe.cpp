/*
 * Runs one download connection to a peer as a state machine that goes from new through connecting,
 * handshake, interest and choke or unchoke to downloading, then to failed, closing and closed.
 * p2p_pipe_open makes a transport through the adapter factory and starts an asynchronous connect.
 * The adapter callbacks on_connected, on_header and on_body drive the receive side: each full
 * command goes through handle_command, which then arms the next header read. Outgoing commands
 * wait in send_queue and are sent one at a time by pump. The caller gives the pipe its work
 * through the assigned range list and p2p_pipe_request_more, and it must poll
 * p2p_pipe_check_timeouts.
 */
#include "zeph_deploy/p2p_pipe/p2p_pipe.h"

#include <cstring>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "log/logger.h"
#include "p2p_common/p2p_builders.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"

// Where range_list_add and _sub report their node; unused here.
static range_node *g_rl_at;

// Transport maker used by every later open; while it is null, open falls back to default_factory.
static p2p_pipe_adapter_factory g_factory;
// State of the id generator, shared by all pipes; g_id_seeded records that it was set, either by
// p2p_pipe_seed_ids or by the first id drawn.
static uint32_t g_id_state;
static uint32_t g_id_seeded;

// Makes the standard ptl_adapter, passing no extra options.
static int default_factory(ptl_adapter **out) {
    return ptl_adapter_create(out, nullptr);
}

// Takes effect at the next p2p_pipe_open; transports already open keep the adapter they were made
// with. Passing null restores the default factory.
int p2p_pipe_set_adapter_factory(p2p_pipe_adapter_factory fn) {
    g_factory = fn;
    return VX_OK;
}

// Fixes the id sequence, so the same seed yields the same series of pipe ids. next_pipe_id then
// skips its clock-based seeding.
int p2p_pipe_seed_ids(uint32_t seed) {
    g_id_state = seed;
    g_id_seeded = 1;
    return VX_OK;
}

// Produces the next pipe id. If nothing has seeded the generator, it seeds itself once from the
// millisecond clock.
static uint32_t next_pipe_id(void) {
    if (!g_id_seeded) {
        uint64_t ms = 0;
        vx_time_ms64(&ms);
        // Only the low 32 bits of the 64-bit millisecond time feed the seed.
        g_id_state = (uint32_t)ms ^ 0x9E3779B9u;
        g_id_seeded = 1;
    }
    // xorshift32: random enough for an id a peer only echoes.
    uint32_t x = g_id_state != 0 ? g_id_state : 0x6D2B79F5u;
    // A zero state would stay zero forever under these shifts, which is why the line above
    // replaces zero with a fixed nonzero value first.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g_id_state = x;
    // Sets the top bit, so every id falls between 0x80000000 and 0xFFFFFFFF and can never be zero.
    return x | 0x80000000u;
}

// A 32-bit millisecond clock that wraps around. All the tick fields in a pipe are compared against
// it only through elapsed.
uint32_t p2p_pipe_now(void) {
    uint32_t t = 0;
    vx_time_ms(&t);
    return t;
}

// Unsigned subtraction keeps the test correct across a wrap. For example, since=0xFFFFFF00 and
// now=0x100 give 0x200, which is 512 ms.
static bool elapsed(uint32_t since, uint32_t ms) {
    return (uint32_t)(p2p_pipe_now() - since) >= ms;
}

// Allocates a zeroed pipe in state PIPE_NEW. It copies the task block and the peer by value, but
// only stores the task and ops pointers, so those must outlive the pipe or be cleared. No
// transport is made until open.
int p2p_pipe_create(p2p_pipe **out, const p2p_task_block *task_block, const p2p_pipe_peer *peer,
                    void *task, const p2p_pipe_task_ops *ops) {
    p2p_pipe *p = nullptr;
    if (vx_malloc(sizeof *p, &p) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    memset(p, 0, sizeof *p);
    p->task_block = *task_block;
    p->peer = *peer;
    p->task = task;
    p->ops = ops;
    p->state = PIPE_NEW;
    p->pipe_id = next_pipe_id();
    // A peer that came with no address gets -1, which means unlimited reopens. Any other peer gets
    // PIPE_MAX_RETRY, which is 2 opens in all.
    p->max_retry_times = peer->come_from == P2P_COME_FROM_NO_ADDRESS ? -1 : PIPE_MAX_RETRY;
    p->keepalive_tick = p2p_pipe_now();
    list_init(&p->send_queue);
    *out = p;
    return VX_OK;
}

// The buffer came from the adapter's allocator, so it can only be returned while that allocator is
// still known. The unit record itself goes back to vx_free.
static void free_unit(p2p_pipe *p, p2p_send_unit *u) {
    if (u->buffer != nullptr && p->allocator != nullptr) {
        p->allocator->free(p->allocator->connection, u->buffer);
    }
    vx_free(u);
}

// Frees what an open made: queued commands, buffers, range lists, transport.
static void release_transport(p2p_pipe *p) {
    void *data = nullptr;
    while (list_pop_front(&p->send_queue, &data) == 0 && data != nullptr) {
        free_unit(p, (p2p_send_unit *)data);
    }
    // Queued and in-flight buffers are freed before the adapter is destroyed, because free_unit
    // needs the allocator that the adapter handed out.
    if (p->in_flight != nullptr) {
        free_unit(p, p->in_flight);
        p->in_flight = nullptr;
    }
    vx_free(p->body);
    p->body = nullptr;
    p->body_cap = 0;
    // lists_ready guards the clear, so a pipe that was never opened does not touch range lists it
    // never initialised.
    if (p->lists_ready) {
        range_list_clear(&p->held);
        range_list_clear(&p->assigned);
        range_list_clear(&p->requested);
        p->lists_ready = 0;
    }
    if (p->adapter != nullptr) {
        p->adapter->destroy(p->adapter);
        p->adapter = nullptr;
    }
    p->allocator = nullptr;
}

// Accepts null. It tears down anything left over from an open before freeing the record, so
// calling it on an open pipe also drops its transport without a close handshake.
int p2p_pipe_free(p2p_pipe *p) {
    if (p == nullptr) {
        return VX_OK;
    }
    release_transport(p);
    list_clear(&p->send_queue);
    vx_free(p);
    return VX_OK;
}

// Frees the pipe only when it is idle (new or closed) and already marked destroyed. Otherwise it
// returns -1 and leaves the pipe untouched.
int p2p_pipe_try_free(p2p_pipe *p) {
    if ((p->state != PIPE_NEW && p->state != PIPE_CLOSED) || !p->destroyed) {
        return -1;
    }
    return p2p_pipe_free(p);
}

static void set_state(p2p_pipe *p, int32_t s);

// A closed pipe can reopen only when it has opens left and PIPE_REOPEN_AFTER_MS (60 s) has passed
// since closed_tick. Any state other than new or closed refuses.
int p2p_pipe_can_open(const p2p_pipe *p) {
    if (p->state == PIPE_NEW) {
        return 1;
    }
    if (p->state != PIPE_CLOSED) {
        return 0;
    }
    // open_times counts opens already started. With the limit of 2, a third open is refused once
    // open_times reaches 2.
    if (p->max_retry_times >= 0 && p->open_times >= p->max_retry_times) {
        return 0;
    }
    return elapsed(p->closed_tick, PIPE_REOPEN_AFTER_MS) ? 1 : 0;
}

// Tells a pipe that is closed for good apart from one that is only waiting out its reopen delay.
int p2p_pipe_opens_used(const p2p_pipe *p) {
    return p->state == PIPE_CLOSED && p->max_retry_times >= 0 && p->open_times >= p->max_retry_times
               ? 1
               : 0;
}

static void on_connected(ptl_adapter *a, int32_t err, void *user);
static void start_header(p2p_pipe *p);

// Returns -1 without side effects when can_open refuses. A failed connect call fails and closes
// the pipe before returning -1, and that attempt still counts against open_times.
int p2p_pipe_open(p2p_pipe *p) {
    if (!p2p_pipe_can_open(p)) {
        return -1;
    }
    // The flags below are reset on every open, so a reopened pipe starts its handshake over.
    p2p_pipe_adapter_factory make = g_factory != nullptr ? g_factory : default_factory;
    p->is_grab = 0;
    p->is_handshake_ok = 0;
    p->is_unchoke = 0;
    p->fail_reason = PIPE_REASON_NONE;
    // If the factory fails, the pipe is left in PIPE_FAILED with no transport and no range lists.
    if (make(&p->adapter) != 0 || p->adapter == nullptr) {
        p->adapter = nullptr;
        p->state = PIPE_FAILED;
        return -1;
    }
    // The allocator is taken right after the transport is made, because send_record and free_unit
    // depend on it from here on.
    p->adapter->get_allocator(p->adapter, &p->allocator);
    range_list_init(&p->held);
    range_list_init(&p->assigned);
    range_list_init(&p->requested);
    p->lists_ready = 1;
    p->state = PIPE_CONNECTING;
    p->opened_tick = p2p_pipe_now();
    // The count goes up before connect, so a connect that fails at once still uses up one of the
    // allowed opens.
    p->open_times++;
    int rc =
        p->adapter->connect(p->adapter, (uint8_t)p->peer.capability, &p->peer, p->peer.external_ip,
                            p->peer.tcp_port, p->peer.udp_port, on_connected, p);
    if (rc != 0) {
        LOG(3, P2P_PIPE_LOGID, "pipe %08x connect failed: %d", p->pipe_id, rc);
        p->last_error = rc;
        p2p_pipe_fail(p);
        return -1;
    }
    return VX_OK;
}

// Completes a close, whether the adapter called back later or close called it directly. Nothing
// touches p after it frees the pipe.
static void on_closed(ptl_adapter *a, void *user) {
    (void)a;
    p2p_pipe *p = (p2p_pipe *)user;
    release_transport(p);
    p->state = PIPE_CLOSED;
    p->closed_tick = p2p_pipe_now();
    if (p->free_when_closed) {
        p2p_pipe_free(p);
    }
}

// Clearing task stops on_data and want_work from calling back into a task that is letting go of
// the pipe. The close may finish now or later; the state check decides whether to free now or
// leave it to on_closed.
int p2p_pipe_release_when_closed(p2p_pipe *p) {
    p->task = nullptr;
    p->destroyed = 1;
    p2p_pipe_close(p);
    // This also covers a pipe that was already closing before the call, because close returns
    // early in that state.
    if (p->state == PIPE_CLOSING) {
        p->free_when_closed = 1;
        return VX_OK;
    }
    return p2p_pipe_free(p);
}

// Does nothing on a pipe that is new, closing or closed. Otherwise it either finishes the close at
// once or leaves the pipe in PIPE_CLOSING until the adapter reports back.
int p2p_pipe_close(p2p_pipe *p) {
    if (p->state == PIPE_NEW || p->state == PIPE_CLOSING || p->state == PIPE_CLOSED) {
        return VX_OK;
    }
    // Only a pipe that is still downloading gets here with its assignment intact. Clearing it lets
    // the ranges go without waiting for the close to complete.
    if (p->state == PIPE_DOWNLOADING && p->lists_ready) {
        range_list_clear(&p->assigned);
    }
    // With no transport there is nothing to wait for, so the pipe is closed synchronously.
    if (p->adapter == nullptr) {
        release_transport(p);
        p->state = PIPE_CLOSED;
        p->closed_tick = p2p_pipe_now();
        return VX_OK;
    }
    int rc = p->adapter->close(p->adapter, on_closed, p);
    // Only PTL_ERR_CLOSE_PENDING means the adapter will call on_closed later. Any other return,
    // including an error, is treated as a finished close.
    if (rc == PTL_ERR_CLOSE_PENDING) {
        p->state = PIPE_CLOSING;
        return VX_OK;
    }
    on_closed(p->adapter, p);
    return VX_OK;
}

// Does nothing once a close is under way or done. Otherwise it marks the pipe failed and closes
// it, so the failed state is passed through on the way to closed.
int p2p_pipe_fail(p2p_pipe *p) {
    if (p->state == PIPE_CLOSED) {
        return VX_OK;
    }
    if (p->state == PIPE_CLOSING) {
        return VX_OK;
    }
    p->state = PIPE_FAILED;
    return p2p_pipe_close(p);
}

// The single failure path for protocol and timeout errors. It keeps the error code and reason for
// the status dump, and does nothing if the pipe is already closing or closed.
static void fail_with(p2p_pipe *p, int32_t code, int32_t reason) {
    if (p->state == PIPE_CLOSING || p->state == PIPE_CLOSED) {
        return;
    }
    LOG(3, P2P_PIPE_LOGID, "pipe %08x fails: %d, reason %d, state %d", p->pipe_id, code, reason,
        p->state);
    p->last_error = code;
    p2p_pipe_fail(p);
    // The reason is written after the close has started. Its value survives into the closed state
    // because release_transport does not reset it.
    p->fail_reason = reason;
}

// Must be called periodically; no timer of its own fires.
int p2p_pipe_check_timeouts(p2p_pipe *p) {
    switch (p->state) {
        case PIPE_CONNECTING:
        case PIPE_CONNECTED:
        case PIPE_HANDSHAKE_SENT:
        case PIPE_HANDSHAKE_OK:
            // All four setup states share one deadline measured from opened_tick, so the whole
            // connect and handshake must fit within PIPE_CONNECT_TIMEOUT_MS (30 s).
            if (elapsed(p->opened_tick, PIPE_CONNECT_TIMEOUT_MS)) {
                fail_with(p, -1, PIPE_REASON_CONNECT);
            }
            break;
        case PIPE_CHOKED:
            if (elapsed(p->choked_tick, PIPE_CHOKE_TIMEOUT_MS)) {
                fail_with(p, -1, PIPE_REASON_CHOKED);
            }
            break;
        case PIPE_DOWNLOADING:
            // An idle downloading pipe with nothing assigned never times out. Only outstanding
            // work that brings no data for PIPE_DATA_TIMEOUT_MS (60 s) fails it.
            if (p->assigned.count > 0 && elapsed(p->data_tick, PIPE_DATA_TIMEOUT_MS)) {
                fail_with(p, -1, PIPE_REASON_NO_DATA);
            }
            break;
        default:
            break;
    }
    return VX_OK;
}

// ---- sending ----

static void on_sent(ptl_adapter *a, int32_t err, uint32_t bytes, void *user);

// Keeps at most one unit with the adapter at a time. The loop only goes on when in_flight was
// cleared during send, that is, when the completion ran inside the call.
static void pump(p2p_pipe *p) {
    while (p->in_flight == nullptr && p->adapter != nullptr && p->send_queue.count > 0) {
        void *data = nullptr;
        list_pop_front(&p->send_queue, &data);
        p2p_send_unit *u = (p2p_send_unit *)data;
        p->in_flight = u;
        int rc = p->adapter->send(p->adapter, u->buffer, u->length, on_sent, p);
        // A send that fails to start frees its unit and fails the pipe. Units still queued are
        // freed later by release_transport.
        if (rc != 0) {
            p->in_flight = nullptr;
            free_unit(p, u);
            fail_with(p, rc, PIPE_REASON_NONE);
            return;
        }
    }
}

// Frees the unit that just finished before anything else, so a failure or close here does not
// leave it in in_flight.
static void on_sent(ptl_adapter *a, int32_t err, uint32_t bytes, void *user) {
    (void)a;
    (void)bytes;
    p2p_pipe *p = (p2p_pipe *)user;
    if (p->in_flight != nullptr) {
        free_unit(p, p->in_flight);
        p->in_flight = nullptr;
    }
    // After a close starts, the rest of the queue is not sent; release_transport frees it instead.
    if (p->state == PIPE_CLOSING || p->state == PIPE_CLOSED) {
        return;
    }
    if (err != 0) {
        fail_with(p, err, PIPE_REASON_NONE);
        return;
    }
    pump(p);
}

// Queues a built command (or fails the pipe when the build failed).
static int queue_unit(p2p_pipe *p, int build_rc, const p2p_send_unit *unit) {
    // A build failure fails the pipe, unless a close is already pending, in which case the failure
    // is only reported back to the caller.
    if (build_rc != 0) {
        if (p->state != PIPE_CLOSING) {
            fail_with(p, build_rc, PIPE_REASON_NONE);
        }
        return build_rc;
    }
    p2p_send_unit *u = nullptr;
    // The built buffer belongs to the adapter's allocator, so on this path it is returned there
    // directly; no unit record exists yet to free.
    if (vx_malloc(sizeof *u, &u) != 0) {
        p->allocator->free(p->allocator->connection, unit->buffer);
        fail_with(p, VX_ERR_NO_MEMORY, PIPE_REASON_NONE);
        return VX_ERR_NO_MEMORY;
    }
    *u = *unit;
    // Once the unit is queued it is sent right away, provided nothing is already in flight.
    if (list_insert(&p->send_queue.head, &p->send_queue, u) != 0) {
        free_unit(p, u);
        fail_with(p, VX_ERR_NO_MEMORY, PIPE_REASON_NONE);
        return VX_ERR_NO_MEMORY;
    }
    pump(p);
    return VX_OK;
}

static int send_record(p2p_pipe *p, p2p_cmd_header *rec) {
    p2p_send_unit unit = {nullptr, 0, 0};
    // Without an allocator (no open has happened), the build is skipped and P2P_ERR_WRONG_TYPE
    // fails the pipe through queue_unit.
    int rc = p->allocator != nullptr ? p2p_cmd_build(&unit, p->allocator, rec) : P2P_ERR_WRONG_TYPE;
    return queue_unit(p, rc, &unit);
}

// Declares interest in the peer's content. The peer's interested-response, which lists the ranges
// it holds, arrives through on_interested_resp.
static int send_interested(p2p_pipe *p) {
    p2p_cmd_interested rec;
    memset(&rec, 0, sizeof rec);
    rec.hdr.type = P2P_CMD_INTERESTED;
    rec.flag = 1;
    rec.reserved = 0;
    rec.max_ranges = 0xFFFFFFFFu;
    return send_record(p, &rec.hdr);
}

// Answers a peer that asks what this side holds. It sends an empty range list with the task's file
// size, so this side never offers content.
static int send_interested_resp(p2p_pipe *p) {
    range_list none;
    range_list_init(&none);
    p2p_send_unit unit = {nullptr, 0, 0};
    int rc = p->allocator != nullptr
                 ? p2p_cmd_build_interested_resp(&unit, p->allocator, &none,
                                                 p->task_block.file_size, 0xFFFFFFFFu)
                 : P2P_ERR_WRONG_TYPE;
    return queue_unit(p, rc, &unit);
}

// Only allowed from connected through downloading, that is states 2 to 6; otherwise it returns -1.
// keepalive_tick is updated even when the build fails.
int p2p_pipe_send_keepalive(p2p_pipe *p) {
    if (p->state < PIPE_CONNECTED || p->state > PIPE_DOWNLOADING) {
        return -1;
    }
    p2p_send_unit unit = {nullptr, 0, 0};
    int rc = p2p_cmd_build_keepalive(&unit, p->allocator);
    p->keepalive_tick = p2p_pipe_now();
    return queue_unit(p, rc, &unit);
}

// Asks the peer for one byte range, measured in P2P_REQUEST_UNIT units. next_piece limits the
// length to PIPE_PIECE.
static int send_request(p2p_pipe *p, uint64_t offset, uint64_t length) {
    p2p_cmd_request rec;
    memset(&rec, 0, sizeof rec);
    rec.hdr.type = P2P_CMD_REQUEST;
    rec.flag = 1;
    rec.offset = offset;
    rec.length = length;
    rec.unit = P2P_REQUEST_UNIT;
    return send_record(p, &rec.hdr);
}

// ---- requesting ----

static uint64_t outstanding(const p2p_pipe *p) {
    // The total number of bytes requested that have not yet arrived; a failed total leaves it at
    // 0.
    uint64_t n = 0;
    range_list_total(&p->requested, &n);
    return n;
}

// The first assigned range not yet requested, cut to one piece.
static bool next_piece(p2p_pipe *p, range *out) {
    for (range_node *a = p->assigned.head; a != nullptr; a = a->next) {
        uint64_t pos = a->offset;
        const uint64_t end = a->offset + a->length;
        // Each assigned range restarts the scan at the head of requested. The requested nodes are
        // walked in list order and compared by offset.
        range_node *r = p->requested.head;
        while (pos < end) {
            // Skips requested ranges that end at or before pos, because they cannot overlap what
            // is left of this assigned range.
            while (r != nullptr && r->offset + r->length <= pos) {
                r = r->next;
            }
            // Nothing requested overlaps the rest of the range, so all of it from pos to end is
            // free.
            if (r == nullptr || r->offset >= end) {
                out->offset = pos;
                out->length = end - pos;
                break;
            }
            // A gap before the next requested range. For example, assigned [0,40000) and requested
            // [16384,32768) at pos 0 give a piece of [0,16384).
            if (r->offset > pos) {
                out->offset = pos;
                out->length = r->offset - pos;
                break;
            }
            // Jumps past a requested range that covers pos. For example, assigned [0,40000) with
            // requested [0,16384) moves pos to 16384; the next free piece is then 23616 bytes,
            // which gets cut to 16384.
            pos = r->offset + r->length;
        }
        if (pos < end) {
            // PIPE_PIECE is 0x4000 bytes, so no single request asks for more than 16 KiB.
            if (out->length > PIPE_PIECE) {
                out->length = PIPE_PIECE;
            }
            return true;
        }
    }
    return false;
}

// Keeps issuing piece requests while the pipe is downloading and work is left. It reports the
// total bytes requested in this call through requested, which may be null.
int p2p_pipe_request_more(p2p_pipe *p, uint32_t *requested) {
    uint32_t total = 0;
    // Because the test is <=, the limit can be passed by up to one piece. With 32768 bytes
    // outstanding, one more 16384-byte request is sent, reaching 49152.
    while (p->state == PIPE_DOWNLOADING && outstanding(p) <= PIPE_OUTSTANDING) {
        // The allowance is only tested for zero. A missing callback also stops requesting, since
        // then nothing can grant bytes.
        if (p->ops == nullptr || p->ops->allowance == nullptr || p->ops->allowance() == 0) {
            break;
        }
        range piece = {0, 0};
        if (!next_piece(p, &piece)) {
            break;
        }
        // The range is recorded as requested before it is sent, so next_piece will not pick it
        // again and on_data can match the reply against it.
        if (range_list_add(&piece, &p->requested, nullptr, &g_rl_at) != 0) {
            break;
        }
        if (send_request(p, piece.offset, piece.length) != 0) {
            break;
        }
        // Each requested piece is charged at its full length to the deploy limiter.
        if (p->ops->charge != nullptr) {
            p->ops->charge((uint32_t)piece.length);
        }
        total += (uint32_t)piece.length;
    }
    if (requested != nullptr) {
        *requested = total;
    }
    return VX_OK;
}

// Asks the task for more ranges. Nothing is sent once the pipe has left its task.
static void want_work(p2p_pipe *p) {
    if (p->task != nullptr && p->ops != nullptr && p->ops->on_event != nullptr) {
        p->ops->on_event(p->task, p, PIPE_EVENT_WANT_WORK);
    }
}

// Every state change with side effects goes through here. Direct writes to p->state elsewhere skip
// the tick and request handling.
static void set_state(p2p_pipe *p, int32_t s) {
    const int32_t before = p->state;
    // Leaving downloading throws away both the assignment and the outstanding requests. Data that
    // arrives later therefore finds nothing in requested and is dropped by on_data.
    if (before == PIPE_DOWNLOADING && s != PIPE_DOWNLOADING && p->lists_ready) {
        range_list_clear(&p->assigned);
        range_list_clear(&p->requested);
    }
    p->state = s;
    // choked_tick starts the PIPE_CHOKE_TIMEOUT_MS countdown that check_timeouts applies.
    if (s == PIPE_CHOKED) {
        p->choked_tick = p2p_pipe_now();
    }
    // Entering downloading restarts the data timeout. It then either requests at once or asks the
    // task for work.
    if (s == PIPE_DOWNLOADING && before != PIPE_DOWNLOADING) {
        p->data_tick = p2p_pipe_now();
        if (p->assigned.count > 0) {
            p2p_pipe_request_more(p, nullptr);
        } else {
            want_work(p);
        }
    }
}

// Adds to the assignment without sending requests; the caller follows up with
// p2p_pipe_request_more. Range lists exist only between open and the release of the transport.
int p2p_pipe_assign(p2p_pipe *p, const range_list *ranges) {
    if (!p->lists_ready) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = range_list_add_list(ranges, &p->assigned);
    // New work restarts the no-data timeout, so time spent idle before it came is not counted
    // against the pipe.
    p->data_tick = p2p_pipe_now();
    return rc;
}

// Drops the current assignment first. Ranges already requested stay in requested and still count
// toward outstanding.
int p2p_pipe_set_assigned(p2p_pipe *p, const range_list *ranges) {
    if (!p->lists_ready) {
        return VX_ERR_BAD_ARGUMENT;
    }
    range_list_clear(&p->assigned);
    return p2p_pipe_assign(p, ranges);
}

// ---- receiving ----

static void on_header(ptl_adapter *a, int32_t err, uint32_t bytes, void *user);
static void on_body(ptl_adapter *a, int32_t err, uint32_t bytes, void *user);

// Ignored unless the pipe is still connecting, because a timeout or a close may have moved it on
// before the adapter reported.
static void on_connected(ptl_adapter *a, int32_t err, void *user) {
    (void)a;
    p2p_pipe *p = (p2p_pipe *)user;
    if (p->state != PIPE_CONNECTING) {
        return;
    }
    if (err != 0) {
        fail_with(p, err, PIPE_REASON_NONE);
        return;
    }
    // The pipe is connected from here on, so even the handshake's own send failure is handled by
    // fail_with, which closes the transport.
    p->state = PIPE_CONNECTED;
    if (!p->is_grab) {
        p2p_send_unit unit = {nullptr, 0, 0};
        int rc = p2p_cmd_build_handshake(&unit, p->allocator, p->task_block.gcid,
                                         p->task_block.file_size, p->pipe_id, p->peer.come_from);
        if (queue_unit(p, rc, &unit) != 0) {
            return;
        }
        // queue_unit may already have failed the pipe, and the failure path may already have
        // started the close, so the state only moves forward if it is still connected.
        if (p->state == PIPE_CONNECTED) {
            p->state = PIPE_HANDSHAKE_SENT;
        }
    }
    // Receiving starts after the handshake is queued. The adapter then carries the reply in
    // on_header.
    start_header(p);
}

// The states in which incoming commands are read and acted on, from connected (2) to downloading
// (6).
static bool receiving(const p2p_pipe *p) {
    return p->state >= PIPE_CONNECTED && p->state <= PIPE_DOWNLOADING;
}

// Reads exactly one command header into p->header. A recv that fails to start fails the pipe.
static void start_header(p2p_pipe *p) {
    if (!receiving(p) || p->adapter == nullptr) {
        return;
    }
    int rc = p->adapter->recv(p->adapter, p->header, P2P_CMD_HEADER_SIZE, P2P_CMD_HEADER_SIZE,
                              on_header, p);
    if (rc != 0) {
        fail_with(p, rc, PIPE_REASON_NONE);
    }
}

static void handle_command(p2p_pipe *p);

// The header read has completed. It checks the declared length, makes sure the body buffer can
// hold the header copy plus the body, then reads the body or handles the command at once.
static void on_header(ptl_adapter *a, int32_t err, uint32_t bytes, void *user) {
    (void)a;
    p2p_pipe *p = (p2p_pipe *)user;
    if (!receiving(p)) {
        return;
    }
    // A short read counts as malformed even without an adapter error.
    if (err != 0 || bytes != P2P_CMD_HEADER_SIZE) {
        fail_with(p, err != 0 ? err : P2P_ERR_MALFORMED, PIPE_REASON_NONE);
        return;
    }
    p2p_cmd_header hdr;
    memset(&hdr, 0, sizeof hdr);
    int rc = p2p_cmd_decode_header(p->header, P2P_CMD_HEADER_SIZE, &hdr);
    // The length field counts one byte more than the body. A length of 0 wraps to 0xFFFFFFFF and
    // fails, and the largest accepted body is 0xA00000 bytes.
    if (rc != 0 || hdr.length - 1 >= PIPE_BODY_LIMIT) {
        fail_with(p, rc != 0 ? rc : P2P_ERR_MALFORMED, PIPE_REASON_NONE);
        return;
    }
    const uint32_t body = hdr.length - 1;
    const uint32_t need = body + P2P_CMD_HEADER_SIZE;
    // The body buffer only grows, to the exact size needed, and is kept between commands. It is
    // freed by release_transport.
    if (need > p->body_cap) {
        uint8_t *buf = nullptr;
        if (vx_malloc(need, &buf) != 0) {
            LOG(2, P2P_PIPE_LOGID,
                "p2p_pipe_recv_body: malloc memory for cmd body fail, body_len:%u", body);
            fail_with(p, VX_ERR_NO_MEMORY, PIPE_REASON_NONE);
            return;
        }
        vx_free(p->body);
        p->body = buf;
        p->body_cap = need;
    }
    // The header is copied in front of the body, so the decoders get the whole command in one
    // buffer. The decode functions are given body_len, which is the header plus the body.
    memcpy(p->body, p->header, P2P_CMD_HEADER_SIZE);
    p->body_len = need;
    // A command with a length of 1 carries no body and is handled without a second read.
    if (body == 0) {
        handle_command(p);
        return;
    }
    rc = p->adapter->recv(p->adapter, p->body + P2P_CMD_HEADER_SIZE, body, body, on_body, p);
    if (rc != 0) {
        fail_with(p, rc, PIPE_REASON_NONE);
    }
}

static void on_body(ptl_adapter *a, int32_t err, uint32_t bytes, void *user) {
    (void)a;
    p2p_pipe *p = (p2p_pipe *)user;
    if (!receiving(p)) {
        return;
    }
    // The body read must deliver exactly the declared body size; anything else fails the pipe.
    if (err != 0 || bytes != p->body_len - P2P_CMD_HEADER_SIZE) {
        fail_with(p, err != 0 ? err : P2P_ERR_MALFORMED, PIPE_REASON_NONE);
        return;
    }
    handle_command(p);
}

// A decode failure fails the pipe with the decoder's code. A nonzero result from the peer fails it
// with that result as the code.
static void on_handshake_resp(p2p_pipe *p) {
    p2p_cmd_handshake_resp rec;
    memset(&rec, 0, sizeof rec);
    int rc = p2p_cmd_decode_handshake_resp(p->body, p->body_len, &rec);
    if (rc != 0 || rec.result != 0) {
        fail_with(p, rc != 0 ? rc : (int32_t)rec.result, PIPE_REASON_NONE);
        return;
    }
    p->is_handshake_ok = 1;
    // If interest cannot be queued, the pipe has already failed inside queue_unit.
    if (send_interested(p) != 0) {
        return;
    }
    // The state is set to handshake-ok first, so set_state sees a real transition into
    // downloading. An unchoke that arrived before the handshake reply only set is_unchoke, and
    // here it takes effect.
    p->state = PIPE_HANDSHAKE_OK;
    set_state(p, p->is_unchoke ? PIPE_DOWNLOADING : PIPE_CHOKED);
}

// Replaces the peer's held ranges with the ones just received, then keeps only the assigned ranges
// the peer actually has.
static void on_interested_resp(p2p_pipe *p, uint32_t version) {
    p2p_cmd_interested_resp rec;
    memset(&rec, 0, sizeof rec);
    int rc = p2p_cmd_decode_interested_resp(p->body, p->body_len, &rec);
    if (rc != 0) {
        fail_with(p, rc, PIPE_REASON_NONE);
        return;
    }
    // held is rebuilt from scratch, so each response replaces the last one instead of adding to
    // it.
    range_list_clear(&p->held);
    for (uint32_t i = 0; i < rec.count; i++) {
        range r = {rec.ranges[i].offset, rec.ranges[i].length};
        range_list_add(&r, &p->held, nullptr, &g_rl_at);
    }
    p2p_cmd_release(&rec.hdr);
    // Assigned ranges that the peer does not hold are removed, so requests only ask for bytes the
    // peer has announced.
    range_list_intersect(&p->assigned, &p->held);
    // Peers with a version below 58 send no separate unchoke, so their range answer is taken as
    // the unchoke.
    if (version < 58) {
        p->is_unchoke = 1;
        if (p->state == PIPE_CHOKED || p->state == PIPE_HANDSHAKE_OK) {
            set_state(p, PIPE_DOWNLOADING);
            return;
        }
    }
    // An unchoke that came before these ranges found nothing to offer this
    // pipe; now that they are known it asks again rather than idle a tick.
    if (p->state == PIPE_DOWNLOADING && p->assigned.count == 0) {
        want_work(p);
    }
}

// Accepts a data command only if it answers a range that is still requested. It counts and hands
// on the payload only while downloading and within the assignment, then keeps the request pipeline
// full.
static void on_data(p2p_pipe *p, uint32_t version) {
    p2p_cmd_data rec;
    memset(&rec, 0, sizeof rec);
    int rc = p2p_cmd_decode_data(p->body, p->body_len, &rec);
    if (rc != 0) {
        fail_with(p, rc, PIPE_REASON_NONE);
        return;
    }
    // Data with a nonzero flag, from a peer below version 54, or with no bytes is ignored without
    // failing the pipe.
    if (rec.flag != 0 || version < 54 || rec.length == 0) {
        return;
    }
    range r = {rec.offset, rec.length};
    if (range_list_contains(&r, &p->requested) == VX_ERR_BAD_ARGUMENT) {
        return;
    }
    // The range leaves requested before the state check, so data that arrives late still frees its
    // slot in the outstanding total.
    range_list_sub(&r, &p->requested, nullptr, &g_rl_at);
    // Only a range that lies wholly within the assignment, where contains returns 1, is delivered
    // to the task.
    if (p->state != PIPE_DOWNLOADING || range_list_contains(&r, &p->assigned) != 1) {
        return;
    }
    p->data_tick = p2p_pipe_now();
    p->total_recv_bytes += rec.length;
    range_list_sub(&r, &p->assigned, nullptr, &g_rl_at);
    if (p->task != nullptr && p->ops != nullptr && p->ops->on_data != nullptr) {
        p->ops->on_data(p->task, p, rec.offset, rec.length, rec.payload);
    }
    // The task's on_data callback may have changed the pipe's state, so it is checked again before
    // more requests are sent.
    if (p->state != PIPE_DOWNLOADING) {
        return;
    }
    if (p->assigned.count > 0) {
        p2p_pipe_request_more(p, nullptr);
    } else {
        want_work(p);
    }
}

// Dispatches one complete command held in p->body by its type. It then arms the next header read,
// which does nothing if the command moved the pipe out of the receiving states.
static void handle_command(p2p_pipe *p) {
    p2p_cmd_header hdr;
    memset(&hdr, 0, sizeof hdr);
    // The header is decoded a second time from the body copy only to get the type and version. A
    // decode error leaves hdr zeroed, and the default case absorbs it.
    p2p_cmd_decode_header(p->body, p->body_len, &hdr);
    switch (hdr.type) {
        case P2P_CMD_HANDSHAKE_RESP:
            on_handshake_resp(p);
            break;
        case P2P_CMD_INTERESTED:
            send_interested_resp(p);
            break;
        case P2P_CMD_INTERESTED_RESP:
            on_interested_resp(p, hdr.version);
            break;
        case P2P_CMD_DATA:
            on_data(p, hdr.version);
            break;
        case P2P_CMD_END_PIPE:
            fail_with(p, PIPE_ERR_END_PIPE, PIPE_REASON_NONE);
            break;
        case P2P_CMD_CHOKE:
            p->is_unchoke = 0;
            if (p->state == PIPE_DOWNLOADING || p->state == PIPE_HANDSHAKE_OK) {
                set_state(p, PIPE_CHOKED);
            }
            break;
        case P2P_CMD_UNCHOKE:
            p->is_unchoke = 1;
            if (p->state == PIPE_CHOKED || p->state == PIPE_HANDSHAKE_OK) {
                set_state(p, PIPE_DOWNLOADING);
            }
            break;
        default:
            break;  // 108 cancel and unknown types
    }
    start_header(p);
}
