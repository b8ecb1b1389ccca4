// Messages on the kernel thread: posting, starting, completing, cancelling.
#include <cstring>
#include <new>

#include "asyn_frame/asyn_kernel.h"
#include "asyn_frame/timer_wheel.h"
#include "platform/vx_time.h"

// The one kernel record every function here works on. loop_open fills it and loop_close tears it
// down, and ready_flag makes loop_release_all, loop_close and loop_dispatch do nothing outside
// that span.
asyn_kernel g_kernel;

// Elapsed times are unsigned 32-bit differences of these ticks, so they stay right across wrap:
// start 0xFFFFFFF0 and now 0x10 give 32.
static uint32_t now_tick() {
    uint32_t now = 0;
    vx_time_ms(&now);
    return now;
}

// Messages carrying either marker are never entered in the live table and never get params set up.
// start frees them itself, without a cleanup handler.
static bool is_request(asyn_msg_callback cb) {
    return cb == ASYN_CANCEL_REQUEST || cb == ASYN_SOCKET_CANCEL_REQUEST;
}

// ready_flag is set before any step can fail, so release and close still run on a partly opened
// kernel. rc keeps the first failure, and the steps after it are skipped.
int loop_open() {
    asyn_kernel *k = &g_kernel;
    k->ready_flag = 1;
    k->dispatching = 0;
    list_init(&k->expired);
    list_init(&k->ready);
    live_table_init(&k->live);
    int rc = mempool_create(&k->msg_pool, sizeof(asyn_msg), 256);
    if (rc == VX_OK) {
        rc = queue_init(&k->msg_queue);
    }
    if (rc == VX_OK) {
        rc = vx_event_create_manual(&k->wake_event);
    }
    return rc;
}

static asyn_msg *live_find(uint32_t id) {
    return live_table_find(&g_kernel.live, id);
}

// post builds each message with placement new in pool memory, so the destructor is run by hand
// before the slot goes back.
static void msg_free(asyn_msg *msg) {
    msg->~asyn_msg();
    mempool_free(g_kernel.msg_pool, msg);
}

// Runs the op's cleanup handler and frees the message.
static void release(asyn_msg *msg) {
    // Requests never entered the live table and have no params, so only real messages are erased
    // and cleaned up. A missing table entry or null params skips the handler.
    if (!is_request(msg->callback)) {
        live_table_erase(&g_kernel.live, msg->msg_id);
        const device_op_entry *entry = device_op_lookup(msg->op.op_code);
        if (entry != nullptr && msg->op.params != nullptr) {
            entry->cleanup(entry, msg->op.params);
        }
    }
    msg_free(msg);
}

int loop_release_all() {
    asyn_kernel *k = &g_kernel;
    if (!k->ready_flag) {
        return VX_OK;
    }
    // Requests are in the message queue only; every other message is live.
    void *item = nullptr;
    // The queue is read only if it was ever initialised (read_pos non-null). Non-request messages
    // popped here are left alone, because the live-table walk below releases them.
    while (k->msg_queue.read_pos != nullptr && queue_pop(&k->msg_queue, &item) == VX_OK &&
           item != nullptr) {
        asyn_msg *msg = (asyn_msg *)item;
        if (is_request(msg->callback)) {
            msg_free(msg);
        }
    }
    // The expired and ready lists hold only messages that are also live, so clearing them drops
    // the links and frees no message.
    list_clear(&k->expired);
    list_clear(&k->ready);
    socket_device_free_all();
    // Detached first: each release would otherwise move entries under the walk.
    asyn_msg **slots = nullptr;
    uint32_t n = 0;
    live_table_detach(&k->live, &slots, &n);
    for (uint32_t i = 0; i < n; i++) {
        if (slots[i] != nullptr) {
            // socket_device_free_all has just freed the socket records and their pending lists, so
            // the node this points into is gone.
            slots[i]->sock_node = nullptr;
            release(slots[i]);
        }
    }
    vx_free(slots);
    return VX_OK;
}

int loop_close() {
    asyn_kernel *k = &g_kernel;
    if (!k->ready_flag) {
        return VX_OK;
    }
    queue_uninit(&k->msg_queue);
    vx_handle_close(&k->wake_event);
    live_table_free(&k->live);
    // The pool pointer is cleared before the pool is destroyed. Resetting ready_flag turns later
    // release, close and dispatch calls into no-ops.
    mempool *pool = k->msg_pool;
    k->msg_pool = nullptr;
    if (pool != nullptr) {
        mempool_destroy(pool);
    }
    k->ready_flag = 0;
    return VX_OK;
}

// ---- posting ----

// 2049 unless the op names a table entry performed by the device its type
// routes to (or is a timer), so no device ever gets an op it cannot perform.
static int check_op(const device_op *op) {
    uint16_t type = op->device_type;
    uint16_t code = op->op_code;
    // When both type and code are nonzero, they must share a bit; otherwise the op is refused
    // before the table is looked up.
    if (type != 0 && code != 0 && (type & code) == 0) {
        return ASYN_ERR_BAD_OP;
    }
    // A timer has no device, so it is accepted only with ASYN_DEVICE_NONE.
    if (code == ASYN_OP_TIMER) {
        return type == ASYN_DEVICE_NONE ? (int)VX_OK : (int)ASYN_ERR_BAD_OP;
    }
    const device_op_entry *entry = device_op_lookup(code);
    if (entry == nullptr) {
        return ASYN_ERR_BAD_OP;
    }
    bool routed;
    // Select ops must come typed TCP or UDP, file ops typed FILE, and every other kind must have
    // no device type.
    switch (entry->device) {
        case DEVICE_KIND_SELECT:
            routed = type == ASYN_DEVICE_TCP || type == ASYN_DEVICE_UDP;
            break;
        case DEVICE_KIND_FILE:
            routed = type == ASYN_DEVICE_FILE;
            break;
        default:
            routed = type == ASYN_DEVICE_NONE;
            break;
    }
    if (!routed || (code == ASYN_OP_STORE_REQUEST && !device_store_handler_ready())) {
        return ASYN_ERR_BAD_OP;
    }
    return VX_OK;
}

static int issue_id(uint32_t *out) {
    // Skips 0 and every id still live, so a cancel never reaches the wrong message.
    for (;;) {
        // last_id is a cursor: ids rise until UINT32_MAX, then restart at 1. After 0xFFFFFFFF
        // comes 1, then 2, skipping any still in the live table.
        g_kernel.last_id = g_kernel.last_id == UINT32_MAX ? 1 : g_kernel.last_id + 1;
        if (live_find(g_kernel.last_id) == nullptr) {
            *out = g_kernel.last_id;
            return VX_OK;
        }
    }
}

// Only the kernel thread may post, and only while msgs_open is set. A failure at each step undoes
// the steps already done: setup, the live-table entry, then the queue push.
static int post(asyn_msg_callback callback, const device_op *op, int16_t repeat,
                uint32_t timeout_ms, uint32_t request_id, uint32_t *msg_id_out) {
    asyn_kernel *k = &g_kernel;
    if (!asyn_on_kernel_thread() || !k->msgs_open) {
        return ASYN_ERR_NOT_RUNNING;
    }
    if (callback == nullptr) {
        return ASYN_ERR_NO_CALLBACK;
    }
    if (op == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    bool request = is_request(callback);
    const device_op_entry *entry = nullptr;
    if (!request) {
        int rc = check_op(op);
        if (rc != VX_OK) {
            return rc;
        }
        entry = device_op_lookup(op->op_code);
    }
    void *raw = nullptr;
    int rc = mempool_alloc(k->msg_pool, &raw);
    if (rc != VX_OK) {
        return rc;
    }
    // Zeroing first leaves every field not set below at zero, such as sock, sock_node and
    // device_refs.
    memset(raw, 0, sizeof(asyn_msg));
    asyn_msg *msg = new (raw) asyn_msg();
    msg->callback = callback;
    msg->op = *op;
    msg->op.socket_pending = 0;
    // The caller's params pointer is not stored. params stays null unless setup fills it from
    // op->params, so cleanup only ever sees the message's own params.
    msg->op.params = nullptr;
    msg->repeat = repeat;
    msg->timeout_ms = timeout_ms;
    msg->timer_slot = TIMER_SLOT_NONE;
    if (entry != nullptr) {
        rc = entry->setup(entry, op->params, &msg->op.params);
        if (rc != VX_OK) {
            msg_free(msg);
            return rc;
        }
    }
    if (request) {
        // A cancel request carries its target's id and gets no id of its own.
        msg->msg_id = request_id;
    } else {
        issue_id(&msg->msg_id);
        rc = live_table_insert(&k->live, msg);
        if (rc != VX_OK) {
            // The message is not in the live table yet, so params are cleaned up and the slot
            // freed directly instead of through release.
            if (entry != nullptr && msg->op.params != nullptr) {
                entry->cleanup(entry, msg->op.params);
            }
            msg_free(msg);
            return rc;
        }
    }
    rc = queue_push(&k->msg_queue, msg);
    if (rc != VX_OK) {
        // By now the message is live and set up, so release undoes both.
        release(msg);
        return rc;
    }
    msg->where = ASYN_WHERE_QUEUED;
    // For requests, msg_id_out is left untouched.
    if (msg_id_out != nullptr && !request) {
        *msg_id_out = msg->msg_id;
    }
    // Posted on the kernel thread: the loop skips its wait while messages are queued.
    return VX_OK;
}

int asyn_frame_post_msg(asyn_msg_callback callback, const device_op *op, int16_t repeat,
                        uint32_t timeout_ms, uint32_t *msg_id_out) {
    // Public posting refuses the cancel markers, so only the cancel functions below create
    // requests.
    if (is_request(callback)) {
        return ASYN_ERR_NO_CALLBACK;
    }
    return post(callback, op, repeat, timeout_ms, 0, msg_id_out);
}

int asyn_frame_start_timer(asyn_msg_callback callback, int16_t repeat, uint32_t interval_ms,
                           void *user_data, uint32_t *timer_id_out) {
    // The op is zeroed except for kind and user_data; repeat and interval_ms become the message's
    // repeat count and time-out.
    device_op op = {};
    op.kind = 2;
    op.user_data = user_data;
    return asyn_frame_post_msg(callback, &op, repeat, interval_ms, timer_id_out);
}

int asyn_frame_cancel_msg(uint32_t msg_id) {
    device_op op = {};
    op.kind = 2;
    // The cancel is itself a queued message. cancel_step acts on the target only when the loop
    // dispatches this request; a target already released by then is ignored.
    return post(ASYN_CANCEL_REQUEST, &op, 1, 0, msg_id, nullptr);
}

int asyn_frame_cancel_socket_ops(uint32_t socket, uint16_t device_type) {
    device_op op = {};
    op.kind = 2;
    // The socket number travels in op.handle. The device type is checked when the request starts,
    // not here.
    op.handle = socket;
    op.device_type = device_type;
    return post(ASYN_SOCKET_CANCEL_REQUEST, &op, 1, 0, 0, nullptr);
}

int asyn_frame_get_socket_pending(uint32_t socket, uint16_t device_type, uint32_t *count) {
    if (count == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *count = 0;
    if (device_type != ASYN_DEVICE_TCP && device_type != ASYN_DEVICE_UDP) {
        return ASYN_ERR_WRONG_TYPE;
    }
    if (!asyn_on_kernel_thread() || !g_kernel.ready_flag) {
        return ASYN_ERR_NOT_RUNNING;
    }
    // While the frame stops, the devices are gone: messages still queued are
    // released without starting, so they are not counted either.
    if (g_kernel.msgs_open) {
        // Dispatching first hands off anything still queued, so operations posted on this socket
        // but not yet started are counted too.
        loop_dispatch();
    }
    socket_device *rec = nullptr;
    // create is 0, so a socket with nothing pending has no record and gets a count of 0.
    socket_device_get(socket, 0, &rec);
    *count = rec != nullptr ? rec->pending.count : 0;
    return VX_OK;
}

// ---- starting and completing ----

static void lower_repeat(asyn_msg *msg) {
    // ASYN_REPEAT_FOREVER is never counted down, and zero or below stays as it is. Repeat 3 goes
    // 3, 2, 1 across completions.
    if (msg->repeat != ASYN_REPEAT_FOREVER && msg->repeat > 0) {
        msg->repeat--;
    }
}

static uint8_t low_state(const asyn_msg *msg) {
    return msg->state.load() & ASYN_STATE_MASK;
}

static bool at_device(const asyn_msg *msg) {
    uint8_t s = low_state(msg);
    return s == ASYN_STATE_AT_DEVICE || s == ASYN_STATE_AT_DEVICE2;
}

// where is set only when the insert succeeds, so a caller can fall back to completing the message
// at once.
static int to_ready(asyn_msg *msg) {
    int rc = list_insert(&g_kernel.ready.head, &g_kernel.ready, msg);
    if (rc == VX_OK) {
        msg->where = ASYN_WHERE_READY;
    }
    return rc;
}

static void complete(asyn_msg *msg, int32_t error, uint32_t elapsed);

static void cancel_step(uint32_t id) {
    asyn_msg *msg = live_find(id);
    if (msg == nullptr) {
        return;  // finished, or never issued
    }
    switch (msg->where) {
        case ASYN_WHERE_TIMER:
            // At its device: the timer entry goes and the device is told. The result comes back
            // later through device_result in the cancelled state.
            if (at_device(msg)) {
                timer_remove_msg(msg);
                msg->where = ASYN_WHERE_NONE;
                device_abort(msg, ASYN_STATE_CANCELLED);
            } else if (msg->device_refs.load() == 0) {
                timer_remove_msg(msg);
                msg->repeat = 0;
                msg->state.store(ASYN_STATE_CANCELLED);
                if (to_ready(msg) != VX_OK) {
                    complete(msg, -2, now_tick() - msg->start_tick);
                }
            }
            break;
        case ASYN_WHERE_EXPIRED:
            // loop_timers is about to complete it. Its lower_repeat turns this 1 into 0, and the
            // cancel bit makes complete report -2.
            msg->state.fetch_or(ASYN_STATE_CANCEL_BIT);
            msg->repeat = 1;
            break;
        case ASYN_WHERE_READY:
            // The state is overwritten, so loop_drain_ready completes it as cancelled.
            msg->state.store(ASYN_STATE_CANCELLED);
            break;
        default:  // queued, in its callback, or waiting for its device off the wheel
            msg->state.fetch_or(ASYN_STATE_CANCEL_BIT);
            break;
    }
}

static int cancel_socket(uint32_t socket) {
    socket_device *rec = nullptr;
    socket_device_get(socket, 0, &rec);
    if (rec == nullptr) {
        return VX_OK;
    }
    // Messages at the select device are aborted. The rest become CANCELLED, keeping any cancel
    // bit, so device_result ends them with repeat 0.
    for (list_node *n = rec->pending.head.next; n != &rec->pending.head; n = n->next) {
        asyn_msg *msg = (asyn_msg *)n->data;
        if (at_device(msg)) {
            timer_remove_msg(msg);
            msg->where = ASYN_WHERE_NONE;
            device_abort(msg, ASYN_STATE_CANCELLED);
        } else {
            msg->state.store(
                (uint8_t)((msg->state.load() & ASYN_STATE_CANCEL_BIT) | ASYN_STATE_CANCELLED));
        }
    }
    return VX_OK;
}

// Starts a message: files it on the wheel and hands it to its device.
static int start(asyn_msg *msg) {
    asyn_msg_callback cb = msg->callback;
    // Requests are used up here: their slot is freed after acting, whatever the outcome.
    if (cb == ASYN_CANCEL_REQUEST) {
        cancel_step(msg->msg_id);
        msg_free(msg);
        return VX_OK;
    }
    if (cb == ASYN_SOCKET_CANCEL_REQUEST) {
        uint16_t type = msg->op.device_type;
        int rc = type == ASYN_DEVICE_TCP || type == ASYN_DEVICE_UDP ? cancel_socket(msg->op.handle)
                                                                    : ASYN_ERR_WRONG_TYPE;
        msg_free(msg);
        return rc;
    }
    // A message with no repeats left is released with no callback, for example one posted with
    // repeat 0.
    if (msg->repeat <= 0 && msg->repeat != ASYN_REPEAT_FOREVER) {
        release(msg);
        return VX_OK;
    }
    // start_tick is set before the early exits, so the -2 path measures its elapsed time from
    // here.
    msg->start_tick = now_tick();
    if (msg->state.load() & ASYN_STATE_CANCEL_BIT) {
        // Cancelled before it started: -2 without reaching its device.
        msg->repeat = 0;
        msg->state.store(ASYN_STATE_CANCELLED);
        return to_ready(msg);
    }
    // Resetting the per-run fields lets a repeating message run again. device_hand_off refuses
    // anything not NEW or still owed a delivery.
    msg->state.store(ASYN_STATE_NEW);
    msg->result = 0;
    msg->device_refs.store(0);
    msg->performed = 0;
    msg->device_seen = 0;
    msg->attempts = 0;
    // A zero time-out never reaches a device. It goes straight to ready and completes there with
    // -1 and repeat 0.
    if (msg->timeout_ms == 0) {
        msg->repeat = 0;
        msg->state.store(ASYN_STATE_TIMED_OUT);
        return to_ready(msg);
    }
    int32_t slot = 0;
    // The wheel entry exists before the hand-off, so a device result can remove it. If the
    // hand-off fails, the entry is taken off again and the failure is returned for the caller to
    // complete with.
    int rc = add_to_timer(msg->timeout_ms, msg, &slot);
    if (rc != VX_OK) {
        return rc;
    }
    rc = device_hand_off(msg);
    if (rc != VX_OK) {
        timer_remove_msg(msg);
        return rc;
    }
    msg->where = ASYN_WHERE_TIMER;
    return VX_OK;
}

static void complete(asyn_msg *msg, int32_t error, uint32_t elapsed) {
    // A pending cancel wins over any result: the bit is cleared, repeats stop, and the callback
    // sees -2.
    if (msg->state.load() & ASYN_STATE_CANCEL_BIT) {
        msg->state.fetch_and((uint8_t)ASYN_STATE_MASK);
        msg->repeat = 0;
        error = -2;
    }
    msg->where = ASYN_WHERE_NONE;
    msg->callback(&msg->op, error, msg->repeat, elapsed, msg->msg_id);
    // A nonzero repeat restarts the message at once. A failed restart completes it again with its
    // rc and repeat 0, which ends the recursion.
    if (msg->repeat != 0) {
        int rc = start(msg);
        if (rc != VX_OK) {
            msg->repeat = 0;
            complete(msg, rc, 0);
        }
        return;
    }
    // With deliveries still owed, the release waits: the last device_result completes it again
    // with repeat 0 and releases it then.
    if (msg->device_refs.load() == 0) {
        release(msg);
        // This dispatch starts messages queued meanwhile, such as ones the callback posted. Inside
        // an outer dispatch it returns at once.
        loop_dispatch();
    }
}

int loop_dispatch() {
    asyn_kernel *k = &g_kernel;
    // A reentrancy guard: a dispatch reached from a callback returns at once, and the outer loop
    // pops what was posted.
    if (k->dispatching || !k->ready_flag) {
        return VX_OK;  // the outer dispatch takes what was posted meanwhile
    }
    k->dispatching = 1;
    refresh_timer();
    int rc = VX_OK;
    for (;;) {
        void *item = nullptr;
        queue_pop(&k->msg_queue, &item);
        if (item == nullptr) {
            break;
        }
        asyn_msg *msg = (asyn_msg *)item;
        msg->where = ASYN_WHERE_NONE;
        bool request = is_request(msg->callback);
        rc = start(msg);
        if (rc != VX_OK) {
            if (!request) {
                // A message that cannot start still calls back, with the reason.
                msg->repeat = 0;
                // The guard is dropped before complete so the completion's own dispatch can run
                // the rest of the queue; this loop then stops.
                k->dispatching = 0;
                complete(msg, rc, 0);
            }
            break;
        }
    }
    k->dispatching = 0;
    return rc;
}

int loop_timers() {
    asyn_kernel *k = &g_kernel;
    refresh_timer();
    collect_expired_timers(&k->expired);
    // Every expired message is marked before any callback runs, so a cancel issued during the walk
    // sets the bit instead of touching the wheel.
    for (list_node *n = k->expired.head.next; n != &k->expired.head; n = n->next) {
        ((asyn_msg *)n->data)->where = ASYN_WHERE_EXPIRED;
    }
    void *item = nullptr;
    while (list_pop_front(&k->expired, &item) == VX_OK && item != nullptr) {
        asyn_msg *msg = (asyn_msg *)item;
        msg->where = ASYN_WHERE_NONE;
        // At a device, the abort brings it back and device_result finishes it as timed out. With
        // no delivery owed, it completes here after its full time-out. Otherwise the owed delivery
        // finishes it.
        if (at_device(msg)) {
            device_abort(msg, ASYN_STATE_TIMED_OUT);
        } else if (msg->device_refs.load() == 0) {
            lower_repeat(msg);
            bool cancelled = (msg->state.load() & ASYN_STATE_CANCEL_BIT) != 0;
            complete(msg, cancelled ? -2 : -1, msg->timeout_ms);
        }
    }
    return VX_OK;
}

int loop_drain_ready(uint32_t quota, uint32_t *handled) {
    asyn_kernel *k = &g_kernel;
    for (uint32_t i = 0; i < quota; i++) {
        void *item = nullptr;
        list_pop_front(&k->ready, &item);
        if (item == nullptr) {
            break;
        }
        (*handled)++;
        asyn_msg *msg = (asyn_msg *)item;
        msg->where = ASYN_WHERE_NONE;
        // Cancelled messages report time since start. Timed-out ones come only from start's zero
        // time-out, already at repeat 0. Any other state reports ASYN_ERR_WRONG_TYPE.
        switch (low_state(msg)) {
            case ASYN_STATE_CANCELLED:
                msg->repeat = 0;
                complete(msg, -2, now_tick() - msg->start_tick);
                break;
            case ASYN_STATE_TIMED_OUT:
                complete(msg, -1, 0);
                break;
            default:
                msg->repeat = 0;
                complete(msg, ASYN_ERR_WRONG_TYPE, 0);
                break;
        }
    }
    return VX_OK;
}

// A message back from its device: performed operations report their own
// result; dropped ones complete by the state that dropped them.
static void device_result(asyn_msg *msg) {
    socket_device *rec = msg->sock;
    if (rec != nullptr) {
        // in_flight counts every push to the select thread, including an abort's second push, so
        // it drops by one per delivery.
        rec->in_flight--;
    }
    // fetch_sub returns the old value. An aborted message owes 2: the first delivery sees 2 and
    // returns, and the second sees 1 and completes.
    if (msg->device_refs.fetch_sub(1) != 1) {
        return;  // another delivery is still owed
    }
    timer_remove_msg(msg);
    if (rec != nullptr) {
        list_erase(msg->sock_node, &rec->pending);
        msg->sock_node = nullptr;
        msg->sock = nullptr;
        msg->op.socket_pending = (uint16_t)rec->pending.count;
    }
    uint8_t state = low_state(msg);
    int32_t error;
    // A performed op, or one delivered still in an at-device state, reports the device's own
    // result. A performed op that was cancelled keeps its result but stops repeating.
    if (msg->performed || state == ASYN_STATE_AT_DEVICE || state == ASYN_STATE_AT_DEVICE2) {
        error = msg->result;
        if (state == ASYN_STATE_CANCELLED) {
            msg->repeat = 0;
        } else {
            lower_repeat(msg);
        }
    } else if (state == ASYN_STATE_CANCELLED) {
        error = -2;
        msg->repeat = 0;
    } else if (state == ASYN_STATE_TIMED_OUT) {
        error = -1;
        lower_repeat(msg);
    } else {
        // Any other state, such as NEW, reports 0 and ends repeats.
        error = 0;
        msg->repeat = 0;
    }
    complete(msg, error, now_tick() - msg->start_tick);
    // rec was read before the message was unlinked, so the record can still be freed here once no
    // other operation uses it.
    socket_device_release_if_idle(rec);
}

int loop_drain_device(device_thread *dev, uint32_t quota, uint32_t *handled) {
    // At most quota results are taken per call, so one busy device cannot hold the loop. *handled
    // is added to, never reset.
    for (uint32_t i = 0; i < quota; i++) {
        asyn_msg *msg = nullptr;
        device_take_result(dev, &msg);
        if (msg == nullptr) {
            break;
        }
        (*handled)++;
        device_result(msg);
    }
    return VX_OK;
}
