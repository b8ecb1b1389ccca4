// The select thread: performs socket operations when their sockets are ready.
//
// Each socket with queued operations has a record of its own here (read and
// write FIFOs, its table entry), separate from the kernel's record, so each
// thread owns the data it changes. The head of a FIFO is attempted once per
// readiness; a request for an empty FIFO is attempted at once.
#include <cerrno>

#include "asyn_frame/device.h"
#include "common/map.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_poll.h"
#include "platform/vx_socket.h"

// While spinning, the sockets are looked at SELECT_SPIN_US / SELECT_LOOK_US = 12 times.
enum {
    SELECT_TABLE_SIZE = 1024,
    SELECT_WAIT_MS = 5,
    SELECT_SPIN_US = 50,
    SELECT_LOOK_US = 4,  // the sockets are polled this often while spinning
    WANT_READ = 0x300,
    WANT_WRITE = 0x10,
    SIDE_READ = 0,
    SIDE_WRITE = 1,
};

// wanted holds the interest bits of the non-empty FIFOs, and ready holds the bits found ready in
// the current pass. reserved is 1 for the pass in which poll reports the descriptor invalid.
typedef struct select_entry {
    int32_t socket;  // -1 free
    uint32_t reserved;
    uint16_t wanted;
    uint16_t ready;
} select_entry;

// head and tail are indexed by SIDE_READ and SIDE_WRITE. entry is the record's table index, or -1
// while it has none.
typedef struct select_socket {
    uint32_t socket;
    asyn_msg *head[2];
    asyn_msg *tail[2];
    int32_t entry;
} select_socket;

// table and records are parallel arrays indexed by entry. first_free is the lowest free entry and
// equals capacity when the table is full. highest_used bounds every scan and is -1 when the table
// is empty. fds and fd_entry are rebuilt each pass, with fd_entry[i] naming the entry behind
// fds[i].
static struct {
    select_entry table[SELECT_TABLE_SIZE];
    select_socket *records[SELECT_TABLE_SIZE];
    int32_t capacity;
    int32_t first_free;
    int32_t highest_used;
    map sockets;
    vx_pollfd fds[SELECT_TABLE_SIZE];
    int32_t fd_entry[SELECT_TABLE_SIZE];
    bool busy;  // the last pass found a ready socket or a request
} g_select;

static void table_init() {
    for (int32_t i = 0; i < SELECT_TABLE_SIZE; i++) {
        g_select.table[i] = select_entry{-1, 0, 0, 0};
        g_select.records[i] = nullptr;
    }
    g_select.capacity = SELECT_TABLE_SIZE;
    g_select.first_free = 0;
    g_select.highest_used = -1;
    g_select.busy = false;
    map_init(&g_select.sockets, device_compare_key);
}

int select_thread_reset() {
    map_node *node = nullptr;
    map_next_node(&g_select.sockets.header, &g_select.sockets, &node);
    while (node != &g_select.sockets.header) {
        vx_free(((map_pair *)node->item)->value);
        map_next_node(node, &g_select.sockets, &node);
    }
    map_clear_pairs(&g_select.sockets);
    table_init();
    return VX_OK;
}

// ---- table entries ----

static void entry_free(int32_t e) {
    g_select.table[e] = select_entry{-1, 0, 0, 0};
    g_select.records[e] = nullptr;
    if (e < g_select.first_free) {
        g_select.first_free = e;
    }
    // Shrinks highest_used past trailing free entries. For example, with 0 to 5 in use and 4
    // already freed, freeing 5 lowers it to 3.
    while (g_select.highest_used >= 0 && g_select.table[g_select.highest_used].socket < 0) {
        g_select.highest_used--;
    }
}

static int entry_add(select_socket *rec, uint16_t wanted) {
    if (wanted == 0) {
        return ASYN_ERR_NO_INTEREST;
    }
    int32_t e = g_select.first_free;
    if (e >= g_select.capacity) {
        return ASYN_ERR_TABLE_FULL;
    }
    g_select.table[e] = select_entry{(int32_t)rec->socket, 0, wanted, 0};
    g_select.records[e] = rec;
    rec->entry = e;
    if (e > g_select.highest_used) {
        g_select.highest_used = e;
    }
    // Every entry below e is in use, since e was the lowest free one, so the search only goes
    // upward. For example, with 0 to 3 and 5 in use, taking 4 moves first_free to 6.
    int32_t next = e + 1;
    while (next < g_select.capacity && g_select.table[next].socket >= 0) {
        next++;
    }
    g_select.first_free = next;
    return VX_OK;
}

// Finds the socket's record, or creates an empty one without a table entry. If the map insert
// fails, the new record is freed and the error returned.
static int record_get(uint32_t s, select_socket **out) {
    void *found = nullptr;
    if (map_find_pair_value(&g_select.sockets, (void *)(uintptr_t)s, &found) == VX_OK) {
        *out = (select_socket *)found;
        return VX_OK;
    }
    select_socket *rec = nullptr;
    int rc = vx_malloc(sizeof *rec, &rec);
    if (rc != VX_OK) {
        return rc;
    }
    *rec = select_socket{s, {nullptr, nullptr}, {nullptr, nullptr}, -1};
    map_pair pair = {(void *)(uintptr_t)s, rec};
    rc = map_insert_pair(&g_select.sockets, &pair);
    if (rc != VX_OK) {
        vx_free(rec);
        return rc;
    }
    *out = rec;
    return VX_OK;
}

// Sets the entry's interest from the FIFOs; a record with neither goes.
static int record_update(select_socket *rec) {
    uint16_t wanted = (uint16_t)((rec->head[SIDE_READ] ? WANT_READ : 0) |
                                 (rec->head[SIDE_WRITE] ? WANT_WRITE : 0));
    // The record is freed here, so callers must not use rec after an update that empties both
    // FIFOs.
    if (wanted == 0) {
        if (rec->entry >= 0) {
            entry_free(rec->entry);
        }
        map_erase_pair(&g_select.sockets, (void *)(uintptr_t)rec->socket);
        vx_free(rec);
        return VX_OK;
    }
    if (rec->entry < 0) {
        // A table-full error leaves the record mapped with entry -1, to be retried on a later
        // update.
        return entry_add(rec, wanted);
    }
    g_select.table[rec->entry].wanted = wanted;
    return VX_OK;
}

// ---- FIFOs ----

static void fifo_append(select_socket *rec, int side, asyn_msg *msg) {
    msg->fifo_next = nullptr;
    if (rec->tail[side] == nullptr) {
        rec->head[side] = msg;
    } else {
        rec->tail[side]->fifo_next = msg;
    }
    rec->tail[side] = msg;
}

// Walks the FIFO and, when msg was last, moves the tail back; a message not on the FIFO is left
// alone.
static void fifo_remove(select_socket *rec, int side, asyn_msg *msg) {
    asyn_msg *prev = nullptr;
    for (asyn_msg *m = rec->head[side]; m != nullptr; prev = m, m = m->fifo_next) {
        if (m == msg) {
            (prev == nullptr ? rec->head[side] : prev->fifo_next) = m->fifo_next;
            if (rec->tail[side] == m) {
                rec->tail[side] = prev;
            }
            m->fifo_next = nullptr;
            return;
        }
    }
}

static bool aborted(const asyn_msg *msg) {
    uint8_t s = msg->state.load() & ASYN_STATE_MASK;
    return s == ASYN_STATE_CANCELLED || s == ASYN_STATE_TIMED_OUT;
}

static void deliver(asyn_msg *msg) {
    // take_request reads device_seen: 0 for a new operation, 1 while queued on a FIFO, 2 once
    // delivered.
    msg->device_seen = 2;
    device_deliver(&g_select_device, msg);
}

static void finish_performed(asyn_msg *msg, int result) {
    msg->result = result;
    msg->performed = 1;
    deliver(msg);
}

// Attempts the head of one FIFO of a ready socket.
static int service_side(select_socket *rec, int side, bool invalid) {
    // A side is marked ready only while its FIFO is non-empty, so an empty head here ends the
    // thread through select_thread_main.
    asyn_msg *msg = rec->head[side];
    if (msg == nullptr) {
        return ASYN_ERR_READY_WITHOUT_OP;
    }
    int done = 0;
    if (invalid) {
        msg->result = EBADF;  // a closed descriptor would report ready for ever
        done = 1;
    } else {
        device_op_lookup(msg->op.op_code)->perform(msg, &done);
    }
    // An aborted operation leaves the FIFO even if it did not finish, and is delivered with
    // performed 0. The next one in line then becomes the head.
    if (done || aborted(msg)) {
        fifo_remove(rec, side, msg);
        msg->performed = (uint8_t)done;
        deliver(msg);
        return record_update(rec);
    }
    return VX_OK;
}

// One request from the kernel: a new operation or an abort.
static int take_request(asyn_msg *msg) {
    if (msg->device_seen == 2) {
        deliver(msg);  // the abort's own delivery; the result went already
        return VX_OK;
    }
    const device_op_entry *entry = device_op_lookup(msg->op.op_code);
    // Unknown op codes and other devices' operations are errors that stop the thread.
    if (entry == nullptr || entry->device != DEVICE_KIND_SELECT) {
        return ASYN_ERR_NOT_A_SOCKET_OP;
    }
    int side = entry->write_side ? SIDE_WRITE : SIDE_READ;
    if (msg->device_seen == 1) {
        // Aborted while queued: one delivery for the operation, one for the abort.
        select_socket *rec = nullptr;
        // A record stays in place while any message is queued on it, so this finds it rather than
        // creating one.
        record_get(msg->op.handle, &rec);
        fifo_remove(rec, side, msg);
        deliver(msg);
        deliver(msg);
        return record_update(rec);
    }
    if (aborted(msg)) {
        deliver(msg);
        return VX_OK;
    }
    select_socket *rec = nullptr;
    int rc = record_get(msg->op.handle, &rec);
    if (rc != VX_OK) {
        finish_performed(msg, rc);
        return VX_OK;
    }
    if (rec->head[side] == nullptr) {
        int done = 0;
        entry->perform(msg, &done);
        // Done at once: the update drops the record that record_get may have just created, if the
        // other side is empty too.
        if (done) {
            finish_performed(msg, msg->result);
            return record_update(rec);
        }
    }
    fifo_append(rec, side, msg);
    msg->device_seen = 1;
    rc = record_update(rec);
    // The socket cannot be polled, so the operation is taken back off and completed with the
    // error. The second update may free the record.
    if (rc != VX_OK) {
        fifo_remove(rec, side, msg);
        finish_performed(msg, rc);
        record_update(rec);
    }
    return VX_OK;
}

static int select_pass(device_thread *dev) {
    uint32_t n = 0;
    for (int32_t e = 0; e <= g_select.highest_used; e++) {
        const select_entry *entry = &g_select.table[e];
        if (entry->socket >= 0 && entry->wanted != 0) {
            g_select.fds[n].fd = entry->socket;
            g_select.fds[n].events = (uint16_t)(((entry->wanted & WANT_READ) ? VX_POLL_IN : 0) |
                                                ((entry->wanted & WANT_WRITE) ? VX_POLL_OUT : 0));
            g_select.fds[n].revents = 0;
            g_select.fd_entry[n] = e;
            n++;
        }
    }
    // After work, the kernel's next request or a waiting socket's readiness
    // usually follows within microseconds: look without sleeping first, then
    // check the request event briefly, looking at the sockets again every few
    // microseconds, and only then sleep in poll.
    uint32_t ready = 0;
    int rc = VX_OK;
    bool sleep = true;
    // Only after a pass that did work: a zero-timeout poll, then up to 12 looks at the request
    // event, polling the sockets between looks. The spin stops on a ready socket or a fired
    // request.
    if (g_select.busy) {
        rc = vx_poll(g_select.fds, n, nullptr, 0, &ready);
        for (uint32_t i = 0; i < SELECT_SPIN_US / SELECT_LOOK_US && rc == VX_OK && ready == 0;
             i++) {
            uint32_t fired;
            if (vx_event_spin_any(&dev->request_event, 1, SELECT_LOOK_US, &fired) == VX_OK) {
                sleep = false;
                break;
            }
            if (n > 0) {
                rc = vx_poll(g_select.fds, n, nullptr, 0, &ready);
            }
        }
        sleep = sleep && rc == VX_OK && ready == 0;
    }
    if (rc == VX_OK && sleep) {
        // The request event cuts this 5 ms wait short when a new request arrives.
        rc = vx_poll(g_select.fds, n, dev->request_event, SELECT_WAIT_MS, &ready);
    }
    if (rc != VX_OK) {
        return rc;
    }
    g_select.busy = ready > 0;
    // Hang-up, error and invalid reports count for both sides, so the head operation runs and
    // receives the socket's error. The mask by wanted keeps only sides with queued work.
    for (uint32_t i = 0; i < n && ready > 0; i++) {
        uint16_t re = g_select.fds[i].revents;
        select_entry *entry = &g_select.table[g_select.fd_entry[i]];
        uint16_t flags = 0;
        if (re & (VX_POLL_IN | VX_POLL_HUP | VX_POLL_ERR | VX_POLL_NVAL)) {
            flags |= WANT_READ;
        }
        if (re & (VX_POLL_OUT | VX_POLL_HUP | VX_POLL_ERR | VX_POLL_NVAL)) {
            flags |= WANT_WRITE;
        }
        entry->ready = (uint16_t)(flags & entry->wanted);
        if (re & VX_POLL_NVAL) {
            entry->reserved = 1;
        }
    }
    // The table is walked, not fds, and each entry's flags are cleared before servicing, because
    // servicing can free entries; free entries carry no flags.
    for (int32_t e = 0; e <= g_select.highest_used; e++) {
        select_entry *entry = &g_select.table[e];
        uint16_t flags = entry->ready;
        bool invalid = entry->reserved != 0;
        entry->ready = 0;
        entry->reserved = 0;
        select_socket *rec = g_select.records[e];
        if (flags & WANT_READ) {
            rc = service_side(rec, SIDE_READ, invalid);
            if (rc != VX_OK) {
                return rc;
            }
        }
        // The read side may have emptied the record away.
        if ((flags & WANT_WRITE) && g_select.records[e] == rec) {
            rc = service_side(rec, SIDE_WRITE, invalid);
            if (rc != VX_OK) {
                return rc;
            }
        }
    }
    // Resetting before draining means a request queued during the drain sets the event again and
    // wakes the next poll.
    vx_event_reset(dev->request_event);
    // While the table is full, requests wait in the queue until an entry frees.
    while (g_select.first_free < g_select.capacity && dev->state.load() == DEVICE_RUNNING) {
        asyn_msg *msg = nullptr;
        device_take_request(dev, &msg);
        if (msg == nullptr) {
            break;
        }
        g_select.busy = true;
        rc = take_request(msg);
        if (rc != VX_OK) {
            return rc;
        }
    }
    return VX_OK;
}

// Only a ready socket without an operation, or a request that is not a socket operation, stops the
// loop, recording the error in dev->error. Other errors just start the next pass.
uint32_t select_thread_main(void *arg) {
    device_thread *dev = (device_thread *)arg;
    table_init();
    device_thread_set_state(dev, DEVICE_RUNNING);
    while (dev->state.load() == DEVICE_RUNNING) {
        int rc = select_pass(dev);
        if (rc == ASYN_ERR_READY_WITHOUT_OP || rc == ASYN_ERR_NOT_A_SOCKET_OP) {
            dev->error = rc;
            break;
        }
    }
    device_thread_set_state(dev, DEVICE_ENDED);
    return 0;
}

// ---- operations ----

int select_accept_perform(asyn_msg *msg, int *done) {
    asyn_accept_params *p = (asyn_accept_params *)msg->op.params;
    vx_socket s = VX_INVALID_SOCKET;
    vx_sockaddr peer = {};
    int rc = vx_socket_accept((vx_socket)msg->op.handle, &s, &peer);
    *done = rc != VX_WOULD_BLOCK;
    msg->result = rc;
    if (rc == VX_OK) {
        p->new_socket = (uint32_t)s;
        p->family = peer.family;
        p->port = peer.port;
        p->ip = peer.ip;
    }
    return VX_OK;
}

// Moves bytes until the buffer is done, or any moved with partial_ok.
static int stream_step(asyn_msg *msg, int *done, int sending) {
    asyn_stream_params *p = (asyn_stream_params *)msg->op.params;
    // p->done is kept between attempts, so a buffer partly moved on one readiness resumes where it
    // stopped.
    vx_socket s = (vx_socket)msg->op.handle;
    *done = 0;
    msg->result = VX_OK;
    while (p->done < p->len) {
        uint32_t n = 0;
        int rc = sending ? vx_socket_send(&n, s, p->buf + p->done, p->len - p->done)
                         : vx_socket_recv(&n, s, p->buf + p->done, p->len - p->done);
        if (rc == VX_WOULD_BLOCK) {
            return VX_OK;
        }
        if (rc != VX_OK) {
            msg->result = rc;
            *done = 1;
            return VX_OK;
        }
        // A zero-byte receive means the peer closed; a zero-byte send leaves the operation queued.
        if (n == 0) {
            if (!sending) {
                msg->result = ASYN_ERR_PEER_CLOSED;
                *done = 1;
            }
            return VX_OK;
        }
        p->done += n;
        device_traffic_add(1, !sending, n);
        // With partial_ok, the first non-zero transfer completes the operation. For example, with
        // len 100 and 40 bytes received, done becomes 40 and the operation ends.
        if (p->partial_ok) {
            break;
        }
    }
    *done = 1;
    return VX_OK;
}

int select_recv_perform(asyn_msg *msg, int *done) {
    return stream_step(msg, done, 0);
}

int select_send_perform(asyn_msg *msg, int *done) {
    return stream_step(msg, done, 1);
}

int select_recvfrom_perform(asyn_msg *msg, int *done) {
    asyn_dgram_params *p = (asyn_dgram_params *)msg->op.params;
    vx_sockaddr from = p->addr;
    uint32_t n = 0;
    int rc = vx_socket_recvfrom(p->buf, &from, &n, (vx_socket)msg->op.handle, p->len);
    *done = rc != VX_WOULD_BLOCK;
    msg->result = rc;
    if (rc == VX_OK) {
        p->count = n;
        p->addr = from;
        device_traffic_add(0, 1, n);
    } else {
        p->count = 0;  // a datagram longer than the buffer is refused, not cut
    }
    return VX_OK;
}

int select_sendto_perform(asyn_msg *msg, int *done) {
    asyn_dgram_params *p = (asyn_dgram_params *)msg->op.params;
    uint32_t n = 0;
    int rc = vx_socket_sendto(&n, (vx_socket)msg->op.handle, p->buf, p->len, &p->addr);
    *done = rc != VX_WOULD_BLOCK;
    msg->result = rc;
    if (rc == VX_OK) {
        p->count = n;
        device_traffic_add(0, 0, n);
    }
    return VX_OK;
}

int select_connect_perform(asyn_msg *msg, int *done) {
    asyn_connect_params *p = (asyn_connect_params *)msg->op.params;
    vx_socket s = (vx_socket)msg->op.handle;
    // The first attempt starts the connect. If it would block, or there are no params, the
    // operation waits for writability, and the second attempt reads the outcome.
    if (msg->attempts == 0) {
        msg->attempts = 1;
        int rc = p != nullptr ? vx_socket_connect(s, &p->addr) : VX_WOULD_BLOCK;
        *done = rc != VX_WOULD_BLOCK;
        msg->result = rc;
        return VX_OK;
    }
    // Writable: the connect ended; its outcome is the socket's pending error.
    msg->result = vx_socket_get_error(s);
    *done = 1;
    return VX_OK;
}
