#include "common/speed_counter.h"

#include <cstring>

#include "platform/vx_time.h"

static uint64_t current_slot() {
    uint64_t ms = 0;
    vx_time_ms64(&ms);
    return ms / SPEED_COUNTER_SLOT_MS;
}

static uint32_t *bucket(speed_counter *counter, uint64_t slot) {
    return &counter->bytes[slot % SPEED_COUNTER_SLOTS];
}

// Zeroes the buckets of the slots the window skipped over, then moves its
// end past slot and its start to at most 6 slots behind the end.
static void advance(speed_counter *counter, uint64_t slot) {
    uint64_t new_end = slot + 1;
    uint64_t end = counter->window_end_slot;
    if (new_end > end) {
        uint64_t skipped = new_end - end;
        if (skipped > SPEED_COUNTER_SLOTS) {
            skipped = SPEED_COUNTER_SLOTS;
        }
        for (uint64_t s = end; s < end + skipped; s++) {
            *bucket(counter, s) = 0;
        }
    }
    counter->window_end_slot = new_end;
    if (new_end > counter->window_start_slot &&
        new_end - counter->window_start_slot > SPEED_COUNTER_SLOTS) {
        counter->window_start_slot = new_end - SPEED_COUNTER_SLOTS;
    }
}

int speed_counter_init(speed_counter *counter) {
    std::memset(counter, 0, sizeof *counter);
    counter->window_start_slot = current_slot();
    counter->window_end_slot = counter->window_start_slot + 1;
    return 0;
}

int speed_counter_add(speed_counter *counter, uint32_t bytes) {
    uint64_t slot = current_slot();
    advance(counter, slot);
    *bucket(counter, slot) += bytes;
    return 0;
}

int speed_counter_get_speed(speed_counter *counter, uint32_t *out) {
    advance(counter, current_slot());
    uint64_t start = counter->window_start_slot;
    uint64_t end = counter->window_end_slot;
    // A clock set back behind the window leaves nothing to measure either.
    if (end <= start) {
        return 0;
    }
    uint64_t sum = 0;
    for (uint64_t s = start; s < end; s++) {
        sum += *bucket(counter, s);
    }
    uint64_t speed = sum * 1000 / ((end - start) * SPEED_COUNTER_SLOT_MS);
    *out = speed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(speed);
    return 0;
}
