// The devices that perform the loop's operations: the select thread over
// non-blocking sockets, the file-store worker and the host-name worker.
//
// Each device thread talks to the kernel through two rings under the device
// record's lock: requests (kernel -> thread) and results (thread -> kernel,
// 16 nodes). A message handed to a device owes one delivery per push the
// kernel made (the hand-off and an abort): device_refs counts them, and the
// kernel completes the message only when it is 0.
#pragma once

#include <atomic>
#include <cstdint>

#include "asyn_frame/asyn_msg.h"
#include "asyn_frame/wait_set.h"
#include "common/list.h"
#include "common/queue.h"
#include "platform/vx_thread.h"

enum {
    DEVICE_STARTING = 0,
    DEVICE_RUNNING = 1,
    DEVICE_STOP_REQUESTED = 3,
    DEVICE_ENDED = 4,
};

enum { DEVICE_RESULT_NODES = 16, DEVICE_STOP_POLL_MS = 20, DEVICE_STOP_POLLS = 500 };

// Which thread performs an op.
enum { DEVICE_KIND_NONE = 0, DEVICE_KIND_SELECT, DEVICE_KIND_FILE, DEVICE_KIND_HOST };

typedef struct device_thread device_thread;

// One attempt of an operation on its device thread: *done when it ended,
// with its result in msg->result.
typedef int (*device_perform_fn)(asyn_msg *msg, int *done);

struct device_thread {
    queue requests;
    queue results;
    vx_handle request_event;  // manual reset
    vx_handle result_event;   // manual reset
    vx_handle room_event;     // auto reset: set after every result taken
    vx_handle state_event;    // auto reset: the thread changed its state
    vx_lock lock;
    wait_set waits;
    std::atomic<int32_t> state;
    vx_handle thread;
    int32_t error;
    uint32_t (*entry)(void *dev);
    int ready;
};

extern device_thread g_select_device;
extern device_thread g_file_device;
extern device_thread g_host_device;

// Kernel-side socket record: the messages handed to the select thread and
// not yet completed. The select thread keeps its own record.
typedef struct socket_device {
    uint32_t socket;
    uint32_t in_flight;  // pushes to the select thread not yet returned
    list pending;
    int left_open;         // the select thread stopped with the socket open
    uint64_t identity[2];  // what the descriptor was then
} socket_device;

// The operation table, indexed by the low byte of op_code (1..13).
typedef struct device_op_entry {
    uint16_t op_code;
    uint8_t device;
    uint8_t write_side;   // select thread: waits for writable
    uint32_t param_size;  // 0: the op's own copy handler
    int (*setup)(const device_op_entry *entry, const void *params, void **copy);
    void (*cleanup)(const device_op_entry *entry, void *copy);
    device_perform_fn perform;
} device_op_entry;

enum { DEVICE_OP_COUNT = 13 };

// NULL for an op code that is not in the table.
const device_op_entry *device_op_lookup(uint16_t op_code);
// Param records of the fixed-size ops come from this pool (frame init).
int device_param_pool_open();
int device_param_pool_close();
int device_params_alloc(uint32_t size, void **out);
void device_params_free(void *p);
// The cache store's handlers of op 525; false until registered.
bool device_store_handler_ready();

// Orders pair maps keyed by an integer (socket, message id).
int device_compare_key(const void *a, const void *b);

// Kernel side.
int device_start_all();
int device_stop_all();
int device_hand_off(asyn_msg *msg);
// new_state 3 (cancel) or 4 (time-out).
int device_abort(asyn_msg *msg, uint8_t new_state);
// One result of dev, NULL when none.
int device_take_result(device_thread *dev, asyn_msg **out);
// The socket record of s, created when create is set; NULL when none.
int socket_device_get(uint32_t s, int create, socket_device **out);
// Frees the record once nothing is pending or in flight.
int socket_device_release_if_idle(socket_device *rec);
// Frees every record (frame uninit), closing each socket that is still the
// one it was when the select thread stopped.
int socket_device_free_all();

// Device side.
int device_deliver(device_thread *dev, asyn_msg *msg);
// Takes one request, NULL when none.
int device_take_request(device_thread *dev, asyn_msg **out);
// The device thread's state changes (running, ended) wake the kernel.
int device_thread_set_state(device_thread *dev, int32_t state);
uint32_t select_thread_main(void *dev);
uint32_t worker_thread_main(void *dev);
// Select thread: frees its socket records and table (after it ended).
int select_thread_reset();

// Host cache.
int host_cache_clear();

// Perform handlers of the operation table.
int host_resolve_perform(asyn_msg *msg, int *done);
int select_accept_perform(asyn_msg *msg, int *done);
int select_recv_perform(asyn_msg *msg, int *done);
int select_send_perform(asyn_msg *msg, int *done);
int select_recvfrom_perform(asyn_msg *msg, int *done);
int select_sendto_perform(asyn_msg *msg, int *done);
int select_connect_perform(asyn_msg *msg, int *done);
int file_open_perform(asyn_msg *msg, int *done);
int file_read_perform(asyn_msg *msg, int *done);
int file_write_perform(asyn_msg *msg, int *done);
int file_close_perform(asyn_msg *msg, int *done);
int file_sha1_perform(asyn_msg *msg, int *done);
int file_store_perform(asyn_msg *msg, int *done);

// Traffic totals: select thread adds, any thread reads.
int device_traffic_init();
int device_traffic_add(int tcp, int received, uint32_t bytes);
