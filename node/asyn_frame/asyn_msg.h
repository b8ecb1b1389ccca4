// The loop's message record, shared by the loop, the wheel and the devices.
#pragma once

#include <atomic>
#include <cstdint>

#include "asyn_frame/asyn_frame.h"
#include "common/list.h"

// Low 7 bits of asyn_msg.state.
enum {
    ASYN_STATE_NEW = 0,
    ASYN_STATE_AT_DEVICE = 1,
    ASYN_STATE_AT_DEVICE2 = 2,  // behaves as 1
    ASYN_STATE_CANCELLED = 3,
    ASYN_STATE_TIMED_OUT = 4,
    ASYN_STATE_MASK = 0x7F,
    ASYN_STATE_CANCEL_BIT = 0x80,  // cancel requested where it could not act at once
};

// Markers in place of a callback.
#define ASYN_CANCEL_REQUEST ((asyn_msg_callback)(intptr_t)-1)
#define ASYN_SOCKET_CANCEL_REQUEST ((asyn_msg_callback)(intptr_t)-2)

enum { TIMER_SLOT_NONE = 0x7FFF, TIMER_SLOT_NO_TIMEOUT = -1 };

// Where a live message waits on the kernel thread.
enum {
    ASYN_WHERE_NONE = 0,  // being completed
    ASYN_WHERE_QUEUED,    // message queue, not yet dispatched
    ASYN_WHERE_TIMER,     // wheel or no-time-out list
    ASYN_WHERE_EXPIRED,
    ASYN_WHERE_READY,
};

struct timer_bucket;
struct socket_device;

typedef struct asyn_msg {
    asyn_msg_callback callback;
    device_op op;
    uint32_t msg_id;
    uint32_t timeout_ms;
    int16_t repeat;
    int16_t timer_slot;
    std::atomic<uint8_t> device_refs;  // deliveries a device still owes
    std::atomic<uint8_t> state;
    int32_t result;
    struct socket_device *sock;
    uint32_t start_tick;
    // Kernel side.
    uint8_t where;
    list_node *timer_node;  // in its bucket's list, or in the no-time-out list
    struct timer_bucket *bucket;
    list_node *sock_node;  // in its socket record's pending list
    // Device side, written before the delivery that hands it back.
    uint8_t performed;    // the operation ran to its end; result and bytes stand
    uint8_t device_seen;  // select thread: 0 new, 1 in a FIFO, 2 delivered
    uint8_t attempts;     // select thread: connect started
    struct asyn_msg *fifo_next;
} asyn_msg;
