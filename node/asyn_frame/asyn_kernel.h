// Kernel-thread state of the frame, shared by the loop's files.
#pragma once

#include <atomic>
#include <cstdint>

#include "asyn_frame/asyn_msg.h"
#include "asyn_frame/device.h"
#include "asyn_frame/live_table.h"
#include "asyn_frame/wait_set.h"
#include "common/list.h"
#include "common/map.h"
#include "common/mempool.h"
#include "common/queue.h"

enum { FRAME_LOG_ID = 10 };

typedef struct asyn_kernel {
    mempool *msg_pool;
    queue msg_queue;       // new messages
    vx_handle wake_event;  // manual reset: new messages or calls
    list expired;
    list ready;
    live_table live;  // msg_id -> message, every message posted and not yet released
    uint32_t last_id;
    int dispatching;
    int msgs_open;  // posts accepted
    int ready_flag;
} asyn_kernel;

extern asyn_kernel g_kernel;

// True on the kernel thread.
bool asyn_on_kernel_thread();

int loop_open();
// Releases every message left, through its cleanup handler, without callbacks.
int loop_release_all();
int loop_close();
int loop_dispatch();
int loop_timers();
// Takes up to quota results of dev; *handled += the number taken.
int loop_drain_device(device_thread *dev, uint32_t quota, uint32_t *handled);
int loop_drain_ready(uint32_t quota, uint32_t *handled);
