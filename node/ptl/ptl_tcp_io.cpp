#include "ptl/ptl_tcp_io.h"

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/vx_errors.h"
#include "ptl/ptl_state.h"
#include "socket_wrapper/socket_interface.h"

// A send not yet completed to its owner, in the order sent.
typedef struct tcp_send {
    uint8_t *buf;
    uint32_t len;
    uint32_t copied;  // bytes of it in the ring (or sent) so far
    tcp_send *next;
} tcp_send;

typedef struct ptl_tcp_io {
    // Outgoing: `count` unsent bytes from `head`, wrapping.
    uint8_t *out;
    uint32_t head;
    uint32_t count;
    uint32_t writing;  // bytes of the posted write; 0 when none
    tcp_send *direct;  // the send the posted write takes straight from its buffer
    int32_t error;     // the first failed write; every later send fails with it
    tcp_send *first;
    tcp_send *last;
    uint32_t done_msg;    // zero-time message completing copied sends
    uint32_t linger_msg;  // the close's bound while unsent bytes drain
    uint32_t lingering;
    // Incoming: a ring of `in_count` bytes read and not yet taken from
    // `in_head`. While a read is posted, its target (the free run after the
    // filled bytes) stays fixed: takes move only the head.
    uint8_t *in;
    uint32_t in_head;
    uint32_t in_count;
    uint8_t *want;  // the running receive
    uint32_t want_len;
    uint32_t got;
    uint32_t streaming;      // bytes queue up behind the receives
    uint32_t reading;        // a read is posted
    uint32_t read_buffered;  // the posted read goes into `in`
    uint32_t read_ahead;     // it was posted with no receive waiting for it
    int32_t in_error;        // a read ahead's failure, for the next receive past the buffer
    uint32_t error_msg;      // zero-time message reporting in_error to the running receive
} ptl_tcp_io;

// Bytes of all connections' buffers: past the budget a connection goes
// without (writes and reads straight from and into the callers' buffers, a
// hand-off each), so a thousand busy peers cost a bounded amount.
static uint32_t g_buffer_bytes;
static uint32_t g_budget = PTL_TCP_BUFFER_BUDGET;

void ptl_tcp_set_budget(uint32_t bytes) {
    g_budget = bytes;
}

static bool take_buffer(uint32_t size, uint8_t **out) {
    if (g_buffer_bytes + size > g_budget || vx_malloc(size, out) != VX_OK) {
        *out = nullptr;
        return false;
    }
    g_buffer_bytes += size;
    return true;
}

static void give_buffer(uint32_t size, uint8_t **buf) {
    if (*buf != nullptr) {
        vx_free(*buf);
        *buf = nullptr;
        g_buffer_bytes -= size;
    }
}

static ptl_tcp_io *io_of(ptl_connection *c) {
    if (c->tcp_io == nullptr) {
        ptl_tcp_io *io = nullptr;
        if (vx_malloc(sizeof *io, &io) != VX_OK) {
            return nullptr;
        }
        std::memset(io, 0, sizeof *io);
        c->tcp_io = io;
    }
    return (ptl_tcp_io *)c->tcp_io;
}

static device_op loop_op(ptl_connection *c) {
    device_op op;
    std::memset(&op, 0, sizeof op);
    op.kind = 2;
    op.user_data = c;
    return op;
}

// ---- outgoing ----

static bool send_ready(const ptl_tcp_io *io, const tcp_send *s) {
    return io->error != 0 || s->copied == s->len;
}

static void on_sends_done(device_op *op, int32_t err, int32_t, uint32_t, uint32_t);

static void post_done(ptl_connection *c, ptl_tcp_io *io) {
    if (io->done_msg != 0 || io->first == nullptr || !send_ready(io, io->first)) {
        return;
    }
    device_op op = loop_op(c);
    uint32_t id = 0;
    if (asyn_frame_post_msg(on_sends_done, &op, 1, 0, &id) == VX_OK) {
        io->done_msg = id;
        ptl_conn_op_posted(c);
    }
}

// Copies waiting sends into the ring's free room, oldest first.
static void fill_ring(ptl_tcp_io *io) {
    if (io->out == nullptr) {
        return;
    }
    for (tcp_send *s = io->first; s != nullptr && io->error == 0; s = s->next) {
        while (s->copied < s->len && io->count < PTL_TCP_OUT_SIZE) {
            uint32_t tail = (io->head + io->count) % PTL_TCP_OUT_SIZE;
            // The free run from tail, up to the end or up to head.
            uint32_t room = tail < io->head ? io->head - tail : PTL_TCP_OUT_SIZE - tail;
            uint32_t n = s->len - s->copied < room ? s->len - s->copied : room;
            std::memcpy(io->out + tail, s->buf + s->copied, n);
            s->copied += n;
            io->count += n;
        }
        if (s->copied < s->len) {
            return;
        }
    }
}

static void on_written(int32_t err, uint32_t, uint8_t *, uint32_t bytes, void *user);

static tcp_send *first_uncopied(ptl_tcp_io *io) {
    tcp_send *s = io->first;
    while (s != nullptr && s->copied == s->len) {
        s = s->next;
    }
    return s;
}

static void pump(ptl_connection *c, ptl_tcp_io *io) {
    // A ring only between writes straight from a send's buffer: its bytes
    // must not be copied in while they are being written.
    if (io->out == nullptr && io->direct == nullptr && io->error == 0 &&
        first_uncopied(io) != nullptr) {
        take_buffer(PTL_TCP_OUT_SIZE, &io->out);
    }
    fill_ring(io);
    if (io->writing == 0 && io->error == 0) {
        uint8_t *from = nullptr;
        uint32_t n = 0;
        if (io->count > 0) {
            from = io->out + io->head;
            n = PTL_TCP_OUT_SIZE - io->head < io->count ? PTL_TCP_OUT_SIZE - io->head : io->count;
        } else if (io->out == nullptr && (io->direct = first_uncopied(io)) != nullptr) {
            from = io->direct->buf + io->direct->copied;
            n = io->direct->len - io->direct->copied;
        }
        int rc = n > 0 ? socket_wrapper_send(c->transport.socket, from, n, on_written, c) : VX_OK;
        if (n > 0 && rc == VX_OK) {
            io->writing = n;
            ptl_conn_op_posted(c);
        } else if (rc != VX_OK) {
            io->error = rc;
            io->count = 0;
            io->direct = nullptr;
        }
    }
    post_done(c, io);
}

static void end_linger(ptl_connection *c, ptl_tcp_io *io) {
    if (!io->lingering || (io->count > 0 && io->error == 0)) {
        return;
    }
    io->lingering = 0;
    if (io->linger_msg != 0) {
        asyn_frame_cancel_msg(io->linger_msg);
    }
    // The close held back: now the other operations go.
    socket_wrapper_cancel_tcp(c->transport.socket);
}

static void on_written(int32_t err, uint32_t, uint8_t *, uint32_t bytes, void *user) {
    ptl_connection *c = (ptl_connection *)user;
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    io->writing = 0;
    tcp_send *direct = io->direct;
    io->direct = nullptr;
    if (err == 0 && direct != nullptr && bytes <= direct->len - direct->copied) {
        direct->copied += bytes;
    } else if (err == 0 && direct == nullptr && bytes <= io->count) {
        io->head = (io->head + bytes) % PTL_TCP_OUT_SIZE;
        io->count -= bytes;
    } else if (io->error == 0) {
        io->error = err != 0 ? err : -1;
        io->count = 0;
    }
    pump(c, io);
    if (io->count == 0 && io->writing == 0) {
        // Drained: an idle connection holds no ring.
        give_buffer(PTL_TCP_OUT_SIZE, &io->out);
    }
    end_linger(c, io);
    ptl_conn_op_done(c);
}

static void on_sends_done(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    ptl_connection *c = (ptl_connection *)op->user_data;
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    io->done_msg = 0;
    // A zero-time message reports its expiry (-1): that is its success.
    int32_t result = err == -1 ? 0 : err;
    // A completion may send again (appending, and posting a new message) or
    // close; the pending message keeps the record alive until the end.
    while (io->first != nullptr && (result != 0 || send_ready(io, io->first))) {
        tcp_send *s = io->first;
        io->first = s->next;
        if (io->first == nullptr) {
            io->last = nullptr;
        }
        int32_t e = result != 0 ? result : (s->copied == s->len ? 0 : io->error);
        uint32_t bytes = e == 0 ? s->len : 0;
        vx_free(s);
        ptl_conn_emit(c, c->slots.sent, e, bytes);
    }
    ptl_conn_op_done(c);
}

int ptl_tcp_send(ptl_connection *c, uint8_t *buf, uint32_t len) {
    ptl_tcp_io *io = io_of(c);
    if (io == nullptr) {
        return VX_ERR_NO_MEMORY;
    }
    tcp_send *s = nullptr;
    int rc = vx_malloc(sizeof *s, &s);
    if (rc != VX_OK) {
        return rc;
    }
    *s = tcp_send{buf, len, 0, nullptr};
    (io->last != nullptr ? io->last->next : io->first) = s;
    io->last = s;
    pump(c, io);
    return VX_OK;
}

static void on_linger_end(device_op *op, int32_t err, int32_t, uint32_t, uint32_t) {
    ptl_connection *c = (ptl_connection *)op->user_data;
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    io->linger_msg = 0;
    if (err == -1 && io->lingering) {
        // The peer took nothing for the whole bound: give the bytes up.
        io->lingering = 0;
        socket_wrapper_cancel_tcp(c->transport.socket);
    }
    ptl_conn_op_done(c);
}

bool ptl_tcp_linger(ptl_connection *c) {
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    // Sends not in the ring yet imply a full one: count covers them.
    if (io == nullptr || io->error != 0 || io->count == 0) {
        return false;
    }
    if (io->lingering) {
        return true;
    }
    device_op op = loop_op(c);
    uint32_t id = 0;
    if (asyn_frame_post_msg(on_linger_end, &op, 1, PTL_TCP_LINGER_MS, &id) != VX_OK) {
        return false;
    }
    io->linger_msg = id;
    io->lingering = 1;
    ptl_conn_op_posted(c);
    return true;
}

// ---- incoming ----

static uint32_t in_tail(const ptl_tcp_io *io) {
    return (io->in_head + io->in_count) % PTL_TCP_IN_SIZE;
}

// The free run after the filled bytes, up to the end or up to the head.
static uint32_t in_room(const ptl_tcp_io *io) {
    if (io->in_count == PTL_TCP_IN_SIZE) {
        return 0;
    }
    uint32_t tail = in_tail(io);
    return tail < io->in_head ? io->in_head - tail : PTL_TCP_IN_SIZE - tail;
}

uint32_t ptl_tcp_take_buffered(ptl_connection *c, uint8_t *buf, uint32_t len) {
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    if (io == nullptr || io->in_count == 0) {
        return 0;
    }
    uint32_t n = io->in_count < len ? io->in_count : len;
    uint32_t first = PTL_TCP_IN_SIZE - io->in_head < n ? PTL_TCP_IN_SIZE - io->in_head : n;
    std::memcpy(buf, io->in + io->in_head, first);
    std::memcpy(buf + first, io->in, n - first);
    io->in_head = (io->in_head + n) % PTL_TCP_IN_SIZE;
    io->in_count -= n;
    return n;
}

void ptl_tcp_give_back(ptl_connection *c, uint32_t n) {
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    if (io != nullptr && n <= PTL_TCP_IN_SIZE - io->in_count) {
        io->in_head = (io->in_head + PTL_TCP_IN_SIZE - n) % PTL_TCP_IN_SIZE;
        io->in_count += n;
    }
}

static void on_read(int32_t err, uint32_t, uint8_t *, uint32_t bytes, void *user);

// Posts the next read. While bytes queue up behind the receives it goes into
// the ring; otherwise (an idle connection waiting for its next command, or a
// receive too long for the ring) straight into the caller's buffer, holding
// no buffer.
static int post_read(ptl_connection *c, ptl_tcp_io *io) {
    if (io->streaming && io->in == nullptr && !take_buffer(PTL_TCP_IN_SIZE, &io->in)) {
        io->streaming = 0;
    }
    bool long_rest = io->want != nullptr && io->want_len - io->got >= PTL_TCP_IN_SIZE;
    io->read_buffered = io->streaming && !(long_rest && io->in_count == 0);
    io->read_ahead = io->want == nullptr;
    uint8_t *to = io->want + io->got;
    uint32_t room = io->want_len - io->got;
    if (io->read_buffered) {
        if (io->in_count == 0) {
            io->in_head = 0;  // one run of the whole ring
        }
        to = io->in + in_tail(io);
        room = in_room(io);
    }
    int rc = socket_wrapper_recv_some(c->transport.socket, to, room, on_read, c);
    if (rc == VX_OK) {
        io->reading = 1;
        ptl_conn_op_posted(c);
    }
    return rc;
}

// While the stream flows, the next read runs while the kernel thread takes
// the bytes of the last one, so reading and taking overlap. It waits for a
// quarter of the ring to be free (or for the run up to its end) so reads stay
// large.
static void read_ahead(ptl_connection *c, ptl_tcp_io *io) {
    uint32_t room = in_room(io);
    bool to_end = room > 0 && in_tail(io) + room == PTL_TCP_IN_SIZE;
    if (io->reading || !io->streaming || io->in == nullptr || io->in_count == 0 ||
        io->in_error != 0 || c->closing || room == 0 || (room < PTL_TCP_IN_SIZE / 4 && !to_end)) {
        return;
    }
    // A failure here only leaves the next receive to post its own read.
    post_read(c, io);
}

void ptl_tcp_read_ahead(ptl_connection *c) {
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    if (io != nullptr) {
        read_ahead(c, io);
    }
}

// Ends the running receive with err (0: complete) and what it got.
static void finish_receive(ptl_connection *c, ptl_tcp_io *io, int32_t err) {
    uint32_t got = io->got;
    io->want = nullptr;
    io->want_len = 0;
    io->got = 0;
    c->recv_from_preread = 0;
    ptl_conn_emit(c, c->slots.received, err, got);
}

static void release_in_if_idle(ptl_tcp_io *io) {
    if (!io->streaming && !(io->reading && io->read_buffered) && io->in_count == 0) {
        give_buffer(PTL_TCP_IN_SIZE, &io->in);
    }
}

static void on_read(int32_t err, uint32_t, uint8_t *, uint32_t bytes, void *user) {
    ptl_connection *c = (ptl_connection *)user;
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    io->reading = 0;
    bool ahead = io->read_ahead != 0;
    io->read_ahead = 0;
    if (err == -1 && ahead) {
        // Posted before the running receive (if any) began: its time-out is
        // not that receive's. An idle connection then holds no buffer.
        err = 0;
        bytes = 0;
        io->streaming = io->in_count > 0 || io->want != nullptr ? io->streaming : 0;
    }
    if (err == 0 && io->read_buffered) {
        io->in_count += bytes <= in_room(io) ? bytes : 0;
        if (io->want != nullptr) {
            io->got += ptl_tcp_take_buffered(c, io->want + io->got, io->want_len - io->got);
            if (io->in_count == 0 && bytes > 0) {
                // Nothing was queued behind this receive.
                io->streaming = 0;
            }
        }
    } else if (err == 0 && io->want != nullptr) {
        uint32_t asked = io->want_len - io->got;
        io->got += bytes <= asked ? bytes : asked;
        // A sizeable read filled at once: more is likely waiting.
        io->streaming = bytes >= asked && asked >= PTL_TCP_STREAM_MIN;
    } else if (err != 0 && io->want == nullptr) {
        io->in_error = err;  // reported once the buffered bytes are taken
        err = 0;
    }
    if (io->want == nullptr) {
        read_ahead(c, io);
        release_in_if_idle(io);
        ptl_conn_op_done(c);
        return;
    }
    if (err == 0 && io->got < io->want_len && !c->closing) {
        err = post_read(c, io);
        if (err == VX_OK) {
            release_in_if_idle(io);
            ptl_conn_op_done(c);
            return;
        }
    }
    if (err == 0 && io->got < io->want_len) {
        err = -2;  // closing: the rest is not read any more
    }
    release_in_if_idle(io);
    finish_receive(c, io, err);
    read_ahead(c, io);
    ptl_conn_op_done(c);
}

static void on_error_msg(device_op *op, int32_t, int32_t, uint32_t, uint32_t) {
    ptl_connection *c = (ptl_connection *)op->user_data;
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    io->error_msg = 0;
    finish_receive(c, io, io->in_error);
    ptl_conn_op_done(c);
}

bool ptl_tcp_recv_rest(ptl_connection *c, uint8_t *buf, uint32_t len, uint32_t got, int *rc) {
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    bool pending = io != nullptr && (io->reading || io->in_error != 0);
    if (len - got >= PTL_TCP_IN_SIZE && !pending) {
        return false;
    }
    io = io_of(c);
    if (io == nullptr) {
        *rc = VX_ERR_NO_MEMORY;
        return true;
    }
    if (io->want != nullptr) {
        // Bytes read ahead for one receive would be taken by the other.
        *rc = VX_ERR_BAD_ARGUMENT;
        return true;
    }
    io->want = buf;
    io->want_len = len;
    io->got = got;
    if (io->in_error != 0) {
        // The stream ended behind the buffered bytes: the receive ends with it.
        device_op op = loop_op(c);
        uint32_t id = 0;
        *rc = asyn_frame_post_msg(on_error_msg, &op, 1, 0, &id);
        if (*rc == VX_OK) {
            io->error_msg = id;
            ptl_conn_op_posted(c);
        }
    } else if (io->reading) {
        *rc = VX_OK;  // the read ahead serves it when it comes
    } else {
        *rc = post_read(c, io);
    }
    if (*rc != VX_OK) {
        io->want = nullptr;
        io->want_len = 0;
        io->got = 0;
    }
    return true;
}

void ptl_tcp_io_free(ptl_connection *c) {
    ptl_tcp_io *io = (ptl_tcp_io *)c->tcp_io;
    if (io == nullptr) {
        return;
    }
    while (io->first != nullptr) {
        tcp_send *s = io->first;
        io->first = s->next;
        vx_free(s);
    }
    give_buffer(PTL_TCP_OUT_SIZE, &io->out);
    give_buffer(PTL_TCP_IN_SIZE, &io->in);
    vx_free(io);
    c->tcp_io = nullptr;
}
