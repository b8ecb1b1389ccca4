/*
 * Waits on one descriptor with a single-entry poll, restarting after EINTR with the time left
 * measured from vx_time_ms64. Any positive poll result counts as ready, whichever revents bit was
 * set, so POLLHUP and POLLERR also return VX_OK.
 */
#include "platform/vx_socket_wait.h"

#include <poll.h>

#include <cerrno>

#include "common/vx_errors.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_time.h"

int vx_socket_wait(vx_socket s, int what, uint32_t timeout_ms) {
    if (s < 0 || (what != VX_SOCKET_WAIT_READ && what != VX_SOCKET_WAIT_WRITE)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint64_t start = 0;
    vx_time_ms64(&start);
    struct pollfd p = {};
    p.fd = s;
    p.events = what == VX_SOCKET_WAIT_READ ? POLLIN : POLLOUT;
    for (;;) {
        uint64_t now = 0;
        vx_time_ms64(&now);
        uint64_t spent = now - start;
        // Once the time is used up, the last poll waits 0 ms and reports only what is ready now.
        int left = spent >= timeout_ms ? 0 : (int)(timeout_ms - spent);
        int n = poll(&p, 1, left);
        if (n > 0) {
            return VX_OK;
        }
        if (n == 0) {
            return VX_WAIT_TIMED_OUT;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}
