#include "platform/vx_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"

static void to_native(const vx_sockaddr *in, struct sockaddr_in *out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = in->port;
    out->sin_addr.s_addr = in->ip;
}

static void from_native(const struct sockaddr_in *in, vx_sockaddr *out) {
    out->family = VX_AF_INET;
    out->port = in->sin_port;
    out->ip = in->sin_addr.s_addr;
}

// The result of a call that failed with errno.
static int failure(void) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? VX_WOULD_BLOCK : errno;
}

// The result of a transfer call: the count on success.
static int transferred(ssize_t n, uint32_t *count) {
    if (n < 0) {
        return failure();
    }
    *count = (uint32_t)n;
    return VX_OK;
}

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
    if (fd < 0) {
        *out = VX_INVALID_SOCKET;
        return errno;
    }
    *out = fd;
    return VX_OK;
}

int vx_socket_close(vx_socket *s) {
    if (s == NULL || *s < 0) {
        return VX_OK;
    }
    int fd = *s;
    *s = VX_INVALID_SOCKET;
    // The descriptor is gone even when close reports EINTR: never retry.
    return close(fd) == 0 || errno == EINTR ? VX_OK : errno;
}

int vx_socket_shutdown(vx_socket s) {
    return shutdown(s, SHUT_RDWR) == 0 ? VX_OK : errno;
}

int vx_socket_bind(vx_sockaddr *addr, vx_socket s) {
    if (addr == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        return errno;
    }
    if (type == SOCK_STREAM) {
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            return errno;
        }
    }
    int fault = vx_socket_injected_fault(VX_SOCKET_FAULT_BIND, s);
    if (fault != VX_OK) {
        return fault;
    }
    struct sockaddr_in sa;
    to_native(addr, &sa);
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
        return errno;
    }
    vx_sockaddr bound = {};
    int rc = vx_socket_get_name(s, &bound);
    if (rc == VX_OK) {
        addr->port = bound.port;
    }
    return rc;
}

int vx_socket_listen(vx_socket s, int backlog) {
    int fault = vx_socket_injected_fault(VX_SOCKET_FAULT_LISTEN, s);
    if (fault != VX_OK) {
        return fault;
    }
    return listen(s, backlog) == 0 ? VX_OK : errno;
}

int vx_socket_accept(vx_socket s, vx_socket *out, vx_sockaddr *peer) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = VX_INVALID_SOCKET;
    struct sockaddr_in sa;
    int fd;
    do {
        socklen_t len = sizeof sa;
        fd = accept4(s, (struct sockaddr *)&sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return failure();
    }
    if (peer != NULL) {
        from_native(&sa, peer);
    }
    *out = fd;
    return VX_OK;
}

int vx_socket_connect(vx_socket s, const vx_sockaddr *addr) {
    if (addr == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    struct sockaddr_in sa;
    to_native(addr, &sa);
    if (connect(s, (struct sockaddr *)&sa, sizeof sa) == 0) {
        return VX_OK;
    }
    // An interrupted connect goes on in the background, as one in progress;
    // calling it again would only report EALREADY.
    if (errno == EINPROGRESS || errno == EINTR) {
        return VX_WOULD_BLOCK;
    }
    return failure();
}

int vx_socket_get_error(vx_socket s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return errno;
    }
    return err;
}

int vx_socket_get_name(vx_socket s, vx_sockaddr *out) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(s, (struct sockaddr *)&sa, &len) != 0) {
        return errno;
    }
    from_native(&sa, out);
    return VX_OK;
}

int vx_socket_recv(uint32_t *count, vx_socket s, void *buf, uint32_t n) {
    if (count == NULL || (buf == NULL && n > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    ssize_t got;
    do {
        got = recv(s, buf, n, 0);
    } while (got < 0 && errno == EINTR);
    return transferred(got, count);
}

int vx_socket_send(uint32_t *count, vx_socket s, const void *buf, uint32_t n) {
    if (count == NULL || (buf == NULL && n > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    ssize_t sent;
    do {
        sent = send(s, buf, n, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return transferred(sent, count);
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
    int rc = transferred(got, count);
    if (rc != VX_OK) {
        return rc;
    }
    from_native(&sa, from);
    if (*count > n) {
        *count = n;
        return EMSGSIZE;
    }
    return VX_OK;
}

int vx_socket_sendto(uint32_t *count, vx_socket s, const void *buf, uint32_t n,
                     const vx_sockaddr *to) {
    if (count == NULL || to == NULL || (buf == NULL && n > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int fault = vx_socket_injected_fault(VX_SOCKET_FAULT_SENDTO, s);
    if (fault != VX_OK) {
        return fault;
    }
    struct sockaddr_in sa;
    to_native(to, &sa);
    ssize_t sent;
    do {
        sent = sendto(s, buf, n, MSG_NOSIGNAL, (struct sockaddr *)&sa, sizeof sa);
    } while (sent < 0 && errno == EINTR);
    return transferred(sent, count);
}

int vx_socket_get_peer_name(vx_socket s, vx_sockaddr *out) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    memset(&sa, 0, sizeof sa);
    if (getpeername(s, (struct sockaddr *)&sa, &len) != 0) {
        return errno;
    }
    from_native(&sa, out);
    return VX_OK;
}

int vx_socket_set_buffer_sizes(vx_socket s, uint32_t recv_bytes, uint32_t send_bytes) {
    int r = (int)recv_bytes;
    int w = (int)send_bytes;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &r, sizeof r) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &w, sizeof w) != 0) {
        return errno;
    }
    return VX_OK;
}
