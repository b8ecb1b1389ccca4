#include "common/speed_limiter.h"

#include "platform/vx_time.h"

// A slot counts for one second from the start of the 100 ms period it holds.
static bool is_stale(const speed_limiter_slot *slot, uint32_t now) {
    return slot->bytes == 0 || now - slot->stamp_ms >= SPEED_LIMITER_WINDOW_MS;
}

int speed_limiter_add(speed_limiter *limiter, uint32_t bytes) {
    uint32_t now = 0;
    vx_time_ms(&now);
    uint32_t period_start = now - now % SPEED_LIMITER_SLOT_MS;
    speed_limiter_slot *free_slot = nullptr;
    speed_limiter_slot *newest = &limiter->slots[0];
    for (speed_limiter_slot &slot : limiter->slots) {
        if (is_stale(&slot, now)) {
            free_slot = free_slot != nullptr ? free_slot : &slot;
            continue;
        }
        if (slot.stamp_ms == period_start) {
            slot.bytes += bytes;
            return 0;
        }
        if (now - slot.stamp_ms < now - newest->stamp_ms || is_stale(newest, now)) {
            newest = &slot;
        }
    }
    if (free_slot != nullptr) {
        free_slot->stamp_ms = period_start;
        free_slot->bytes = bytes;
    } else {
        // Only where the tick count wraps (its periods are not whole there)
        // can eleven periods fall in one second: the newest takes them.
        newest->bytes += bytes;
    }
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
