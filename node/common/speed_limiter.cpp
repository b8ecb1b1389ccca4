#include "common/speed_limiter.h"

#include "platform/vx_time.h"

static bool is_stale(const speed_limiter_slot *slot, uint32_t now) {
    return now - slot->stamp_ms > SPEED_LIMITER_WINDOW_MS;
}

int speed_limiter_add(speed_limiter *limiter, uint32_t bytes) {
    uint32_t now = 0;
    vx_time_ms(&now);
    speed_limiter_slot *slot =
        &limiter->slots[(now % SPEED_LIMITER_WINDOW_MS) / SPEED_LIMITER_SLOT_MS];
    if (is_stale(slot, now)) {
        slot->bytes = 0;
    }
    if (slot->bytes == 0) {
        slot->stamp_ms = now;
    }
    slot->bytes += bytes;
    return 0;
}

uint32_t speed_limiter_remaining(speed_limiter *limiter) {
    uint32_t now = 0;
    vx_time_ms(&now);
    uint64_t sum = 0;
    for (speed_limiter_slot &slot : limiter->slots) {
        if (is_stale(&slot, now)) {
            slot.bytes = 0;
        }
        sum += slot.bytes;
    }
    return sum >= limiter->limit ? 0 : limiter->limit - static_cast<uint32_t>(sum);
}
