#include "platform/vx_event.h"

#include "common/vx_errors.h"

int vx_event_wait_unlocked(vx_handle event, vx_lock *lock) {
    if (lock == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t fired;
    vx_lock_leave(lock);
    int rc = vx_event_wait_any(&event, 1, VX_WAIT_INFINITE, &fired);
    vx_lock_enter(lock);
    return rc;
}
