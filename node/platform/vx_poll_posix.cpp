/*
 * Implements vx_poll on poll(2). The caller's entries are copied into a native pollfd array, and
 * the wake event's descriptor, when there is one, is appended as one more read entry. poll is
 * repeated across EINTR until a fixed monotonic deadline. Only the caller's entries get results
 * and count toward *ready; the wake entry only cuts the wait short and is never read or reset. Up
 * to STACK_FDS native entries live on the stack; larger sets come from vx_malloc.
 */
#include "platform/vx_poll.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "platform/vx_event.h"
#include "platform/vx_os.h"

// CLOCK_MONOTONIC is not moved by wall-clock changes, so the deadline below still holds if the
// clock is set during a wait.
static uint64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Only IN and OUT are asked for; poll reports ERR, HUP and NVAL without being asked, and
// from_native maps those back.
static short to_native(uint16_t events) {
    return (short)(((events & VX_POLL_IN) ? POLLIN : 0) | ((events & VX_POLL_OUT) ? POLLOUT : 0));
}

static uint16_t from_native(short revents) {
    return (uint16_t)(((revents & POLLIN) ? VX_POLL_IN : 0) |
                      ((revents & POLLOUT) ? VX_POLL_OUT : 0) |
                      ((revents & POLLERR) ? VX_POLL_ERR : 0) |
                      ((revents & POLLHUP) ? VX_POLL_HUP : 0) |
                      ((revents & POLLNVAL) ? VX_POLL_NVAL : 0));
}

// 1025 entries fit on the stack, for example 1024 sockets plus the wake descriptor; one more moves
// the array to the heap.
enum { STACK_FDS = 1025 };

int vx_poll(vx_pollfd *fds, uint32_t count, vx_handle wake, uint32_t timeout_ms, uint32_t *ready) {
    if (ready == nullptr || (fds == nullptr && count > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *ready = 0;
    int wake_fd = -1;
    if (wake != nullptr) {
        int rc = vx_event_get_fd(wake, &wake_fd);
        if (rc != VX_OK) {
            return rc;
        }
    }
    uint32_t total = count + (wake_fd >= 0 ? 1 : 0);
    struct pollfd on_stack[STACK_FDS];
    struct pollfd *native = on_stack;
    if (total > STACK_FDS) {
        int rc = vx_malloc((uint32_t)(total * sizeof(struct pollfd)), &native);
        if (rc != VX_OK) {
            return rc;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        native[i].fd = fds[i].fd;
        native[i].events = to_native(fds[i].events);
        native[i].revents = 0;
    }
    if (wake_fd >= 0) {
        native[count].fd = wake_fd;
        native[count].events = POLLIN;
        native[count].revents = 0;
    }
    // The deadline is fixed once, so a retry after EINTR waits only for the time left: with
    // timeout_ms 100 and a signal at 40 ms, the next poll gets 60 ms.
    const uint64_t deadline = monotonic_ms() + timeout_ms;
    int n;
    int rc = VX_OK;
    for (;;) {
        uint64_t now = monotonic_ms();
        int wait_ms = now >= deadline ? 0 : (int)(deadline - now);
        n = poll(native, total, wait_ms);
        if (n >= 0) {
            break;
        }
        // Any failure other than EINTR ends the loop with errno as the result, leaving every
        // revents untouched and *ready at 0.
        if (errno != EINTR) {
            rc = errno;
            break;
        }
    }
    if (rc == VX_OK) {
        for (uint32_t i = 0; i < count; i++) {
            fds[i].revents = from_native(native[i].revents);
            if (fds[i].revents != 0) {
                (*ready)++;
            }
        }
    }
    // The heap array is released on both the success and the error path.
    if (native != on_stack) {
        vx_free(native);
    }
    return rc;
}
