/*
 * Tracks the frame's live messages by msg_id in one open-addressed array that grows by doubling.
 * Insert grows the table before it would pass half full, then places the message at the first
 * empty slot from its Fibonacci-hashed home. Find and erase probe from the same home until they
 * hit the id or an empty slot. Erase shifts later entries of the run back, so an empty slot always
 * ends a probe. Detach and free both leave the table as init left it, with no slots and capacity
 * 0.
 */
#include "asyn_frame/live_table.h"

#include <cstring>

#include "asyn_frame/asyn_msg.h"
#include "common/mempool.h"
#include "common/vx_errors.h"

enum { LIVE_MIN_CAPACITY = 256 };

static uint32_t home(const live_table *t, uint32_t id) {
    // Keeps the top log2(capacity) bits of the product: with capacity 256 the shift is 24, so the
    // home is 0..255, and consecutive ids land far apart.
    return (id * 2654435761u) >> t->shift;  // Fibonacci hashing: ids are sequential
}

int live_table_init(live_table *t) {
    std::memset(t, 0, sizeof *t);
    return VX_OK;
}

// Assumes a free slot exists, which the half-full rule guarantees, and does no duplicate check.
static void place(live_table *t, asyn_msg *msg) {
    uint32_t mask = t->capacity - 1;
    uint32_t i = home(t, msg->msg_id);
    while (t->slots[i] != nullptr) {
        i = (i + 1) & mask;
    }
    t->slots[i] = msg;
}

static int grow(live_table *t) {
    // The first insert allocates 256 slots. A doubling that wraps to 0 is refused like one past
    // 2^30.
    uint32_t capacity = t->capacity == 0 ? (uint32_t)LIVE_MIN_CAPACITY : t->capacity * 2;
    if (capacity == 0 || capacity > (1u << 30)) {
        return VX_ERR_NO_MEMORY;
    }
    asyn_msg **slots = nullptr;
    int rc = vx_malloc(capacity * (uint32_t)sizeof(asyn_msg *), &slots);
    if (rc != VX_OK) {
        return rc;
    }
    std::memset(slots, 0, capacity * sizeof(asyn_msg *));
    asyn_msg **old = t->slots;
    uint32_t old_capacity = t->capacity;
    t->slots = slots;
    t->capacity = capacity;
    // Capacity 512 has ctz 9, so shift 23.
    t->shift = 32 - (uint32_t)__builtin_ctz(capacity);
    // Every old entry is placed again, because homes depend on shift and change with capacity.
    for (uint32_t i = 0; i < old_capacity; i++) {
        if (old[i] != nullptr) {
            place(t, old[i]);
        }
    }
    vx_free(old);
    return VX_OK;
}

int live_table_insert(live_table *t, asyn_msg *msg) {
    if (t == nullptr || msg == nullptr || msg->msg_id == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // At most half full keeps the probe runs short.
    if ((t->count + 1) * 2 > t->capacity) {
        int rc = grow(t);
        if (rc != VX_OK) {
            return rc;
        }
    }
    place(t, msg);
    t->count++;
    return VX_OK;
}

static int64_t index_of(const live_table *t, uint32_t id) {
    if (t->capacity == 0 || id == 0) {
        return -1;
    }
    uint32_t mask = t->capacity - 1;
    // Ends because at least half the slots stay empty, so the probe always reaches a NULL.
    for (uint32_t i = home(t, id);; i = (i + 1) & mask) {
        const asyn_msg *m = t->slots[i];
        if (m == nullptr) {
            return -1;
        }
        if (m->msg_id == id) {
            return i;
        }
    }
}

asyn_msg *live_table_find(const live_table *t, uint32_t id) {
    int64_t i = t != nullptr ? index_of(t, id) : -1;
    return i < 0 ? nullptr : t->slots[i];
}

int live_table_erase(live_table *t, uint32_t id) {
    int64_t found = t != nullptr ? index_of(t, id) : -1;
    if (found < 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t mask = t->capacity - 1;
    uint32_t hole = (uint32_t)found;
    // Moves back every entry of the run whose home does not lie in
    // (hole, j]: it would no longer be found past the hole.
    for (uint32_t j = (hole + 1) & mask; t->slots[j] != nullptr; j = (j + 1) & mask) {
        uint32_t h = home(t, t->slots[j]->msg_id);
        // The home h must lie cyclically in (hole, j]. With capacity 8, hole 6 and j 1 after
        // wrapping, an entry stays only if h > 6 or h <= 1; one with home 3 moves into slot 6.
        bool stays = hole < j ? (h > hole && h <= j) : (h > hole || h <= j);
        if (!stays) {
            t->slots[hole] = t->slots[j];
            hole = j;
        }
    }
    // The last slot vacated by a move, or the erased slot itself, becomes the empty one that ends
    // the run.
    t->slots[hole] = nullptr;
    t->count--;
    return VX_OK;
}

// *count gets the capacity, not the number of live messages. The array is not freed and is handed
// to the caller.
int live_table_detach(live_table *t, asyn_msg ***slots, uint32_t *count) {
    if (t == nullptr || slots == nullptr || count == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *slots = t->slots;
    *count = t->capacity;
    live_table_init(t);
    return VX_OK;
}

// Only the slot array is released; the messages it pointed at are untouched.
int live_table_free(live_table *t) {
    if (t != nullptr) {
        vx_free(t->slots);
        live_table_init(t);
    }
    return VX_OK;
}
