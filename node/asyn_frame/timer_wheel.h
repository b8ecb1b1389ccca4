// The hashed timer wheel: 100 slots, one per 10 ms tick, one turn per second.
//
// Each slot holds a chain of buckets sorted by the turns still to wait, each
// bucket's turns counted from the previous bucket. Messages without a
// time-out wait on a separate list. Kernel thread only.
#pragma once

#include <cstdint>

#include "asyn_frame/asyn_msg.h"
#include "common/list.h"
#include "common/shared_pool.h"

enum { TIMER_SLOTS = 100, TIMER_TICK_MS = 10, TIMER_LOG_ID = 22 };

// Slot arguments of remove_from_timer besides 0..99.
enum { TIMER_SEARCH_NO_TIMEOUT = -1, TIMER_SEARCH_ALL = -2 };

typedef struct timer_bucket {
    uint32_t turns;
    list msgs;
    struct timer_bucket *next;
} timer_bucket;

typedef struct timer_wheel {
    timer_bucket *slots[TIMER_SLOTS];
    uint32_t current_slot;
    uint32_t pending_ticks;
    uint32_t last_tick;
    list no_timeout;
    int ready;
} timer_wheel;

extern timer_wheel g_timer_wheel;
extern shared_pool timer_bucket_pool;

int init_timer();
// Frees every bucket and list node (not the messages), then the bucket pool.
int uninit_timer();
// Destroys the bucket pool; a second call does nothing.
int timer_pool_destroy();

int refresh_timer();
// Files msg; *slot_out = the slot (0..99) or -1 for the no-time-out list.
int add_to_timer(uint32_t timeout_ms, asyn_msg *msg, int32_t *slot_out);
// Appends every due message to out (its timer_slot becomes none) and turns
// the wheel by the pending ticks.
int collect_expired_timers(list *out);

// 0 when the message matches key.
typedef int (*timer_match_fn)(const void *key, const asyn_msg *msg);
// Removes the first matching message of slot (0..99, -1 no-time-out list, -2
// all). A slot without a match gives 0 with *out NULL; a miss on the
// no-time-out list and a bad slot give 2548.
int remove_from_timer(asyn_msg **out, int32_t slot, timer_match_fn match, const void *key);
// Removes msg from wherever it is filed; 2548 when it is not filed.
int timer_remove_msg(asyn_msg *msg);
