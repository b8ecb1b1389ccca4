/*
 * Returns GetCurrentThreadId for the calling thread, with no caching.
 */
#include "platform/vx_thread_id.h"

#include "platform/vx_win32.h"

#include "common/vx_errors.h"

int vx_thread_current_id(uint32_t *out) {
    *out = (uint32_t)GetCurrentThreadId();
    return VX_OK;
}
