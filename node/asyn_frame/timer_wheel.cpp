/*
 * Files asynchronous messages on a wheel of 100 slots of 10 ms ticks when they have a time-out, or
 * on a separate list when they have none, and hands back those that come due. refresh_timer turns
 * clock readings into pending ticks, and collect_expired_timers turns the wheel by them, appending
 * every due message to the caller's list and zeroing the count. add_to_timer adds the pending
 * ticks into its count, so filing between the two calls still measures from the wheel's real
 * position. Each filed message records its slot, list node and bucket; these fields let
 * timer_remove_msg unlink it without a search, and they are cleared whenever the message leaves
 * the wheel. Buckets come from a shared pool opened by init_timer.
 */
#include "asyn_frame/timer_wheel.h"

#include <cstring>

#include "common/vx_log_hook.h"
#include "platform/vx_time.h"

timer_wheel g_timer_wheel;
shared_pool timer_bucket_pool = {{nullptr}, sizeof(timer_bucket), 64};

static uint32_t now_tick() {
    uint32_t now = 0;
    vx_time_ms(&now);
    return now;
}

int init_timer() {
    timer_wheel *w = &g_timer_wheel;
    int rc = shared_pool_open(&timer_bucket_pool);
    if (rc != VX_OK) {
        return rc;
    }
    memset(w->slots, 0, sizeof w->slots);
    w->current_slot = 0;
    w->pending_ticks = 0;
    w->last_tick = now_tick();
    list_init(&w->no_timeout);
    w->ready = 1;
    return VX_OK;
}

static void free_bucket(timer_bucket *b) {
    list_clear(&b->msgs);
    shared_pool_free(&timer_bucket_pool, b);
}

static void forget_filing(asyn_msg *msg) {
    msg->timer_slot = TIMER_SLOT_NONE;
    msg->timer_node = nullptr;
    msg->bucket = nullptr;
}

int uninit_timer() {
    timer_wheel *w = &g_timer_wheel;
    if (w->ready) {
        for (timer_bucket *&head : w->slots) {
            while (head != nullptr) {
                timer_bucket *next = head->next;
                free_bucket(head);
                head = next;
            }
        }
        list_clear(&w->no_timeout);
        w->ready = 0;
    }
    // The pool is destroyed even when the wheel was never initialised.
    return timer_pool_destroy();
}

int timer_pool_destroy() {
    return shared_pool_destroy(&timer_bucket_pool);
}

int refresh_timer() {
    timer_wheel *w = &g_timer_wheel;
    uint32_t now = now_tick();
    // When the clock reads lower than last time, no ticks are added, and counting restarts from
    // the new reading.
    if (now < w->last_tick) {
        vx_log_hook_write(VX_LOG_REPORT, __LINE__, "refresh_timer", TIMER_LOG_ID,
                          "g_cur_timespot = %d, last_spot = %d, timer overflow", (int)now,
                          (int)w->last_tick);
    } else {
        // Counts the 10 ms boundaries crossed, not the elapsed time divided by 10. For example,
        // going from 1238 to 1241 adds one tick, while going from 1231 to 1238 adds none.
        w->pending_ticks += now / TIMER_TICK_MS - w->last_tick / TIMER_TICK_MS;
    }
    w->last_tick = now;
    return VX_OK;
}

static int append_msg(list *l, asyn_msg *msg) {
    int rc = list_insert(&l->head, l, msg);
    if (rc == VX_OK) {
        // Records the list's last node as the message's node, so timer_remove_msg can erase it
        // directly.
        msg->timer_node = l->head.prev;
    }
    return rc;
}

int add_to_timer(uint32_t timeout_ms, asyn_msg *msg, int32_t *slot_out) {
    timer_wheel *w = &g_timer_wheel;
    if (timeout_ms == ASYN_NO_TIMEOUT) {
        int rc = append_msg(&w->no_timeout, msg);
        if (rc != VX_OK) {
            return rc;
        }
        msg->timer_slot = TIMER_SLOT_NO_TIMEOUT;
        msg->bucket = nullptr;
        *slot_out = TIMER_SLOT_NO_TIMEOUT;
        return VX_OK;
    }
    // 64 bits: near the largest time-out the sum would wrap and fire at once.
    uint64_t ticks =
        w->pending_ticks + ((uint64_t)timeout_ms + w->last_tick % TIMER_TICK_MS) / TIMER_TICK_MS;
    // Ticks are counted from the start of the current tick, plus the ticks not yet turned. For
    // example, last_tick 1234, a time-out of 1500 and nothing pending give (1500 + 4) / 10 = 150
    // ticks; from slot 7 that is slot 57 with 1 turn to wait.
    uint32_t slot = (uint32_t)((w->current_slot + ticks) % TIMER_SLOTS);
    uint32_t remaining = (uint32_t)(ticks / TIMER_SLOTS);

    timer_bucket *prev = nullptr;
    timer_bucket *b = w->slots[slot];
    // Each bucket's turns are relative to the bucket before it, so the walk subtracts them. For
    // example, with buckets of 0 and 2 turns and remaining 1, the walk stops at the 2-turn bucket
    // with remaining still 1.
    while (b != nullptr && b->turns < remaining) {
        remaining -= b->turns;
        prev = b;
        b = b->next;
    }
    // A new bucket goes before b, and b loses the new bucket's turns so that later buckets keep
    // their totals. In the example, the new bucket gets 1 turn and the old one drops from 2 to 1.
    if (b == nullptr || b->turns != remaining) {
        timer_bucket *nb = nullptr;
        int rc = shared_pool_alloc(&timer_bucket_pool, (void **)&nb);
        if (rc != VX_OK) {
            return rc;
        }
        list_init(&nb->msgs);
        rc = append_msg(&nb->msgs, msg);
        if (rc != VX_OK) {
            shared_pool_free(&timer_bucket_pool, nb);
            return rc;
        }
        nb->turns = remaining;
        nb->next = b;
        if (b != nullptr) {
            b->turns -= remaining;
        }
        (prev == nullptr ? w->slots[slot] : prev->next) = nb;
        b = nb;
    } else {
        int rc = append_msg(&b->msgs, msg);
        if (rc != VX_OK) {
            return rc;
        }
    }
    msg->timer_slot = (int16_t)slot;
    msg->bucket = b;
    *slot_out = (int32_t)slot;
    return VX_OK;
}

// Moves every node of from to the end of to, without allocating.
static void splice_all(list *from, list *to) {
    // Each message's filing is cleared before the chain moves, because its bucket is freed right
    // after.
    if (from->count == 0) {
        return;
    }
    for (list_node *n = from->head.next; n != &from->head; n = n->next) {
        forget_filing((asyn_msg *)n->data);
    }
    list_node *first = from->head.next;
    list_node *last = from->head.prev;
    first->prev = to->head.prev;
    to->head.prev->next = first;
    last->next = &to->head;
    to->head.prev = last;
    to->count += from->count;
    list_init(from);
}

// Takes d turns off slot s. Buckets whose time came fire; arriving is set for
// the slot the wheel stops at, where a bucket of exactly d turns is due too.
static void expire_slot(uint32_t s, uint32_t d, bool arriving, list *out) {
    timer_wheel *w = &g_timer_wheel;
    timer_bucket *b = w->slots[s];
    while (b != nullptr) {
        // A bucket further than d turns away just waits d fewer. A bucket exactly d turns away is
        // kept at 0 turns when the wheel only passes the slot, and fires when the wheel stops
        // there. For example, d 2 while passing, with buckets of 0, 1 and 1 turns, fires the first
        // two and leaves the third at 0.
        if (d < b->turns || (d == b->turns && d > 0 && !arriving)) {
            b->turns -= d;
            break;
        }
        splice_all(&b->msgs, out);
        d -= b->turns;
        timer_bucket *next = b->next;
        free_bucket(b);
        b = next;
    }
    w->slots[s] = b;
}

int collect_expired_timers(list *out) {
    timer_wheel *w = &g_timer_wheel;
    uint32_t a = w->pending_ticks;
    uint32_t b = w->current_slot;
    // c is the slot reached after a ticks; the sum is taken in 64 bits so that it cannot wrap.
    uint32_t c = (uint32_t)(((uint64_t)a + b) % TIMER_SLOTS);
    // For example, current slot 10 with 3 ticks pending gives c 13, passed 3 and laps 0. Slots 10
    // to 12 then lose one turn each, and slot 13 fires its 0-turn buckets.
    uint32_t passed = (c + TIMER_SLOTS - b) % TIMER_SLOTS;
    uint32_t laps = a / TIMER_SLOTS;
    for (uint32_t i = 0; i < passed; i++) {
        // The slots from the old position up to c are passed one more time than the others.
        expire_slot((b + i) % TIMER_SLOTS, laps + 1, false, out);
    }
    if (laps > 0) {
        // With whole laps, every other slot is passed laps times, and slot c is where the wheel
        // stops.
        for (uint32_t i = 0; i < TIMER_SLOTS - passed; i++) {
            uint32_t s = (c + i) % TIMER_SLOTS;
            expire_slot(s, laps, s == c, out);
        }
    } else {
        expire_slot(c, 0, true, out);
    }
    w->pending_ticks = 0;
    w->current_slot = c;
    return VX_OK;
}

// Unlinks an empty bucket from slot s, giving its turns to the next one.
static void drop_empty_bucket(uint32_t s, timer_bucket *bucket) {
    // A bucket that is not in the slot's chain is left alone.
    timer_bucket **link = &g_timer_wheel.slots[s];
    while (*link != nullptr && *link != bucket) {
        link = &(*link)->next;
    }
    if (*link == nullptr) {
        return;
    }
    *link = bucket->next;
    if (bucket->next != nullptr) {
        // Adding the removed bucket's turns keeps the next bucket's total wait unchanged.
        bucket->next->turns += bucket->turns;
    }
    free_bucket(bucket);
}

int timer_remove_msg(asyn_msg *msg) {
    if (msg->timer_node == nullptr) {
        return ASYN_ERR_TIMER_MISS;
    }
    if (msg->timer_slot == TIMER_SLOT_NO_TIMEOUT) {
        list_erase(msg->timer_node, &g_timer_wheel.no_timeout);
    } else {
        timer_bucket *bucket = msg->bucket;
        list_erase(msg->timer_node, &bucket->msgs);
        if (bucket->msgs.count == 0) {
            drop_empty_bucket((uint32_t)msg->timer_slot, bucket);
        }
    }
    forget_filing(msg);
    return VX_OK;
}

static asyn_msg *find_in_list(list *l, timer_match_fn match, const void *key) {
    for (list_node *n = l->head.next; n != &l->head; n = n->next) {
        if (match(key, (const asyn_msg *)n->data) == 0) {
            return (asyn_msg *)n->data;
        }
    }
    return nullptr;
}

static asyn_msg *find_in_slot(uint32_t s, timer_match_fn match, const void *key) {
    for (timer_bucket *b = g_timer_wheel.slots[s]; b != nullptr; b = b->next) {
        asyn_msg *msg = find_in_list(&b->msgs, match, key);
        if (msg != nullptr) {
            return msg;
        }
    }
    return nullptr;
}

int remove_from_timer(asyn_msg **out, int32_t slot, timer_match_fn match, const void *key) {
    *out = nullptr;
    asyn_msg *found = nullptr;
    if (slot >= 0 && slot < TIMER_SLOTS) {
        found = find_in_slot((uint32_t)slot, match, key);
        // A named slot without a match is not an error: the result is VX_OK and *out stays null.
        if (found == nullptr) {
            return VX_OK;
        }
    } else if (slot == TIMER_SEARCH_ALL || slot == TIMER_SEARCH_NO_TIMEOUT) {
        // -1 skips this loop and searches only the no-time-out list; -2 searches every slot first.
        for (uint32_t s = 0; slot == TIMER_SEARCH_ALL && s < TIMER_SLOTS && !found; s++) {
            found = find_in_slot(s, match, key);
        }
        if (found == nullptr) {
            found = find_in_list(&g_timer_wheel.no_timeout, match, key);
        }
        if (found == nullptr) {
            return ASYN_ERR_TIMER_MISS;
        }
    } else {
        return ASYN_ERR_TIMER_MISS;
    }
    timer_remove_msg(found);
    *out = found;
    return VX_OK;
}
