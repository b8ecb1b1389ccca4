/*
 * Creates auto-reset (0) and manual-reset (1) events through vx_event_os_create, and waits on one
 * event with a lock released meanwhile.
 */
#include "platform/vx_event.h"

#include "common/vx_errors.h"
#include "platform/vx_os.h"

int vx_event_create(vx_handle *out) {
    return vx_event_os_create(out, 0);
}

int vx_event_create_manual(vx_handle *out) {
    return vx_event_os_create(out, 1);
}

int vx_event_wait_unlocked(vx_handle event, vx_lock *lock) {
    if (lock == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint32_t fired;
    // The lock is held again on return whatever the wait gave, an error included.
    vx_lock_leave(lock);
    int rc = vx_event_wait_any(&event, 1, VX_WAIT_INFINITE, &fired);
    vx_lock_enter(lock);
    return rc;
}
