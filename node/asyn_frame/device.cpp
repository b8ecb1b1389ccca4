/*
 * Runs the select, file and host device threads and the kernel side of handing messages to them.
 * Each device has a locked request queue the kernel pushes to and a results queue the thread
 * delivers to; the thread waits on room_event while the results queue is full. The kernel hands a
 * message off with one owed delivery in device_refs, and aborting a select op pushes it a second
 * time and owes a second delivery. Socket records map a socket number to the messages pending on
 * it at the select thread. Traffic totals are kept under their own lock for the whole process.
 */
#include "asyn_frame/device.h"

#include <mutex>

#include "common/map.h"
#include "common/speed_counter.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_socket.h"

device_thread g_select_device;
device_thread g_file_device;
device_thread g_host_device;

enum { WORKER_STACK = 0x8000 };

// ---- rings ----

static int device_open(device_thread *dev, uint32_t (*entry)(void *)) {
    // ready is set first, so device_close also tears down a partly opened device. The wait set is
    // initialised even after a failure, so close always has a set to clear.
    dev->ready = 1;
    dev->entry = entry;
    dev->error = 0;
    dev->thread = nullptr;
    dev->state.store(DEVICE_STARTING);
    vx_lock_init(&dev->lock);
    int rc = queue_init(&dev->requests);
    if (rc == VX_OK) {
        rc = queue_init(&dev->results);
    }
    if (rc == VX_OK) {
        rc = queue_reserve(&dev->results, DEVICE_RESULT_NODES);
    }
    if (rc == VX_OK) {
        rc = vx_event_create_manual(&dev->request_event);
    }
    if (rc == VX_OK) {
        rc = vx_event_create_manual(&dev->result_event);
    }
    if (rc == VX_OK) {
        rc = vx_event_create(&dev->room_event);
    }
    if (rc == VX_OK) {
        rc = vx_event_create(&dev->state_event);
    }
    wait_set_init(&dev->waits);
    if (rc == VX_OK) {
        rc = wait_set_add(&dev->waits, dev->request_event, dev);
    }
    return rc;
}

static void device_close(device_thread *dev) {
    if (!dev->ready) {
        return;
    }
    queue_uninit(&dev->requests);
    queue_uninit(&dev->results);
    vx_handle_close(&dev->request_event);
    vx_handle_close(&dev->result_event);
    vx_handle_close(&dev->room_event);
    vx_handle_close(&dev->state_event);
    wait_set_clear(&dev->waits);
    vx_lock_destroy(&dev->lock);
    dev->ready = 0;
}

static int device_push_request(device_thread *dev, asyn_msg *msg) {
    vx_lock_enter(&dev->lock);
    int rc = queue_push(&dev->requests, msg);
    if (rc == VX_OK) {
        queue_check_shrink(&dev->requests);
    }
    vx_lock_leave(&dev->lock);
    // The event is set after the lock is left, so the woken thread does not find the lock still
    // held.
    if (rc == VX_OK) {
        vx_event_set(dev->request_event);
    }
    return rc;
}

int device_take_request(device_thread *dev, asyn_msg **out) {
    vx_lock_enter(&dev->lock);
    int rc = queue_pop(&dev->requests, (void **)out);
    if (*out != nullptr) {
        queue_check_grow(&dev->requests);
    }
    vx_lock_leave(&dev->lock);
    return rc;
}

int device_deliver(device_thread *dev, asyn_msg *msg) {
    vx_lock_enter(&dev->lock);
    // The push is retried until it fits, waiting on room_event, which device_take_result and
    // device_stop set.
    while (queue_try_push(&dev->results, msg) == VX_ERR_CALL_QUEUE_FULL) {
        vx_event_wait_unlocked(dev->room_event, &dev->lock);
    }
    vx_lock_leave(&dev->lock);
    return vx_event_set(dev->result_event);
}

int device_take_result(device_thread *dev, asyn_msg **out) {
    *out = nullptr;
    // A closed device has no queues, so it yields no result.
    if (!dev->ready) {
        return VX_OK;
    }
    vx_lock_enter(&dev->lock);
    queue_pop(&dev->results, (void **)out);
    // result_event is reset only when the queue empties under the lock, so it is never cleared
    // while results remain.
    if (queue_items(&dev->results) == 0) {
        vx_event_reset(dev->result_event);
    }
    vx_lock_leave(&dev->lock);
    if (*out != nullptr) {
        // Each result taken sets room_event, waking a device thread blocked in device_deliver.
        vx_event_set(dev->room_event);
    }
    return VX_OK;
}

int device_thread_set_state(device_thread *dev, int32_t state) {
    // The state is stored before the event is set, so a woken waiter reads the new state.
    dev->state.store(state);
    return vx_event_set(dev->state_event);
}

// ---- threads ----

static int device_start(device_thread *dev, uint32_t (*entry)(void *), uint32_t stack) {
    int rc = device_open(dev, entry);
    if (rc == VX_OK) {
        rc = vx_thread_create(&dev->thread, entry, stack, dev);
    }
    if (rc != VX_OK) {
        return rc;
    }
    // Waits until the thread runs (or ended on its own error).
    while (dev->state.load() == DEVICE_STARTING) {
        uint32_t fired;
        vx_event_wait_any(&dev->state_event, 1, DEVICE_STOP_POLL_MS, &fired);
    }
    return dev->state.load() == DEVICE_RUNNING ? VX_OK : dev->error;
}

// A result dropped at stop: an accepted socket nobody will see is closed.
static void drop_result(asyn_msg *msg) {
    // Each dropped result settles one owed delivery. Only when none remain after a successful
    // accept is the new socket closed, since no callback will receive it.
    msg->device_refs.fetch_sub(1);
    if (msg->op.op_code == ASYN_OP_ACCEPT && msg->performed && msg->result == 0 &&
        msg->device_refs.load() == 0) {
        asyn_accept_params *p = (asyn_accept_params *)msg->op.params;
        vx_socket s = (vx_socket)p->new_socket;
        vx_socket_close(&s);
    }
}

static int device_stop(device_thread *dev) {
    if (!dev->ready) {
        return VX_OK;
    }
    if (dev->thread != nullptr) {
        if (dev->state.load() != DEVICE_ENDED) {
            dev->state.store(DEVICE_STOP_REQUESTED);
        }
        int ended = dev->state.load() == DEVICE_ENDED;
        // Each poll drains results so a thread blocked in device_deliver can return, and sets the
        // request and room events to wake a thread waiting on either. At most DEVICE_STOP_POLLS
        // polls are made.
        for (int i = 0; i < DEVICE_STOP_POLLS && !ended; i++) {
            asyn_msg *msg = nullptr;
            while (device_take_result(dev, &msg) == VX_OK && msg != nullptr) {
                drop_result(msg);
            }
            vx_event_set(dev->request_event);
            vx_event_set(dev->room_event);
            uint32_t fired;
            vx_event_wait_any(&dev->state_event, 1, DEVICE_STOP_POLL_MS, &fired);
            ended = dev->state.load() == DEVICE_ENDED;
        }
        if (!ended) {
            // The thread still uses the record: leave it rather than free it under it.
            return VX_WAIT_TIMED_OUT;
        }
        vx_thread_join(&dev->thread);
    }
    asyn_msg *msg = nullptr;
    // Results delivered before the thread ended are dropped the same way before the queues are
    // closed.
    while (device_take_result(dev, &msg) == VX_OK && msg != nullptr) {
        drop_result(msg);
    }
    device_close(dev);
    return VX_OK;
}

int device_start_all() {
    // Devices start in order and the first failure skips the rest. The host cache is cleared just
    // before the host device starts.
    int rc = device_traffic_init();
    if (rc == VX_OK) {
        rc = device_start(&g_select_device, select_thread_main, 0);
    }
    if (rc == VX_OK) {
        rc = device_start(&g_file_device, worker_thread_main, WORKER_STACK);
    }
    if (rc == VX_OK) {
        host_cache_clear();
        rc = device_start(&g_host_device, worker_thread_main, WORKER_STACK);
    }
    return rc;
}

static void socket_device_note_open();

int device_stop_all() {
    // All three are stopped whatever fails, and the first failure in this order is returned.
    // Select state is reset, and its open sockets noted, only if the select thread actually ended.
    int rc = device_stop(&g_host_device);
    host_cache_clear();
    int rc2 = device_stop(&g_file_device);
    int rc3 = device_stop(&g_select_device);
    if (rc3 == VX_OK) {
        select_thread_reset();
        socket_device_note_open();
    }
    return rc != VX_OK ? rc : rc2 != VX_OK ? rc2 : rc3;
}

// Worker: waits for requests and performs each to its end.
uint32_t worker_thread_main(void *arg) {
    device_thread *dev = (device_thread *)arg;
    device_thread_set_state(dev, DEVICE_RUNNING);
    while (dev->state.load() == DEVICE_RUNNING) {
        uint32_t fired;
        wait_set_wait(&dev->waits, VX_WAIT_INFINITE, &fired);
        // The event is reset before draining, so a request pushed during the drain sets it again
        // and the next wait returns.
        vx_event_reset(dev->request_event);
        asyn_msg *msg = nullptr;
        while (dev->state.load() == DEVICE_RUNNING && device_take_request(dev, &msg) == VX_OK &&
               msg != nullptr) {
            uint8_t state = msg->state.load() & ASYN_STATE_MASK;
            // A message aborted before the worker reached it is not performed: it is delivered
            // with result -1, and device_result completes it by its state.
            if (state != ASYN_STATE_AT_DEVICE && state != ASYN_STATE_AT_DEVICE2) {
                msg->result = -1;
            } else {
                const device_op_entry *entry = device_op_lookup(msg->op.op_code);
                int done = 0;
                // perform is called until it sets done, so an op may do its work in steps.
                do {
                    entry->perform(msg, &done);
                } while (!done);
                // performed is written before the delivery that hands the message back to the
                // kernel.
                msg->performed = 1;
            }
            device_deliver(dev, msg);
        }
    }
    device_thread_set_state(dev, DEVICE_ENDED);
    return 0;
}

// ---- kernel side ----

static device_thread *device_of(const asyn_msg *msg, const device_op_entry **entry_out) {
    const device_op_entry *entry = device_op_lookup(msg->op.op_code);
    *entry_out = entry;
    if (entry == nullptr) {
        return nullptr;
    }
    // Null for an op with no table entry, or with a device kind other than the three.
    switch (entry->device) {
        case DEVICE_KIND_SELECT:
            return &g_select_device;
        case DEVICE_KIND_FILE:
            return &g_file_device;
        case DEVICE_KIND_HOST:
            return &g_host_device;
        default:
            return nullptr;
    }
}

int device_hand_off(asyn_msg *msg) {
    const device_op_entry *entry = nullptr;
    device_thread *dev = device_of(msg, &entry);
    if (dev == nullptr) {
        return VX_OK;  // a timer: it waits on the wheel only
    }
    if (!dev->ready) {
        return ASYN_ERR_NOT_RUNNING;  // stopped: its request queue is gone
    }
    // Refused unless the message is NEW and owed no delivery, so one message is never at two
    // devices at once.
    if (msg->state.load() != ASYN_STATE_NEW || msg->device_refs.load() != 0) {
        return ASYN_ERR_DEVICE_STATE;
    }
    socket_device *rec = nullptr;
    if (entry->device == DEVICE_KIND_SELECT) {
        // Select ops are appended to their socket's pending list, and the record is made on first
        // use. sock_node keeps the list node so device_result can unlink it directly.
        int rc = socket_device_get(msg->op.handle, 1, &rec);
        if (rc != VX_OK) {
            return rc;
        }
        rc = list_insert(&rec->pending.head, &rec->pending, msg);
        if (rc != VX_OK) {
            socket_device_release_if_idle(rec);
            return rc;
        }
        msg->sock_node = rec->pending.head.prev;
        msg->sock = rec;
        rec->in_flight++;
    }
    // State and ref are set before the push, since the thread may take the message at once. On
    // failure they and the socket links are rolled back.
    msg->state.store(ASYN_STATE_AT_DEVICE);
    msg->device_refs.store(1);
    int rc = device_push_request(dev, msg);
    if (rc != VX_OK) {
        msg->state.store(ASYN_STATE_NEW);
        msg->device_refs.store(0);
        if (rec != nullptr) {
            rec->in_flight--;
            list_erase(msg->sock_node, &rec->pending);
            msg->sock_node = nullptr;
            msg->sock = nullptr;
            socket_device_release_if_idle(rec);
        }
    }
    return rc;
}

int device_abort(asyn_msg *msg, uint8_t new_state) {
    uint8_t state = msg->state.load();
    uint8_t low = state & ASYN_STATE_MASK;
    if (low != ASYN_STATE_AT_DEVICE && low != ASYN_STATE_AT_DEVICE2) {
        return ASYN_ERR_DEVICE_STATE;
    }
    const device_op_entry *entry = nullptr;
    device_thread *dev = device_of(msg, &entry);
    // The cancel bit survives into the new state. For file and host ops only the state changes.
    uint8_t next = (uint8_t)((state & ASYN_STATE_CANCEL_BIT) | new_state);
    if (entry == nullptr || entry->device != DEVICE_KIND_SELECT) {
        msg->state.store(next);  // the worker skips it when it gets there
        return VX_OK;
    }
    if (msg->sock == nullptr) {
        return ASYN_ERR_NO_SOCKET_RECORD;
    }
    // A select op is pushed a second time so the select thread sees the new state. That push owes
    // one more delivery and adds to in_flight, and both are undone if it fails.
    msg->sock->in_flight++;
    msg->device_refs.fetch_add(1);
    msg->state.store(next);
    int rc = device_push_request(dev, msg);
    if (rc != VX_OK) {
        msg->sock->in_flight--;
        msg->device_refs.fetch_sub(1);
    }
    return rc;
}

// ---- kernel-side socket records ----

int device_compare_key(const void *a, const void *b) {
    uintptr_t x = (uintptr_t)((const map_pair *)a)->key;
    uintptr_t y = (uintptr_t)((const map_pair *)b)->key;
    // Keys are socket numbers stored as pointers and compared as unsigned integers.
    return x < y ? -1 : x > y ? 1 : 0;
}

static map g_socket_records;
static int g_socket_records_ready;

int socket_device_get(uint32_t s, int create, socket_device **out) {
    *out = nullptr;
    // The map is built on first use, and again after socket_device_free_all clears it.
    if (!g_socket_records_ready) {
        map_init(&g_socket_records, device_compare_key);
        g_socket_records_ready = 1;
    }
    void *found = nullptr;
    if (map_find_pair_value(&g_socket_records, (void *)(uintptr_t)s, &found) == VX_OK) {
        *out = (socket_device *)found;
        return VX_OK;
    }
    // Without create this is only a lookup, and a missing socket leaves *out null.
    if (!create) {
        return VX_OK;
    }
    socket_device *rec = nullptr;
    int rc = vx_malloc(sizeof *rec, &rec);
    if (rc != VX_OK) {
        return rc;
    }
    rec->socket = s;
    rec->in_flight = 0;
    list_init(&rec->pending);
    rec->left_open = 0;
    map_pair pair = {(void *)(uintptr_t)s, rec};
    rc = map_insert_pair(&g_socket_records, &pair);
    // A record the map would not take is freed again, so none is left unreachable.
    if (rc != VX_OK) {
        vx_free(rec);
        return rc;
    }
    *out = rec;
    return VX_OK;
}

int socket_device_release_if_idle(socket_device *rec) {
    // Only a record with nothing in flight and nothing pending is freed; null is accepted.
    if (rec == nullptr || rec->in_flight != 0 || rec->pending.count != 0) {
        return VX_OK;
    }
    map_erase_pair(&g_socket_records, (void *)(uintptr_t)rec->socket);
    vx_free(rec);
    return VX_OK;
}

// The sockets with operations at the select thread when it stopped. They are
// closed only after the modules' uninit, which closes its own sockets first:
// closing them here would close again a number the modules then close.
static void socket_device_note_open() {
    if (!g_socket_records_ready) {
        return;
    }
    map_node *node = nullptr;
    map_next_node(&g_socket_records.header, &g_socket_records, &node);
    while (node != &g_socket_records.header) {
        socket_device *rec = (socket_device *)((map_pair *)node->item)->value;
        // The identity is kept so close_left_open can tell whether the number still names the same
        // object.
        rec->left_open = vx_socket_identity((vx_socket)rec->socket, rec->identity) == VX_OK;
        map_next_node(node, &g_socket_records, &node);
    }
}

// Closes a socket a module left open; a number closed and reused since is
// another object and stays.
static void close_left_open(const socket_device *rec) {
    uint64_t now[2] = {};
    if (!rec->left_open || vx_socket_identity((vx_socket)rec->socket, now) != VX_OK ||
        now[0] != rec->identity[0] || now[1] != rec->identity[1]) {
        return;
    }
    vx_socket s = (vx_socket)rec->socket;
    vx_socket_close(&s);
}

int socket_device_free_all() {
    if (!g_socket_records_ready) {
        return VX_OK;
    }
    map_node *node = nullptr;
    map_next_node(&g_socket_records.header, &g_socket_records, &node);
    while (node != &g_socket_records.header) {
        socket_device *rec = (socket_device *)((map_pair *)node->item)->value;
        close_left_open(rec);
        list_clear(&rec->pending);
        vx_free(rec);
        map_next_node(node, &g_socket_records, &node);
    }
    // Pairs are cleared only after the walk, which still reads the nodes. Clearing ready makes the
    // next get rebuild the map.
    map_clear_pairs(&g_socket_records);
    g_socket_records_ready = 0;
    return VX_OK;
}

// ---- traffic totals ----

static std::once_flag g_traffic_once;
static struct {
    vx_lock lock;
    uint64_t tcp_recv, udp_recv, tcp_sent, udp_sent;
    speed_counter download, upload;
} g_traffic;

// Kept for the process: the totals count since the library was loaded.
static void traffic_lock_open() {
    // The lock is made once for the process, even across start and stop, because the getters may
    // run before any start.
    std::call_once(g_traffic_once, [] { vx_lock_init(&g_traffic.lock); });
}

int device_traffic_init() {
    traffic_lock_open();
    vx_lock_enter(&g_traffic.lock);
    // Speed counters restart at each start, but the byte totals are never reset, so they keep
    // adding up.
    speed_counter_init(&g_traffic.download);
    speed_counter_init(&g_traffic.upload);
    vx_lock_leave(&g_traffic.lock);
    return VX_OK;
}

int device_traffic_add(int tcp, int received, uint32_t bytes) {
    // A zero count returns before taking the lock.
    if (bytes == 0) {
        return VX_OK;
    }
    vx_lock_enter(&g_traffic.lock);
    uint64_t *total = received ? (tcp ? &g_traffic.tcp_recv : &g_traffic.udp_recv)
                               : (tcp ? &g_traffic.tcp_sent : &g_traffic.udp_sent);
    *total += bytes;
    speed_counter_add(received ? &g_traffic.download : &g_traffic.upload, bytes);
    vx_lock_leave(&g_traffic.lock);
    return VX_OK;
}

int device_get_traffic_totals(uint64_t *tcp_recv, uint64_t *udp_recv, uint64_t *tcp_sent,
                              uint64_t *udp_sent) {
    traffic_lock_open();
    vx_lock_enter(&g_traffic.lock);
    uint64_t *outs[4] = {tcp_recv, udp_recv, tcp_sent, udp_sent};
    // The four totals are read under one lock hold, so they come from the same moment; null
    // outputs are skipped.
    uint64_t values[4] = {g_traffic.tcp_recv, g_traffic.udp_recv, g_traffic.tcp_sent,
                          g_traffic.udp_sent};
    for (int i = 0; i < 4; i++) {
        if (outs[i] != nullptr) {
            *outs[i] = values[i];
        }
    }
    vx_lock_leave(&g_traffic.lock);
    return VX_OK;
}

int device_get_traffic_speeds(uint32_t *download, uint32_t *upload) {
    traffic_lock_open();
    vx_lock_enter(&g_traffic.lock);
    if (download != nullptr) {
        *download = 0;
        speed_counter_get_speed(&g_traffic.download, download);
    }
    if (upload != nullptr) {
        *upload = 0;
        speed_counter_get_speed(&g_traffic.upload, upload);
    }
    vx_lock_leave(&g_traffic.lock);
    return VX_OK;
}
