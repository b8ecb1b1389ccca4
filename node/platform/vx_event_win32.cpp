#include "platform/vx_event.h"

#include "platform/vx_win32.h"

#include "common/mempool.h"
#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"

typedef struct vx_event_rec {
    vx_object base;
    HANDLE event;
    int manual;
    vx_socket socket;  // a socket's network event: set while it is readable, never owned
} vx_event_rec;

static void event_release(vx_object *obj) {
    vx_event_rec *ev = (vx_event_rec *)obj;
    if (ev->socket != VX_INVALID_SOCKET) {
        WSAEventSelect((SOCKET)ev->socket, NULL, 0);
    }
    CloseHandle(ev->event);
    vx_free(ev);
}

static int event_alloc(vx_event_rec **out, HANDLE event, int manual, vx_socket s) {
    vx_event_rec *ev = NULL;
    int rc = vx_malloc(sizeof *ev, &ev);
    if (rc != VX_OK) {
        return rc;
    }
    ev->base.release = event_release;
    ev->event = event;
    ev->manual = manual;
    ev->socket = s;
    *out = ev;
    return VX_OK;
}

int vx_event_os_create(vx_handle *out, int manual) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = NULL;
    HANDLE h = CreateEventA(NULL, manual ? TRUE : FALSE, FALSE, NULL);
    if (h == NULL) {
        return (int)GetLastError();
    }
    vx_event_rec *ev = NULL;
    int rc = event_alloc(&ev, h, manual, VX_INVALID_SOCKET);
    if (rc != VX_OK) {
        CloseHandle(h);
        return rc;
    }
    *out = &ev->base;
    return VX_OK;
}

int vx_event_create_socket_readable(vx_socket s, vx_handle *out) {
    if (out == NULL || s == VX_INVALID_SOCKET) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = NULL;
    WSAEVENT h = WSACreateEvent();
    if (h == WSA_INVALID_EVENT) {
        return WSAGetLastError();
    }
    if (WSAEventSelect((SOCKET)s, h, FD_READ | FD_CLOSE) != 0) {
        int rc = WSAGetLastError();
        WSACloseEvent(h);
        return rc;
    }
    vx_event_rec *ev = NULL;
    int rc = event_alloc(&ev, h, 1, s);
    if (rc != VX_OK) {
        WSAEventSelect((SOCKET)s, NULL, 0);
        WSACloseEvent(h);
        return rc;
    }
    *out = &ev->base;
    return VX_OK;
}

static vx_event_rec *as_event(vx_handle h) {
    return h != NULL && h->release == event_release ? (vx_event_rec *)h : NULL;
}

// Sets or clears an event; a socket's follows its socket alone.
static int change(vx_handle event, bool set) {
    vx_event_rec *ev = as_event(event);
    if (ev == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    if (ev->socket != VX_INVALID_SOCKET) {
        return VX_OK;
    }
    BOOL ok = set ? SetEvent(ev->event) : ResetEvent(ev->event);
    return ok ? VX_OK : (int)GetLastError();
}

int vx_event_set(vx_handle event) {
    return change(event, true);
}

int vx_event_reset(vx_handle event) {
    return change(event, false);
}

static bool socket_readable(vx_socket s) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET((SOCKET)s, &readable);
    TIMEVAL now = {0, 0};
    return select(0, &readable, NULL, NULL, &now) > 0;
}

// A socket's network event stays set after the socket was read empty. It is
// cleared first and the socket asked after: data that comes later sets it
// again, as every read re-arms the notice.
static bool socket_event_holds(vx_event_rec *ev) {
    WSAResetEvent(ev->event);
    if (socket_readable(ev->socket)) {
        WSASetEvent(ev->event);
        return true;
    }
    return false;
}

// Collects the system handles of count (1..64) events; false for a bad set.
static bool gather(const vx_handle *events, uint32_t count, const uint32_t *fired,
                   vx_event_rec **recs, HANDLE *handles) {
    if (events == NULL || fired == NULL || count == 0 || count > VX_WAIT_MAX_EVENTS) {
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        recs[i] = as_event(events[i]);
        if (recs[i] == NULL) {
            return false;
        }
        handles[i] = recs[i]->event;
    }
    return true;
}

// One wait of at most ms: 0 with *fired, VX_WAIT_TIMED_OUT, or the system
// error. A socket event whose socket was read empty is cleared and the wait
// reported as ended without an event (*fired = count).
static int wait_once(vx_event_rec **recs, HANDLE *handles, uint32_t count, DWORD ms,
                     uint32_t *fired) {
    DWORD r = WSAWaitForMultipleEvents(count, handles, FALSE, ms, FALSE);
    if (r == WSA_WAIT_TIMEOUT) {
        return VX_WAIT_TIMED_OUT;
    }
    if (r >= WSA_WAIT_EVENT_0 + count) {
        return WSAGetLastError();
    }
    uint32_t i = r - WSA_WAIT_EVENT_0;
    // The lowest set index wins; a set socket event before it must hold.
    *fired = recs[i]->socket == VX_INVALID_SOCKET || socket_event_holds(recs[i]) ? i : count;
    return VX_OK;
}

int vx_event_wait_any(const vx_handle *events, uint32_t count, uint32_t timeout_ms,
                      uint32_t *fired) {
    vx_event_rec *recs[VX_WAIT_MAX_EVENTS];
    HANDLE handles[VX_WAIT_MAX_EVENTS];
    if (!gather(events, count, fired, recs, handles)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        DWORD ms = WSA_INFINITE;
        if (timeout_ms != VX_WAIT_INFINITE) {
            ULONGLONG spent = GetTickCount64() - start;
            ms = spent >= timeout_ms ? 0 : (DWORD)(timeout_ms - spent);
        }
        uint32_t index = count;
        int rc = wait_once(recs, handles, count, ms, &index);
        if (rc != VX_OK) {
            return rc;
        }
        if (index < count) {
            *fired = index;
            return VX_OK;
        }
    }
}

int vx_event_spin_any(const vx_handle *events, uint32_t count, uint32_t spin_us, uint32_t *fired) {
    vx_event_rec *recs[VX_WAIT_MAX_EVENTS];
    HANDLE handles[VX_WAIT_MAX_EVENTS];
    if (!gather(events, count, fired, recs, handles)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    LARGE_INTEGER freq, now, end;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&now);
    end.QuadPart = now.QuadPart + freq.QuadPart * (LONGLONG)spin_us / 1000000;
    do {
        uint32_t index = count;
        int rc = wait_once(recs, handles, count, 0, &index);
        if (rc == VX_OK && index < count) {
            *fired = index;
            return VX_OK;
        }
        if (rc != VX_OK && rc != VX_WAIT_TIMED_OUT) {
            return rc;
        }
        QueryPerformanceCounter(&now);
    } while (now.QuadPart < end.QuadPart);
    return VX_WAIT_TIMED_OUT;
}

bool vx_event_peek(vx_handle event) {
    vx_event_rec *ev = as_event(event);
    if (ev == NULL || WaitForSingleObject(ev->event, 0) != WAIT_OBJECT_0) {
        return false;
    }
    // Looking took an auto-reset event: give it back.
    if (!ev->manual) {
        SetEvent(ev->event);
    }
    return true;
}
