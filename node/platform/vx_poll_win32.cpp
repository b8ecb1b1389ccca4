// Readiness through Winsock select: it cannot wait on an event, so a wake
// event is looked at between selects of at most 5 ms each.
#include "platform/vx_poll.h"

// Sets as large as the select thread's table.
#define FD_SETSIZE 1024
#include "platform/vx_win32.h"

#include "common/vx_errors.h"
#include "platform/vx_event.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"

enum { SELECT_SLICE_MS = 5 };

// Fills the three sets; a connect's failure shows in the exception set,
// so writers are watched there too.
static void fill_sets(const vx_pollfd *fds, uint32_t count, fd_set *r, fd_set *w, fd_set *e) {
    r->fd_count = 0;
    w->fd_count = 0;
    e->fd_count = 0;
    for (uint32_t i = 0; i < count; i++) {
        SOCKET s = (SOCKET)fds[i].fd;
        if (fds[i].events & VX_POLL_IN) {
            r->fd_array[r->fd_count++] = s;
        }
        if (fds[i].events & VX_POLL_OUT) {
            w->fd_array[w->fd_count++] = s;
            e->fd_array[e->fd_count++] = s;
        }
    }
}

static uint32_t take_results(vx_pollfd *fds, uint32_t count, fd_set *r, fd_set *w, fd_set *e) {
    uint32_t ready = 0;
    for (uint32_t i = 0; i < count; i++) {
        SOCKET s = (SOCKET)fds[i].fd;
        uint16_t re = 0;
        if ((fds[i].events & VX_POLL_IN) && FD_ISSET(s, r)) {
            re |= VX_POLL_IN;
        }
        if ((fds[i].events & VX_POLL_OUT) && FD_ISSET(s, w)) {
            re |= VX_POLL_OUT;
        }
        if ((fds[i].events & VX_POLL_OUT) && FD_ISSET(s, e)) {
            re |= VX_POLL_ERR;
        }
        fds[i].revents = re;
        ready += re != 0;
    }
    return ready;
}

// select fails as a whole on a closed socket; the entries that are no
// socket are marked as poll marks them.
static uint32_t mark_invalid(vx_pollfd *fds, uint32_t count) {
    uint32_t ready = 0;
    for (uint32_t i = 0; i < count; i++) {
        int type = 0;
        int len = sizeof type;
        bool bad = getsockopt((SOCKET)fds[i].fd, SOL_SOCKET, SO_TYPE, (char *)&type, &len) != 0;
        fds[i].revents = bad ? VX_POLL_NVAL : 0;
        ready += bad;
    }
    return ready;
}

int vx_poll(vx_pollfd *fds, uint32_t count, vx_handle wake, uint32_t timeout_ms, uint32_t *ready) {
    if (ready == nullptr || (fds == nullptr && count > 0) || count > FD_SETSIZE) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *ready = 0;
    for (uint32_t i = 0; i < count; i++) {
        fds[i].revents = 0;
    }
    if (count == 0) {
        // Nothing to select on: the wake event alone, or a plain sleep.
        if (wake == nullptr) {
            Sleep(timeout_ms);
            return VX_OK;
        }
        uint32_t fired = 0;
        int rc = vx_event_wait_any(&wake, 1, timeout_ms, &fired);
        // The wait took an auto-reset event: give it back.
        if (rc == VX_OK && !vx_event_peek(wake)) {
            vx_event_set(wake);
        }
        return rc == VX_WAIT_TIMED_OUT ? VX_OK : rc;
    }
    fd_set r, w, e;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        ULONGLONG spent = GetTickCount64() - start;
        uint32_t left = spent >= timeout_ms ? 0 : (uint32_t)(timeout_ms - spent);
        // A wake already set leaves one look at the sockets.
        bool woken = wake != nullptr && vx_event_peek(wake);
        const uint32_t slice_ms = SELECT_SLICE_MS;
        uint32_t slice = woken ? 0 : wake != nullptr && left > slice_ms ? slice_ms : left;
        fill_sets(fds, count, &r, &w, &e);
        TIMEVAL tv = {(long)(slice / 1000), (long)(slice % 1000) * 1000};
        int n =
            select(0, r.fd_count ? &r : NULL, w.fd_count ? &w : NULL, e.fd_count ? &e : NULL, &tv);
        if (n > 0) {
            *ready = take_results(fds, count, &r, &w, &e);
            return VX_OK;
        }
        if (n < 0) {
            int err = WSAGetLastError();
            if (err == WSAENOTSOCK) {
                *ready = mark_invalid(fds, count);
                return VX_OK;
            }
            if (err != WSAEINTR) {
                return err;
            }
        }
        if (left == 0 || woken || (wake != nullptr && vx_event_peek(wake))) {
            return VX_OK;
        }
    }
}
