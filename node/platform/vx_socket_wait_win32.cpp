/*
 * Waits with select until a socket is readable or writable, or until timeout_ms has passed, and
 * restarts after WSAEINTR. Write waits also watch the exception set, so a failed connect ends the
 * wait with VX_OK too; other errors come back as the raw Winsock code.
 */
#include "platform/vx_socket_wait.h"

#include "platform/vx_win32.h"

#include "common/vx_errors.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_time.h"

int vx_socket_wait(vx_socket s, int what, uint32_t timeout_ms) {
    if (s == VX_INVALID_SOCKET || (what != VX_SOCKET_WAIT_READ && what != VX_SOCKET_WAIT_WRITE)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    uint64_t start = 0;
    vx_time_ms64(&start);
    for (;;) {
        uint64_t now = 0;
        vx_time_ms64(&now);
        uint64_t spent = now - start;
        // Recomputed on each pass, so a retry waits only for the time left. For example, timeout
        // 2500 with 1200 spent gives 1300, which makes tv 1 s and 300000 us.
        uint32_t left = spent >= timeout_ms ? 0 : (uint32_t)(timeout_ms - spent);
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET((SOCKET)s, &ready);
        // A connect that failed shows in the exception set only.
        FD_SET((SOCKET)s, &failed);
        TIMEVAL tv = {(long)(left / 1000), (long)(left % 1000) * 1000};
        int n = what == VX_SOCKET_WAIT_READ ? select(0, &ready, NULL, NULL, &tv)
                                            : select(0, NULL, &ready, &failed, &tv);
        if (n > 0) {
            return VX_OK;
        }
        if (n == 0) {
            return VX_WAIT_TIMED_OUT;
        }
        int err = WSAGetLastError();
        if (err != WSAEINTR) {
            return err;
        }
    }
}
