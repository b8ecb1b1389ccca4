/*
 * Keeps events and their values in parallel arrays packed into the first count slots. Adding
 * rejects an event already present and a full set. Removing moves the last entry into the gap, so
 * order is not kept. Waiting and spinning pass the packed events to the platform's wait-any calls,
 * and the fired index they return addresses both arrays.
 */
#include "asyn_frame/wait_set.h"

#include "asyn_frame/asyn_frame.h"
#include "common/vx_errors.h"

int wait_set_init(wait_set *ws) {
    return wait_set_clear(ws);
}

int wait_set_add(wait_set *ws, vx_handle event, void *value) {
    for (uint32_t i = 0; i < ws->count; i++) {
        if (ws->events[i] == event) {
            return ASYN_ERR_DUPLICATE_EVENT;
        }
    }
    if (ws->count == WAIT_SET_MAX) {
        return ASYN_ERR_TABLE_FULL;
    }
    ws->events[ws->count] = event;
    ws->values[ws->count] = value;
    ws->count++;
    return VX_OK;
}

int wait_set_remove(wait_set *ws, vx_handle event) {
    for (uint32_t i = 0; i < ws->count; i++) {
        if (ws->events[i] == event) {
            // For example, removing index 1 of 4 moves entry 3 into index 1, so an index from an
            // earlier wait may now name a different event.
            ws->count--;
            ws->events[i] = ws->events[ws->count];
            ws->values[i] = ws->values[ws->count];
            return VX_OK;
        }
    }
    return VX_ERR_BAD_ARGUMENT;
}

int wait_set_wait(wait_set *ws, uint32_t timeout_ms, uint32_t *fired) {
    return vx_event_wait_any(ws->events, ws->count, timeout_ms, fired);
}

int wait_set_spin(wait_set *ws, uint32_t spin_us, uint32_t *fired) {
    return vx_event_spin_any(ws->events, ws->count, spin_us, fired);
}

int wait_set_reset_all(wait_set *ws) {
    for (uint32_t i = 0; i < ws->count; i++) {
        vx_event_reset(ws->events[i]);
    }
    return VX_OK;
}

int wait_set_clear(wait_set *ws) {
    ws->count = 0;
    return VX_OK;
}
