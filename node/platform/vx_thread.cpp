// Thread start-up both systems share: the start record the new thread frees.
#include "platform/vx_thread.h"

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "platform/vx_os.h"

int vx_thread_create(vx_handle *out, vx_thread_entry entry, uint32_t stack_size, void *arg) {
    if (out == NULL || entry == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = NULL;
    // Handed to the new thread, which frees it: the handle may be closed
    // before the thread first runs.
    vx_thread_start *start = NULL;
    int rc = vx_malloc(sizeof *start, &start);
    if (rc != VX_OK) {
        return rc;
    }
    start->entry = entry;
    start->arg = arg;
    const uint32_t min_stack = VX_THREAD_MIN_STACK;
    rc = vx_thread_os_create(out, stack_size > min_stack ? stack_size : min_stack, start);
    if (rc != VX_OK) {
        *out = NULL;
        vx_free(start);
    }
    return rc;
}

uint32_t vx_thread_run_start(vx_thread_start *start) {
    vx_thread_start copy = *start;
    vx_free(start);
    return copy.entry(copy.arg);
}
