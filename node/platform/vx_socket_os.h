// The system's socket headers and the few names that differ between them,
// for the socket calls both systems share. Internal to the platform layer.
#pragma once

#if defined(_WIN32)
#include "platform/vx_win32.h"
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include "platform/vx_socket.h"

#if defined(_WIN32)
typedef SOCKET vx_native_socket;
typedef int vx_socklen;
enum { VX_SEND_FLAGS = 0 };
static inline int vx_socket_os_error(void) {
    return WSAGetLastError();
}
static inline bool vx_socket_os_would_block(int err) {
    return err == WSAEWOULDBLOCK;
}
static inline bool vx_socket_os_interrupted(int err) {
    return err == WSAEINTR;
}
// A connect that goes on in the background; also an interrupted one, which
// another call would only report as already under way.
static inline bool vx_socket_os_connecting(int err) {
    return err == WSAEWOULDBLOCK || err == WSAEINTR;
}
#else
typedef int vx_native_socket;
typedef socklen_t vx_socklen;
enum { VX_SEND_FLAGS = MSG_NOSIGNAL };  // a closed peer gives EPIPE, not SIGPIPE
static inline int vx_socket_os_error(void) {
    return errno;
}
static inline bool vx_socket_os_would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}
static inline bool vx_socket_os_interrupted(int err) {
    return err == EINTR;
}
// A connect that goes on in the background; also an interrupted one, which
// another call would only report as already under way.
static inline bool vx_socket_os_connecting(int err) {
    return err == EINPROGRESS || err == EINTR;
}
#endif

void vx_sockaddr_to_native(const vx_sockaddr *in, struct sockaddr_in *out);
void vx_sockaddr_from_native(const struct sockaddr_in *in, vx_sockaddr *out);

// The checks before a send-to: 0 with the target in native, or the call's
// result (1624, an injected fault).
int vx_socket_sendto_check(const uint32_t *count, vx_socket s, const void *buf, uint32_t n,
                           const vx_sockaddr *to, struct sockaddr_in *native);

// The result of a call that failed with the system's error: VX_WOULD_BLOCK
// or that error.
int vx_socket_failure(void);
// The result of a transfer call that returned n: the count on success.
int vx_socket_transferred(long n, uint32_t *count);
