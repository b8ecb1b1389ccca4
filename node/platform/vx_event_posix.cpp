#include "platform/vx_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"

// The eventfd counter is non-zero exactly while signaled is 1; both change
// together under lock, so a waiter woken by poll whose event another waiter
// took finds the counter empty and blocks again instead of spinning.
typedef struct vx_event_rec {
    vx_object base;
    int fd;
    int manual;
    int signaled;  // through flag() only
    int socket;    // fd is a socket's: set while it is readable, never owned
    pthread_mutex_t lock;
} vx_event_rec;

static std::atomic_ref<int> flag(vx_event_rec *ev) {
    return std::atomic_ref<int>(ev->signaled);
}

static void event_release(vx_object *obj) {
    vx_event_rec *ev = (vx_event_rec *)obj;
    if (!ev->socket) {
        close(ev->fd);
    }
    pthread_mutex_destroy(&ev->lock);
    vx_free(ev);
}

int vx_event_os_create(vx_handle *out, int manual) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = NULL;
    vx_event_rec *ev = NULL;
    int rc = vx_malloc(sizeof *ev, &ev);
    if (rc != VX_OK) {
        return rc;
    }
    ev->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev->fd < 0) {
        rc = errno;
        vx_free(ev);
        return rc;
    }
    ev->signaled = 0;
    ev->socket = 0;
    pthread_mutex_init(&ev->lock, NULL);
    ev->manual = manual;
    ev->base.release = event_release;
    *out = &ev->base;
    return VX_OK;
}

int vx_event_create_socket_readable(vx_socket s, vx_handle *out) {
    if (out == NULL || s == VX_INVALID_SOCKET) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = NULL;
    vx_event_rec *ev = NULL;
    int rc = vx_malloc(sizeof *ev, &ev);
    if (rc != VX_OK) {
        return rc;
    }
    ev->fd = (int)s;
    ev->manual = 1;
    ev->signaled = 0;
    ev->socket = 1;
    pthread_mutex_init(&ev->lock, NULL);
    ev->base.release = event_release;
    *out = &ev->base;
    return VX_OK;
}

static vx_event_rec *as_event(vx_handle h) {
    return h != NULL && h->release == event_release ? (vx_event_rec *)h : NULL;
}

static bool socket_readable(const vx_event_rec *ev) {
    struct pollfd p = {ev->fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Empties the counter; the caller holds ev->lock.
static void drain_counter(vx_event_rec *ev) {
    uint64_t value;
    while (read(ev->fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

int vx_event_set(vx_handle event) {
    vx_event_rec *ev = as_event(event);
    if (ev == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (ev->socket || flag(ev).load(std::memory_order_acquire)) {
        return VX_OK;
    }
    int rc = VX_OK;
    pthread_mutex_lock(&ev->lock);
    if (!flag(ev).load(std::memory_order_relaxed)) {
        uint64_t one = 1;
        ssize_t n;
        do {
            n = write(ev->fd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            rc = errno;
        } else {
            flag(ev).store(1, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&ev->lock);
    return rc;
}

// Clears a set event, emptying its counter. True when it was set.
static bool clear_if_set(vx_event_rec *ev) {
    if (ev->socket || !flag(ev).load(std::memory_order_acquire)) {
        return false;
    }
    bool was_set = false;
    pthread_mutex_lock(&ev->lock);
    if (flag(ev).load(std::memory_order_relaxed)) {
        drain_counter(ev);
        flag(ev).store(0, std::memory_order_release);
        was_set = true;
    }
    pthread_mutex_unlock(&ev->lock);
    return was_set;
}

int vx_event_reset(vx_handle event) {
    vx_event_rec *ev = as_event(event);
    if (ev == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    clear_if_set(ev);
    return VX_OK;
}

// True when the event is set; an auto-reset event is cleared by the taking.
static bool event_take(vx_event_rec *ev) {
    if (ev->socket) {
        return socket_readable(ev);
    }
    if (ev->manual) {
        return flag(ev).load(std::memory_order_acquire) != 0;
    }
    return clear_if_set(ev);
}

static uint64_t monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int vx_event_wait_any(const vx_handle *events, uint32_t count, uint32_t timeout_ms,
                      uint32_t *fired) {
    if (events == NULL || fired == NULL || count == 0 || count > VX_WAIT_MAX_EVENTS) {
        return VX_ERR_BAD_ARGUMENT;
    }
    struct pollfd fds[VX_WAIT_MAX_EVENTS];
    vx_event_rec *recs[VX_WAIT_MAX_EVENTS];
    for (uint32_t i = 0; i < count; i++) {
        recs[i] = as_event(events[i]);
        if (recs[i] == NULL) {
            return VX_ERR_BAD_ARGUMENT;
        }
        fds[i].fd = recs[i]->fd;
        fds[i].events = POLLIN;
    }
    const uint64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        for (uint32_t i = 0; i < count; i++) {
            if (event_take(recs[i])) {
                *fired = i;
                return VX_OK;
            }
        }
        int wait_ms = -1;
        if (timeout_ms != VX_WAIT_INFINITE) {
            uint64_t now = monotonic_ms();
            if (now >= deadline) {
                return VX_WAIT_TIMED_OUT;
            }
            uint64_t left = deadline - now;
            wait_ms = left > INT32_MAX ? INT32_MAX : (int)left;
        }
        if (poll(fds, count, wait_ms) < 0 && errno != EINTR) {
            return errno;
        }
    }
}

static uint64_t monotonic_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

int vx_event_spin_any(const vx_handle *events, uint32_t count, uint32_t spin_us, uint32_t *fired) {
    if (events == NULL || fired == NULL || count == 0 || count > VX_WAIT_MAX_EVENTS) {
        return VX_ERR_BAD_ARGUMENT;
    }
    vx_event_rec *recs[VX_WAIT_MAX_EVENTS];
    for (uint32_t i = 0; i < count; i++) {
        recs[i] = as_event(events[i]);
        if (recs[i] == NULL) {
            return VX_ERR_BAD_ARGUMENT;
        }
    }
    // A socket's event costs a system call to look at, an event's a load: in
    // between full passes (every few rounds) only the events are looked at,
    // and one found set starts a full pass, so the lowest set index still
    // wins and no auto-reset event is taken out of order.
    enum { SOCKET_ROUNDS = 8 };
    const uint64_t deadline = monotonic_us() + spin_us;
    uint32_t round = 0;
    do {
        bool full = round++ % SOCKET_ROUNDS == 0;
        for (uint32_t i = 0; i < count && !full; i++) {
            full = !recs[i]->socket && flag(recs[i]).load(std::memory_order_acquire) != 0;
        }
        for (uint32_t i = 0; i < count && full; i++) {
            if (event_take(recs[i])) {
                *fired = i;
                return VX_OK;
            }
        }
    } while (monotonic_us() < deadline);
    return VX_WAIT_TIMED_OUT;
}

int vx_event_get_fd(vx_handle event, int *out) {
    vx_event_rec *ev = as_event(event);
    if (ev == NULL || out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = ev->fd;
    return VX_OK;
}
