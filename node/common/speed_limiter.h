// How many bytes may still go out this second under a bytes-per-second limit.
//
// Ten slots, each counting the bytes of one 100 ms period (its stamp is the
// period's start); a slot counts until one second after that start, so a
// sender on a steady 100 ms tick gets the whole limit every second. Stamps
// are compared as (now - stamp) in 32 bits, so the tick-count wrap does no
// harm.
#pragma once

#include <cstdint>

enum {
    SPEED_LIMITER_SLOTS = 10,
    SPEED_LIMITER_SLOT_MS = 100,
    SPEED_LIMITER_WINDOW_MS = 1000,
};

// A limit of 0xFFFFFFFF means no limit.
enum : uint32_t { SPEED_LIMITER_NO_LIMIT = 0xFFFFFFFFu };

typedef struct speed_limiter_slot {
    uint32_t stamp_ms;
    uint32_t bytes;
} speed_limiter_slot;

// Callers zero the record and set the limit.
typedef struct speed_limiter {
    uint32_t limit;  // bytes per second
    speed_limiter_slot slots[SPEED_LIMITER_SLOTS];
} speed_limiter;

// Counts bytes in the slot of the current 100 ms.
int speed_limiter_add(speed_limiter *limiter, uint32_t bytes);

// limit minus the bytes of the last 1000 ms, or 0 once they reach the limit.
uint32_t speed_limiter_remaining(speed_limiter *limiter);
