// Transfer speed over a sliding window of the last three seconds.
//
// Time is cut into 500 ms slots numbered from the 64-bit millisecond clock,
// so slot numbers only grow and the window stays steady when the 32-bit
// tick count wraps. The window holds at most 6 slots; bucket s mod 6 counts
// the bytes of slot s.
#pragma once

#include <cstdint>

enum {
    SPEED_COUNTER_SLOT_MS = 500,
    SPEED_COUNTER_SLOTS = 6,
};

typedef struct speed_counter {
    uint64_t window_start_slot;
    uint64_t window_end_slot;  // one past the current slot
    uint32_t bytes[SPEED_COUNTER_SLOTS];
} speed_counter;

// Clears the counter; the window is the current slot alone.
int speed_counter_init(speed_counter *counter);

// Moves the window to the current slot and counts bytes in it.
int speed_counter_add(speed_counter *counter, uint32_t bytes);

// Moves the window to the current slot, then *out = bytes per second over
// the window. An empty window writes nothing.
int speed_counter_get_speed(speed_counter *counter, uint32_t *out);
