// Non-blocking IPv4 sockets.
//
// Every call returns 0, VX_WOULD_BLOCK (-2) when it has to be tried again once
// the socket is ready, or the system error. Interrupted calls are retried;
// sends never raise SIGPIPE.
#pragma once

#include <cstdint>

typedef int32_t vx_socket;
enum { VX_INVALID_SOCKET = -1 };

enum { VX_SOCK_STREAM = 1, VX_SOCK_DGRAM = 2, VX_AF_INET = 2 };

// IPv4 address; port and ip in network byte order.
typedef struct vx_sockaddr {
    uint16_t family;
    uint16_t port;
    uint32_t ip;
} vx_sockaddr;

// Port order conversions (the node's wire fields hold ports in network order).
inline uint16_t vx_htons(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(v);
#else
    return v;
#endif
}
inline uint16_t vx_ntohs(uint16_t v) {
    return vx_htons(v);
}

// Readies the system's sockets for the process (Winsock 2.2 on Windows);
// each successful startup is matched by one cleanup.
int vx_socket_startup(void);
void vx_socket_cleanup(void);

// The system's own codes, as the calls below return them, for the failures
// the node tells apart: errno values on Linux, Winsock codes on Windows.
extern const int VX_SOCKET_ADDR_IN_USE;   // bind or listen: the port is taken
extern const int VX_SOCKET_NO_ACCESS;     // bind: the port is not ours to take
extern const int VX_SOCKET_MSG_SIZE;      // receive-from: the datagram was longer
extern const int VX_SOCKET_CONN_REFUSED;  // connect: nobody listens there
extern const int VX_SOCKET_INVALID;       // bind: the socket is bound already

// type VX_SOCK_STREAM (TCP) or VX_SOCK_DGRAM (UDP).
int vx_socket_create(int type, vx_socket *out);
int vx_socket_close(vx_socket *s);  // closes when valid and invalidates *s
// Stops both directions, waking any thread blocked on the socket.
int vx_socket_shutdown(vx_socket s);
// What the descriptor refers to now: two values that differ once the number
// was closed and given to another object. An error when s is not open.
int vx_socket_identity(vx_socket s, uint64_t out[2]);

// Stream sockets may rebind an address in TIME_WAIT. The port actually bound
// is written back into addr.
int vx_socket_bind(vx_sockaddr *addr, vx_socket s);
int vx_socket_listen(vx_socket s, int backlog);
// The accepted socket is non-blocking too; peer may be NULL.
int vx_socket_accept(vx_socket s, vx_socket *out, vx_sockaddr *peer);
// VX_WOULD_BLOCK while the connection is in progress; its outcome is then
// vx_socket_get_error once the socket is writable.
int vx_socket_connect(vx_socket s, const vx_sockaddr *addr);
// The socket's pending error (0 when none), or the error of the query.
int vx_socket_get_error(vx_socket s);
int vx_socket_get_name(vx_socket s, vx_sockaddr *out);
// The connected peer's address.
int vx_socket_get_peer_name(vx_socket s, vx_sockaddr *out);
// Asks for receive and send buffers of these sizes (the system may round).
int vx_socket_set_buffer_sizes(vx_socket s, uint32_t recv_bytes, uint32_t send_bytes);

// count 0 from a stream means the peer closed.
int vx_socket_recv(uint32_t *count, vx_socket s, void *buf, uint32_t n);
int vx_socket_send(uint32_t *count, vx_socket s, const void *buf, uint32_t n);
// A datagram longer than n gives VX_SOCKET_MSG_SIZE: the first n bytes are
// in buf and the rest is lost.
int vx_socket_recvfrom(void *buf, vx_sockaddr *from, uint32_t *count, vx_socket s, uint32_t n);
int vx_socket_sendto(uint32_t *count, vx_socket s, const void *buf, uint32_t n,
                     const vx_sockaddr *to);

// Test seam: a fault hook asked before bind, listen and send-to. A non-zero
// answer is returned as that call's result without calling the system (for
// send-to, VX_WOULD_BLOCK or an errno value). NULL removes it. Any thread.
enum { VX_SOCKET_FAULT_BIND = 1, VX_SOCKET_FAULT_LISTEN = 2, VX_SOCKET_FAULT_SENDTO = 3 };
typedef int (*vx_socket_fault_fn)(int call, vx_socket s);
void vx_hook_set_socket_fault(vx_socket_fault_fn fn);
