/*
 * Linux side of the socket layer. The error constants are errno values, and startup and cleanup do
 * nothing. Every socket created or accepted here is non-blocking and close-on-exec from the start,
 * through SOCK_NONBLOCK and SOCK_CLOEXEC. System calls are retried on EINTR, and failures come
 * back as raw errno values or VX_WOULD_BLOCK through the shared helpers.
 */
#include "platform/vx_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_socket_os.h"
#include "platform/vx_platform_errors.h"

const int VX_SOCKET_ADDR_IN_USE = EADDRINUSE;
const int VX_SOCKET_NO_ACCESS = EACCES;
const int VX_SOCKET_MSG_SIZE = EMSGSIZE;
const int VX_SOCKET_CONN_REFUSED = ECONNREFUSED;
const int VX_SOCKET_INVALID = EINVAL;

int vx_socket_startup(void) {
    return VX_OK;
}

void vx_socket_cleanup(void) {}

int vx_socket_create(int type, vx_socket *out) {
    if (out == NULL || (type != VX_SOCK_STREAM && type != VX_SOCK_DGRAM)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int kind = type == VX_SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    int fd = socket(AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // *out is set invalid on failure, so closing it later without checking does nothing.
    if (fd < 0) {
        *out = VX_INVALID_SOCKET;
        return errno;
    }
    *out = fd;
    return VX_OK;
}

int vx_socket_close(vx_socket *s) {
    // A NULL pointer or an already invalid descriptor returns VX_OK, so closing twice is harmless.
    if (s == NULL || *s < 0) {
        return VX_OK;
    }
    int fd = *s;
    *s = VX_INVALID_SOCKET;
    // The descriptor is gone even when close reports EINTR: never retry.
    return close(fd) == 0 || errno == EINTR ? VX_OK : errno;
}

int vx_socket_identity(vx_socket s, uint64_t out[2]) {
    struct stat st;
    // A number that is not open makes fstat fail, and its errno is returned; on success, device
    // and inode together name the open object.
    if (fstat(s, &st) != 0) {
        return errno;
    }
    out[0] = (uint64_t)st.st_dev;
    out[1] = (uint64_t)st.st_ino;
    return VX_OK;
}

int vx_socket_shutdown(vx_socket s) {
    return shutdown(s, SHUT_RDWR) == 0 ? VX_OK : errno;
}

int vx_socket_accept(vx_socket s, vx_socket *out, vx_sockaddr *peer) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = VX_INVALID_SOCKET;
    struct sockaddr_in sa;
    int fd;
    do {
        // len is reset on each try because accept4 overwrites it.
        socklen_t len = sizeof sa;
        fd = accept4(s, (struct sockaddr *)&sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return vx_socket_failure();
    }
    // peer is filled only after a successful accept; on failure *out stays VX_INVALID_SOCKET.
    if (peer != NULL) {
        vx_sockaddr_from_native(&sa, peer);
    }
    *out = fd;
    return VX_OK;
}

int vx_socket_recvfrom(void *buf, vx_sockaddr *from, uint32_t *count, vx_socket s, uint32_t n) {
    if (count == NULL || from == NULL || (buf == NULL && n > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    struct sockaddr_in sa;
    ssize_t got;
    do {
        socklen_t len = sizeof sa;
        memset(&sa, 0, sizeof sa);
        // MSG_TRUNC makes the call report the datagram's real length.
        got = recvfrom(s, buf, n, MSG_TRUNC, (struct sockaddr *)&sa, &len);
    } while (got < 0 && errno == EINTR);
    // With MSG_TRUNC, got can exceed n. A 1500-byte datagram read into 512 bytes gives got 1500,
    // which is cut to 512 and returned as EMSGSIZE, with from still filled in.
    int rc = vx_socket_transferred(got, count);
    if (rc != VX_OK) {
        return rc;
    }
    vx_sockaddr_from_native(&sa, from);
    if (*count > n) {
        *count = n;
        return EMSGSIZE;
    }
    return VX_OK;
}

int vx_socket_sendto(uint32_t *count, vx_socket s, const void *buf, uint32_t n,
                     const vx_sockaddr *to) {
    struct sockaddr_in sa;
    int rc = vx_socket_sendto_check(count, s, buf, n, to, &sa);
    if (rc != VX_OK) {
        return rc;
    }
    ssize_t sent;
    do {
        sent = sendto(s, buf, n, MSG_NOSIGNAL, (struct sockaddr *)&sa, sizeof sa);
    } while (sent < 0 && errno == EINTR);
    return vx_socket_transferred(sent, count);
}
