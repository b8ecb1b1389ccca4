// The socket calls both systems make alike, and the socket fault hook.
#include "platform/vx_socket.h"

#include <atomic>
#include <cstring>

#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_socket_os.h"

// NULL while no fault is injected.
static std::atomic<vx_socket_fault_fn> g_fault{nullptr};

void vx_hook_set_socket_fault(vx_socket_fault_fn fn) {
    g_fault.store(fn);
}

// Returns VX_OK when no hook is set, so callers go on to the real system call only on VX_OK.
int vx_socket_injected_fault(int call, vx_socket s) {
    vx_socket_fault_fn fn = g_fault.load();
    return fn != nullptr ? fn(call, s) : VX_OK;
}

// The structure is zeroed first so sin_zero is 0. Port and ip are copied unchanged, since both are
// already in network order.
void vx_sockaddr_to_native(const vx_sockaddr *in, struct sockaddr_in *out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = in->port;
    out->sin_addr.s_addr = in->ip;
}

// family is always set to VX_AF_INET, whatever the native family was.
void vx_sockaddr_from_native(const struct sockaddr_in *in, vx_sockaddr *out) {
    out->family = VX_AF_INET;
    out->port = in->sin_port;
    out->ip = in->sin_addr.s_addr;
}

// Reads the system error once and folds either system's would-block code into VX_WOULD_BLOCK.
int vx_socket_failure(void) {
    int err = vx_socket_os_error();
    return vx_socket_os_would_block(err) ? (int)VX_WOULD_BLOCK : err;
}

// n is the return of a transfer call. For a negative n the error is read here, so nothing between
// that call and this one may change errno or the Winsock error. *count is written only on success.
int vx_socket_transferred(long n, uint32_t *count) {
    if (n < 0) {
        return vx_socket_failure();
    }
    *count = (uint32_t)n;
    return VX_OK;
}

// The int is passed through a const char pointer because Winsock's setsockopt takes char *.
static int set_int_option(vx_socket s, int name, int value) {
    if (setsockopt((vx_native_socket)s, SOL_SOCKET, name, (const char *)&value, sizeof value) !=
        0) {
        return vx_socket_os_error();
    }
    return VX_OK;
}

int vx_socket_bind(vx_sockaddr *addr, vx_socket s) {
    if (addr == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // SO_TYPE is read so that only stream sockets get SO_REUSEADDR; datagram sockets bind without
    // it.
    int type = 0;
    vx_socklen len = sizeof type;
    if (getsockopt((vx_native_socket)s, SOL_SOCKET, SO_TYPE, (char *)&type, &len) != 0) {
        return vx_socket_os_error();
    }
    if (type == SOCK_STREAM) {
        int rc = set_int_option(s, SO_REUSEADDR, 1);
        if (rc != VX_OK) {
            return rc;
        }
    }
    // The fault hook is asked after the option is set and before bind, so an injected fault leaves
    // SO_REUSEADDR set and nothing bound.
    int fault = vx_socket_injected_fault(VX_SOCKET_FAULT_BIND, s);
    if (fault != VX_OK) {
        return fault;
    }
    struct sockaddr_in sa;
    vx_sockaddr_to_native(addr, &sa);
    if (bind((vx_native_socket)s, (struct sockaddr *)&sa, sizeof sa) != 0) {
        return vx_socket_os_error();
    }
    // The address is read back to learn the port the system chose; binding port 0 writes the
    // assigned port into addr->port. Family and ip in addr stay as given. If this read fails, its
    // error is returned even though the socket is already bound.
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
    return listen((vx_native_socket)s, backlog) == 0 ? VX_OK : vx_socket_os_error();
}

// On success this returns SO_ERROR itself, which is 0 when nothing is pending. Reading SO_ERROR
// also clears it, so a second call after a failed connect returns 0.
int vx_socket_get_error(vx_socket s) {
    int err = 0;
    vx_socklen len = sizeof err;
    if (getsockopt((vx_native_socket)s, SOL_SOCKET, SO_ERROR, (char *)&err, &len) != 0) {
        return vx_socket_os_error();
    }
    return err;
}

// The socket's own or its peer's address.
static int socket_name(bool peer, vx_socket s, vx_sockaddr *out) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    struct sockaddr_in sa;
    vx_socklen len = sizeof sa;
    // len starts at the size of sockaddr_in, so the call writes at most that much into the zeroed
    // sa.
    memset(&sa, 0, sizeof sa);
    vx_native_socket native = (vx_native_socket)s;
    int rc = peer ? getpeername(native, (struct sockaddr *)&sa, &len)
                  : getsockname(native, (struct sockaddr *)&sa, &len);
    if (rc != 0) {
        return vx_socket_os_error();
    }
    vx_sockaddr_from_native(&sa, out);
    return VX_OK;
}

int vx_socket_get_name(vx_socket s, vx_sockaddr *out) {
    return socket_name(false, s, out);
}

int vx_socket_get_peer_name(vx_socket s, vx_sockaddr *out) {
    return socket_name(true, s, out);
}

// The receive size is set first; if that fails, the send size is not attempted.
int vx_socket_set_buffer_sizes(vx_socket s, uint32_t recv_bytes, uint32_t send_bytes) {
    int rc = set_int_option(s, SO_RCVBUF, (int)recv_bytes);
    return rc != VX_OK ? rc : set_int_option(s, SO_SNDBUF, (int)send_bytes);
}

// Checks the arguments, then asks the fault hook. native is filled only when both pass; count is
// only checked for NULL here.
int vx_socket_sendto_check(const uint32_t *count, vx_socket s, const void *buf, uint32_t n,
                           const vx_sockaddr *to, struct sockaddr_in *native) {
    if (count == NULL || to == NULL || (buf == NULL && n > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int fault = vx_socket_injected_fault(VX_SOCKET_FAULT_SENDTO, s);
    if (fault != VX_OK) {
        return fault;
    }
    vx_sockaddr_to_native(to, native);
    return VX_OK;
}

// An immediate connect returns VX_OK. One still in progress, or interrupted, returns
// VX_WOULD_BLOCK, and its outcome comes later from vx_socket_get_error. Any other error goes
// through vx_socket_failure.
int vx_socket_connect(vx_socket s, const vx_sockaddr *addr) {
    if (addr == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    struct sockaddr_in sa;
    vx_sockaddr_to_native(addr, &sa);
    if (connect((vx_native_socket)s, (struct sockaddr *)&sa, sizeof sa) == 0) {
        return VX_OK;
    }
    return vx_socket_os_connecting(vx_socket_os_error()) ? (int)VX_WOULD_BLOCK
                                                         : vx_socket_failure();
}

// One receive or send, retried only when interrupted.
static int stream_io(bool sending, uint32_t *count, vx_socket s, void *buf, uint32_t n) {
    if (count == NULL || (buf == NULL && n > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    long done;
    // Only EINTR is retried. A would-block, another error or a short transfer returns at once.
    do {
        done = sending ? (long)send((vx_native_socket)s, (const char *)buf, n, VX_SEND_FLAGS)
                       : (long)recv((vx_native_socket)s, (char *)buf, n, 0);
    } while (done < 0 && vx_socket_os_interrupted(vx_socket_os_error()));
    // The error is read again inside vx_socket_transferred; nothing runs in between, so it is the
    // error the loop saw.
    return vx_socket_transferred(done, count);
}

int vx_socket_recv(uint32_t *count, vx_socket s, void *buf, uint32_t n) {
    return stream_io(false, count, s, buf, n);
}

int vx_socket_send(uint32_t *count, vx_socket s, const void *buf, uint32_t n) {
    // The const is cast away only to share stream_io; the send path never writes to buf.
    return stream_io(true, count, s, (void *)buf, n);
}
