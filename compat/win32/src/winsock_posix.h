// The POSIX side of the Winsock calls. winsock.cpp sees only the Windows
// names and these plain functions; this side sees only the POSIX names (the
// two declare the same names differently). Failures return -1 with errno set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace compat::net {

// An AF_INET stream socket: blocking, close-on-exec.
int tcp_socket();
bool is_socket(int fd);
// Addresses and ports in network byte order. A blocking connect interrupted by
// a signal is waited out.
int connect_ipv4(int fd, uint32_t address, uint16_t port);
// MSG_NOSIGNAL always.
ssize_t send_some(int fd, const void *data, size_t size);
ssize_t recv_some(int fd, void *data, size_t size, bool peek);
int close_socket(int fd);
// Peeks one byte without waiting: 1, 0 at the peer's end, -1 with errno.
ssize_t peek_now(int fd);
int set_nonblocking(int fd, bool on);
bool is_nonblocking(int fd);
int readable_bytes(int fd, int *count);
int set_timeout_ms(int fd, bool receive, uint32_t ms);
int get_timeout_ms(int fd, bool receive, uint32_t *ms);
// The pending error (errno value) of the socket, cleared by the read.
int pending_error(int fd, int *err);
int socket_address(int fd, bool peer, uint32_t *address, uint16_t *port);
// 1-4 part dotted text, as inet_aton reads it.
bool parse_ipv4(const char *text, uint32_t *address);

}  // namespace compat::net
