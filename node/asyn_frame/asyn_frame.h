// The node's asynchronous frame: one kernel thread runs every module of the
// node; its loop completes socket, file-store and host-name operations and
// timers by calling their callbacks on that thread, and runs calls that other
// threads post to it.
//
// A completion reports error 0 (performed), -1 (timed out, and every timer
// expiry), -2 (cancelled) or the device's own error code. A cancelled
// operation still calls back, so its owner frees what the operation uses only
// after the callback.
//
// Socket records are kept by descriptor value. Closing a socket while it has
// operations pending lets a new socket that gets the same number join the old
// record: wait for asyn_frame_get_socket_pending to reach 0 (after
// asyn_frame_cancel_socket_ops) before closing.
#pragma once

#include <cstdint>

#include "platform/vx_fs.h"
#include "platform/vx_socket.h"

enum {
    ASYN_ERR_NOT_RUNNING = 1035,      // frame not started, or stopping
    ASYN_ERR_BAD_CALL_RECORD = 1026,  // a call record outside the table
    ASYN_ERR_BAD_OP = 2049,           // bad op code or device type
    ASYN_ERR_NO_CALLBACK = 2050,
    ASYN_ERR_WRONG_TYPE = 2058,    // socket-cancel or pending count of another type
    ASYN_ERR_DEVICE_STATE = 2148,  // hand-off or abort in the wrong state
    ASYN_ERR_NO_SOCKET_RECORD = 2149,
    ASYN_ERR_READY_WITHOUT_OP = 2150,  // select thread inconsistency
    ASYN_ERR_NOT_A_SOCKET_OP = 2152,
    ASYN_ERR_PEER_CLOSED = 2249,
    ASYN_ERR_END_OF_FILE = 2298,
    ASYN_ERR_NO_INTEREST = 2348,
    ASYN_ERR_TABLE_FULL = 2349,  // wait set or select table full
    ASYN_ERR_DUPLICATE_EVENT = 2350,
    ASYN_ERR_TOO_MANY_READY = 2351,
    ASYN_ERR_TIMER_MISS = 2548,
    ASYN_ERR_FILE_TOO_LARGE = 3172,  // the file is closed again
    ASYN_ERR_NO_SPACE = 3173,        // the file is closed again
    ASYN_ERR_ALREADY_STARTED = 3672,
};

enum {
    ASYN_DEVICE_NONE = 0,  // timers and host-name look-ups
    ASYN_DEVICE_FILE = 512,
    ASYN_DEVICE_TCP = 1024,
    ASYN_DEVICE_UDP = 2048,
};

// Device bits ORed with the operation's index (low byte).
enum {
    ASYN_OP_TIMER = 0,
    ASYN_OP_RESOLVE = 1,
    ASYN_OP_ACCEPT = 1026,
    ASYN_OP_RECV = 1027,
    ASYN_OP_SEND = 1028,
    ASYN_OP_RECVFROM = 2053,
    ASYN_OP_SENDTO = 2054,
    ASYN_OP_CONNECT = 3079,
    ASYN_OP_FILE_OPEN = 520,
    ASYN_OP_FILE_READ = 521,
    ASYN_OP_FILE_WRITE = 522,
    ASYN_OP_FILE_CLOSE = 523,
    ASYN_OP_SHA1 = 524,
    ASYN_OP_STORE_REQUEST = 525,
};

enum {
    ASYN_NO_TIMEOUT = 0xFFFFFFFFu,
    ASYN_REPEAT_FOREVER = -1,
};

// What a caller fills and gets back in its callback. params is deep-copied
// on posting; the callback sees the copy, with the operation's outputs.
typedef struct device_op {
    uint32_t handle;  // socket or file handle, 0 when none
    uint16_t kind;    // every caller stores 2
    uint16_t device_type;
    uint16_t op_code;
    uint16_t socket_pending;  // on a socket completion: operations still pending on it
    void *params;
    void *user_data;
} device_op;

typedef void (*asyn_msg_callback)(device_op *op, int32_t error, int32_t repeat_left,
                                  uint32_t elapsed_ms, uint32_t msg_id);

// Parameter records, one per operation.
typedef struct asyn_resolve_params {  // op 1
    char *name;                       // name_len bytes, without the NUL; 1..255
    uint32_t name_len;
    uint32_t *addrs;  // caller's array, network order
    uint32_t count;   // in: capacity of addrs; out: addresses found
} asyn_resolve_params;

typedef struct asyn_accept_params {  // op 1026
    uint32_t new_socket;
    uint16_t family;
    uint16_t port;  // network order
    uint32_t ip;    // network order
} asyn_accept_params;

typedef struct asyn_stream_params {  // ops 1027, 1028
    uint8_t *buf;
    uint32_t len;
    uint32_t done;
    uint32_t partial_ok;  // complete as soon as any bytes moved
} asyn_stream_params;

typedef struct asyn_dgram_params {  // ops 2053, 2054
    uint8_t *buf;
    uint32_t len;
    uint32_t count;    // bytes received or sent
    vx_sockaddr addr;  // sender (2053) or target (2054)
} asyn_dgram_params;

typedef struct asyn_connect_params {  // op 3079; NULL params: the connect was started already
    vx_sockaddr addr;
} asyn_connect_params;

typedef struct asyn_file_open_params {  // op 520; the handle comes back in op->handle
    char *path;
    uint32_t path_len;
    uint32_t mode;  // bit 0: create when missing; 2: read only
    uint32_t reserved;
    uint64_t wanted_size;  // 0: leave the size alone
    uint64_t *size_out;    // optional
} asyn_file_open_params;

typedef struct asyn_file_io_params {  // ops 521, 522 on op->handle
    uint8_t *buf;
    uint32_t len;
    uint64_t offset;
    uint32_t done;
} asyn_file_io_params;

typedef struct asyn_file_close_params {  // op 523
    vx_file_handle handle;
} asyn_file_close_params;

typedef struct asyn_sha1_params {  // op 524
    uint32_t reserved0;
    uint32_t len;
    uint8_t *data;
    uint32_t reserved1;
    uint8_t digest[20];  // out
} asyn_sha1_params;

// Starts the kernel thread and waits until its init ended: 0, the init's
// error, 3672 while a kernel thread lives, or the thread creation's error.
int asyn_frame_start(int32_t init_arg, int32_t uninit_arg);
// Ends the loop and waits (at most 10 s) for the thread. A thread that did
// not end in time is kept: start refuses with 3672 until a later stop joins it.
int asyn_frame_stop();

// Kernel thread only. repeat: completions to deliver (-1 without end).
int asyn_frame_post_msg(asyn_msg_callback callback, const device_op *op, int16_t repeat,
                        uint32_t timeout_ms, uint32_t *msg_id_out);
int asyn_frame_start_timer(asyn_msg_callback callback, int16_t repeat, uint32_t interval_ms,
                           void *user_data, uint32_t *timer_id_out);
// An id that is not live (finished, or never issued) is ignored.
int asyn_frame_cancel_msg(uint32_t msg_id);
// Every operation pending on the socket completes with -2; the socket stays open.
int asyn_frame_cancel_socket_ops(uint32_t socket, uint16_t device_type);
// Dispatches new messages first (not while the frame stops), then counts the
// operations pending on the socket (0 without record). 2058 for a device
// type other than TCP and UDP.
int asyn_frame_get_socket_pending(uint32_t socket, uint16_t device_type, uint32_t *count);

// Any thread. fn(user_data) runs once on the kernel thread; calls run in the
// order posted. Blocks while all 16 call records are in use; 1124 instead on
// the kernel thread; 1035 when the frame is not starting or running.
int asyn_frame_post_call(void (*fn)(void *), void *user_data);

// User init and uninit, run on the kernel thread around the loop; uninit
// runs only after a successful init. NULL restores the no-op.
typedef int (*asyn_user_init_fn)(int32_t arg);
typedef int (*asyn_user_uninit_fn)(int32_t arg);
int asyn_frame_set_user_hooks(asyn_user_init_fn init, asyn_user_uninit_fn uninit);

// Called last in every pass of the loop (the peer transport's UDP socket).
typedef void (*asyn_udp_poll_fn)(void);
int asyn_frame_set_udp_poll_hook(asyn_udp_poll_fn fn);
// Kernel thread only. The loop's wait also ends when this socket has
// datagrams, so they are read at once instead of at the next timer tick.
// VX_INVALID_SOCKET forgets it; forget it before closing the socket.
int asyn_frame_set_udp_wake_socket(vx_socket s);

// The cache store's request handler for op 525: copy on posting, free on
// release, run on the file-store worker (its return is the result).
typedef int (*asyn_store_copy_fn)(const void *request, void **copy);
typedef void (*asyn_store_free_fn)(void *copy);
typedef int (*asyn_store_run_fn)(void *request, device_op *op);
int asyn_frame_set_store_handler(asyn_store_copy_fn copy, asyn_store_free_fn free_fn,
                                 asyn_store_run_fn run);

// Bytes since the library was loaded; each pointer optional; any thread.
int device_get_traffic_totals(uint64_t *tcp_recv, uint64_t *udp_recv, uint64_t *tcp_sent,
                              uint64_t *udp_sent);
// Bytes per second over the last seconds, all received and all sent.
int device_get_traffic_speeds(uint32_t *download, uint32_t *upload);
