/*
 * Returns the kernel thread id from gettid, read once per thread and kept in a thread-local.
 */
#include "platform/vx_thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "common/vx_errors.h"

int vx_thread_current_id(uint32_t *out) {
    // 0 marks "not read yet" for this thread.
    static thread_local uint32_t cached = 0;
    if (cached == 0) {
        cached = (uint32_t)syscall(SYS_gettid);
    }
    *out = cached;
    return VX_OK;
}
