// The kernel thread: start, stop, the loop's passes and the posted calls.
#include "asyn_frame/asyn_frame.h"

#include <atomic>

#include "asyn_frame/asyn_kernel.h"
#include "asyn_frame/timer_wheel.h"
#include "common/vx_log_hook.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_socket.h"
#include "platform/vx_time.h"

enum {
    FRAME_NOT_STARTED = 0,
    FRAME_RUNNING = 1,
    FRAME_STOP_REQUESTED = 3,
    FRAME_ENDED = 4,
};

enum {
    KERNEL_STACK = 0x40000,
    START_POLL_MS = 20,
    STOP_POLL_MS = 20,
    STOP_POLLS = 500,
    LOOP_WAIT_MS = 10,
    LOOP_SPIN_US = 50,
    CALL_RECORDS = 16,
    QUOTA_SOCKET = 100,
    QUOTA_FILE = 10,
    QUOTA_HOST = 100,
    QUOTA_READY = 10,
    QUOTA_CALLS = 10,
};

// A call record; while free, its first word links to the next free one.
typedef struct asyn_call {
    union {
        void (*fn)(void *user_data);
        intptr_t next_free;  // -1 = none
    };
    void *user_data;
} asyn_call;

static int no_user_hook(int32_t) {
    return VX_OK;
}

static struct {
    std::atomic<int32_t> state;
    vx_handle thread;
    vx_handle state_event;  // auto reset: the kernel thread changed state
    std::atomic<asyn_user_init_fn> user_init{no_user_hook};
    std::atomic<asyn_user_uninit_fn> user_uninit{no_user_hook};
    std::atomic<asyn_udp_poll_fn> udp_poll{nullptr};
    vx_handle udp_wake;    // set while the UDP socket has datagrams; kernel thread only
    bool sockets_started;  // kernel thread only
    asyn_user_init_fn init_fn;
    asyn_user_uninit_fn uninit_fn;
    int32_t init_arg;
    int32_t uninit_arg;
    int32_t init_result;
    int user_init_done;
    wait_set waits;

    // Calls from any thread; the two locks are never held together.
    asyn_call calls[CALL_RECORDS];
    intptr_t free_head;
    vx_lock table_lock;
    vx_handle record_freed;  // auto reset
    queue call_ring;
    vx_lock ring_lock;
    vx_handle has_room;  // auto reset
    int calls_ready;
    std::atomic<bool> calls_open;
    std::atomic<int32_t> callers_inside;  // threads inside post_call or stop's wake
} g_frame;

static thread_local bool t_on_kernel;

bool asyn_on_kernel_thread() {
    return t_on_kernel;
}

int asyn_frame_set_user_hooks(asyn_user_init_fn init, asyn_user_uninit_fn uninit) {
    g_frame.user_init.store(init != nullptr ? init : no_user_hook);
    g_frame.user_uninit.store(uninit != nullptr ? uninit : no_user_hook);
    return VX_OK;
}

int asyn_frame_set_udp_poll_hook(asyn_udp_poll_fn fn) {
    g_frame.udp_poll.store(fn);
    return VX_OK;
}

int asyn_frame_set_udp_wake_socket(vx_socket s) {
    if (!asyn_on_kernel_thread()) {
        return ASYN_ERR_NOT_RUNNING;
    }
    if (g_frame.udp_wake != nullptr) {
        wait_set_remove(&g_frame.waits, g_frame.udp_wake);
        vx_handle_close(&g_frame.udp_wake);
    }
    if (s == VX_INVALID_SOCKET) {
        return VX_OK;
    }
    vx_handle ev = nullptr;
    int rc = vx_event_create_socket_readable(s, &ev);
    if (rc == VX_OK) {
        rc = wait_set_add(&g_frame.waits, ev, nullptr);
        if (rc != VX_OK) {
            vx_handle_close(&ev);
            return rc;
        }
        g_frame.udp_wake = ev;
    }
    return rc;
}

// ---- posted calls ----

static int calls_open() {
    g_frame.free_head = 0;
    for (int i = 0; i < CALL_RECORDS; i++) {
        g_frame.calls[i].next_free = i + 1 < CALL_RECORDS ? i + 1 : -1;
        g_frame.calls[i].user_data = nullptr;
    }
    vx_lock_init(&g_frame.table_lock);
    vx_lock_init(&g_frame.ring_lock);
    g_frame.calls_ready = 1;
    int rc = vx_event_create(&g_frame.record_freed);
    if (rc == VX_OK) {
        rc = vx_event_create(&g_frame.has_room);
    }
    if (rc == VX_OK) {
        rc = queue_init(&g_frame.call_ring);
    }
    if (rc == VX_OK) {
        rc = queue_reserve(&g_frame.call_ring, CALL_RECORDS);
    }
    return rc;
}

static void calls_close() {
    if (!g_frame.calls_ready) {
        return;
    }
    queue_uninit(&g_frame.call_ring);
    vx_handle_close(&g_frame.record_freed);
    vx_handle_close(&g_frame.has_room);
    vx_lock_destroy(&g_frame.table_lock);
    vx_lock_destroy(&g_frame.ring_lock);
    g_frame.calls_ready = 0;
}

static void record_return(asyn_call *call) {
    vx_lock_enter(&g_frame.table_lock);
    call->next_free = g_frame.free_head;
    g_frame.free_head = call - g_frame.calls;
    vx_lock_leave(&g_frame.table_lock);
    vx_event_set(g_frame.record_freed);
}

// Leaves post_call from inside (the call table existed at entry); a poster
// woken at shutdown passes the wake-up on.
static int caller_leave(int rc) {
    if (rc == ASYN_ERR_NOT_RUNNING) {
        vx_event_set(g_frame.record_freed);
        vx_event_set(g_frame.has_room);
    }
    g_frame.callers_inside.fetch_sub(1);
    return rc;
}

int asyn_frame_post_call(void (*fn)(void *), void *user_data) {
    if (fn == nullptr) {
        return ASYN_ERR_NO_CALLBACK;
    }
    g_frame.callers_inside.fetch_add(1);
    if (!g_frame.calls_open.load()) {
        g_frame.callers_inside.fetch_sub(1);
        return ASYN_ERR_NOT_RUNNING;
    }
    bool kernel = asyn_on_kernel_thread();
    vx_lock_enter(&g_frame.table_lock);
    while (g_frame.free_head < 0) {
        if (kernel || !g_frame.calls_open.load()) {
            // The kernel thread would wait for itself to free a record.
            vx_lock_leave(&g_frame.table_lock);
            return caller_leave(kernel ? (int)VX_ERR_CALL_QUEUE_FULL : (int)ASYN_ERR_NOT_RUNNING);
        }
        vx_event_wait_unlocked(g_frame.record_freed, &g_frame.table_lock);
    }
    asyn_call *call = &g_frame.calls[g_frame.free_head];
    g_frame.free_head = call->next_free;
    vx_lock_leave(&g_frame.table_lock);

    call->fn = fn;
    call->user_data = user_data;
    vx_lock_enter(&g_frame.ring_lock);
    while (queue_try_push(&g_frame.call_ring, call) == VX_ERR_CALL_QUEUE_FULL) {
        if (kernel || !g_frame.calls_open.load()) {
            vx_lock_leave(&g_frame.ring_lock);
            record_return(call);
            return caller_leave(kernel ? (int)VX_ERR_CALL_QUEUE_FULL : (int)ASYN_ERR_NOT_RUNNING);
        }
        vx_event_wait_unlocked(g_frame.has_room, &g_frame.ring_lock);
    }
    vx_lock_leave(&g_frame.ring_lock);
    vx_event_set(g_kernel.wake_event);
    return caller_leave(VX_OK);
}

// Takes one call off the ring; NULL when none.
static asyn_call *call_take() {
    void *item = nullptr;
    vx_lock_enter(&g_frame.ring_lock);
    queue_pop(&g_frame.call_ring, &item);
    if (item != nullptr) {
        vx_event_set(g_frame.has_room);
    }
    // The wake event stays set until the loop's wait resets it: posters that
    // find it set skip the system call, so a burst costs one wake-up.
    vx_lock_leave(&g_frame.ring_lock);
    return (asyn_call *)item;
}

static int run_call(asyn_call *call) {
    if (call < g_frame.calls || call >= g_frame.calls + CALL_RECORDS) {
        return ASYN_ERR_BAD_CALL_RECORD;
    }
    void (*fn)(void *) = call->fn;
    void *user_data = call->user_data;
    record_return(call);
    fn(user_data);
    return VX_OK;
}

static int drain_calls(uint32_t quota, uint32_t *handled) {
    for (uint32_t i = 0; i < quota; i++) {
        asyn_call *call = call_take();
        if (call == nullptr) {
            break;
        }
        (*handled)++;
        int rc = run_call(call);
        if (rc != VX_OK) {
            return rc;
        }
        loop_dispatch();
    }
    return VX_OK;
}

// ---- the loop ----

// The wait ends at the next wheel tick, so a due timer is not held up to a
// further 10 ms; messages posted from callbacks are started without waiting.
static uint32_t loop_wait_ms() {
    if (queue_items(&g_kernel.msg_queue) != 0) {
        return 0;
    }
    uint32_t now = 0;
    vx_time_ms(&now);
    uint32_t to_tick = TIMER_TICK_MS - now % TIMER_TICK_MS;
    return to_tick < (uint32_t)LOOP_WAIT_MS ? to_tick : (uint32_t)LOOP_WAIT_MS;
}

static void loop_pass() {
    if (loop_dispatch() != VX_OK) {
        return;
    }
    loop_timers();
    bool busy = false;
    for (;;) {
        uint32_t handled = 0;
        loop_drain_device(&g_select_device, QUOTA_SOCKET, &handled);
        loop_drain_device(&g_file_device, QUOTA_FILE, &handled);
        loop_drain_device(&g_host_device, QUOTA_HOST, &handled);
        loop_drain_ready(QUOTA_READY, &handled);
        int rc = drain_calls(QUOTA_CALLS, &handled);
        loop_timers();
        if (rc != VX_OK) {
            return;
        }
        if (handled == 0) {
            break;
        }
        busy = true;
    }
    // After work the next event usually follows within microseconds (a device
    // answering a hand-off): a short check beats a sleep and a wake-up.
    uint32_t fired;
    if (!busy || wait_set_spin(&g_frame.waits, LOOP_SPIN_US, &fired) != VX_OK) {
        wait_set_wait(&g_frame.waits, loop_wait_ms(), &fired);
    }
    wait_set_reset_all(&g_frame.waits);
    asyn_udp_poll_fn poll = g_frame.udp_poll.load();
    if (poll != nullptr) {
        poll();
    }
}

static int frame_init() {
    int rc = vx_socket_startup();
    g_frame.sockets_started = rc == VX_OK;
    if (rc == VX_OK) {
        rc = loop_open();
    }
    if (rc == VX_OK) {
        rc = device_param_pool_open();
    }
    if (rc == VX_OK) {
        rc = calls_open();
    }
    if (rc == VX_OK) {
        g_kernel.msgs_open = 1;
        g_frame.calls_open.store(true);
        rc = device_start_all();
    }
    if (rc == VX_OK) {
        rc = init_timer();
    }
    if (rc == VX_OK) {
        wait_set_init(&g_frame.waits);
        vx_handle events[4] = {g_kernel.wake_event, g_select_device.result_event,
                               g_file_device.result_event, g_host_device.result_event};
        for (int i = 0; i < 4 && rc == VX_OK; i++) {
            rc = wait_set_add(&g_frame.waits, events[i], nullptr);
        }
    }
    if (rc == VX_OK) {
        rc = g_frame.init_fn(g_frame.init_arg);
        g_frame.user_init_done = rc == VX_OK;
    }
    if (rc == VX_OK) {
        refresh_timer();
    }
    return rc;
}

// Ends the frame in an order where nothing is used after it is gone.
static void frame_uninit() {
    // New posts fail from here; posters blocked on a full table wake and fail.
    g_kernel.msgs_open = 0;
    g_frame.calls_open.store(false);
    if (g_frame.calls_ready) {
        vx_event_set(g_frame.record_freed);
        vx_event_set(g_frame.has_room);
        while (g_frame.callers_inside.load() != 0) {
            vx_sleep(1);
        }
        // The calls already queued still run.
        for (asyn_call *call = call_take(); call != nullptr; call = call_take()) {
            run_call(call);
        }
    }
    // Devices end before the modules release the buffers they write into.
    int devices_rc = device_stop_all();
    if (g_frame.user_init_done) {
        g_frame.user_init_done = 0;
        g_frame.uninit_fn(g_frame.uninit_arg);
    }
    asyn_frame_set_udp_wake_socket(VX_INVALID_SOCKET);
    wait_set_clear(&g_frame.waits);
    if (devices_rc != VX_OK) {
        // A device thread that did not end may still use its messages.
        return;
    }
    loop_release_all();
    uninit_timer();
    calls_close();
    loop_close();
    device_param_pool_close();
    // Last: the devices closed their sockets above.
    if (g_frame.sockets_started) {
        g_frame.sockets_started = false;
        vx_socket_cleanup();
    }
}

static void set_state(int32_t state) {
    g_frame.state.store(state);
    vx_event_set(g_frame.state_event);
}

static uint32_t asyn_frame_handler(void *) {
    t_on_kernel = true;
    int rc = frame_init();
    if (rc != VX_OK) {
        g_frame.init_result = rc;
        vx_log_hook_write(VX_LOG_ERROR, __LINE__, "asyn_frame_handler", FRAME_LOG_ID,
                          "aysn_frame init failed, user-init return %d", rc);
        frame_uninit();
        set_state(FRAME_ENDED);
        return 0;
    }
    set_state(FRAME_RUNNING);
    while (g_frame.state.load() == FRAME_RUNNING) {
        loop_pass();
    }
    frame_uninit();
    set_state(FRAME_ENDED);
    return 0;
}

// Waits for the kernel thread to end (at most 10 s) and joins it.
static int join_kernel() {
    for (int i = 0; i < STOP_POLLS && g_frame.state.load() != FRAME_ENDED; i++) {
        uint32_t fired;
        vx_event_wait_any(&g_frame.state_event, 1, STOP_POLL_MS, &fired);
    }
    if (g_frame.state.load() != FRAME_ENDED) {
        return VX_WAIT_TIMED_OUT;
    }
    vx_thread_join(&g_frame.thread);
    vx_handle_close(&g_frame.state_event);
    return VX_OK;
}

int asyn_frame_start(int32_t init_arg, int32_t uninit_arg) {
    int32_t state = g_frame.state.load();
    if (g_frame.thread != nullptr && state == FRAME_ENDED) {
        join_kernel();  // ended after a stop gave up on it
    }
    if (g_frame.thread != nullptr || (state != FRAME_NOT_STARTED && state != FRAME_ENDED)) {
        return ASYN_ERR_ALREADY_STARTED;
    }
    g_frame.init_fn = g_frame.user_init.load();
    g_frame.uninit_fn = g_frame.user_uninit.load();
    g_frame.init_arg = init_arg;
    g_frame.uninit_arg = uninit_arg;
    g_frame.init_result = 0;
    g_frame.state.store(FRAME_NOT_STARTED);
    int rc = vx_event_create(&g_frame.state_event);
    if (rc == VX_OK) {
        rc = vx_thread_create(&g_frame.thread, asyn_frame_handler, KERNEL_STACK, nullptr);
    }
    if (rc != VX_OK) {
        vx_handle_close(&g_frame.state_event);
        return rc;
    }
    while (g_frame.state.load() == FRAME_NOT_STARTED) {
        uint32_t fired;
        vx_event_wait_any(&g_frame.state_event, 1, START_POLL_MS, &fired);
    }
    if (g_frame.state.load() == FRAME_RUNNING) {
        return VX_OK;
    }
    join_kernel();
    return g_frame.init_result;
}

int asyn_frame_stop() {
    if (g_frame.thread == nullptr) {
        if (g_frame.state.load() == FRAME_ENDED) {
            g_frame.state.store(FRAME_NOT_STARTED);
        }
        return VX_OK;
    }
    // Counted as a caller so the wake event outlives the set below.
    g_frame.callers_inside.fetch_add(1);
    int32_t running = FRAME_RUNNING;
    if (g_frame.state.compare_exchange_strong(running, FRAME_STOP_REQUESTED) &&
        g_frame.calls_open.load()) {
        vx_event_set(g_kernel.wake_event);
    }
    g_frame.callers_inside.fetch_sub(1);
    if (join_kernel() != VX_OK) {
        // Kept in state 3 with its handle: a later stop joins it.
        return VX_OK;
    }
    g_frame.state.store(FRAME_NOT_STARTED);
    return VX_OK;
}
