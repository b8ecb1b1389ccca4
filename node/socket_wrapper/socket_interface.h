// The asynchronous socket layer of every network module. Each call posts
// one operation to the kernel loop and returns at once; the callback runs
// later on the kernel thread with the operation's error (0, -1 timed out,
// -2 cancelled, or the device's code) and the number of operations still
// pending on the socket. Host names are looked up through the loop's
// host-name device first. Kernel thread only.
#pragma once

#include <cstdint>

#include "platform/vx_socket.h"

enum {
    SOCKET_WRAPPER_ERR_NO_ADDRESS = 2754,  // a look-up that found no address
    SOCKET_WRAPPER_CONNECT_TIMEOUT_MS = 15000,
    SOCKET_WRAPPER_LOOKUP_TIMEOUT_MS = 30000,
    SOCKET_WRAPPER_RECV_TIMEOUT_MS = 600000,
    SOCKET_WRAPPER_BIND_RETRIES = 65536,
};

typedef void (*socket_wrapper_accept_cb)(int32_t err, uint32_t pending, uint32_t accepted,
                                         void *user);
typedef void (*socket_wrapper_connect_cb)(int32_t err, uint32_t pending, void *user);
typedef void (*socket_wrapper_io_cb)(int32_t err, uint32_t pending, uint8_t *buf, uint32_t bytes,
                                     void *user);
typedef void (*socket_wrapper_recvfrom_cb)(int32_t err, uint32_t pending, uint8_t *buf,
                                           uint32_t bytes, const vx_sockaddr *from, void *user);

// A second init does nothing; uninit closes the sockets that still wait for
// a look-up and is a no-op when not initialised.
int socket_wrapper_init(void);
int socket_wrapper_uninit(void);

// Binds s to addr; when the port is taken (or reserved) tries the next ones,
// up to 65536 times. addr gets the port finally bound.
int socket_wrapper_bind(uint32_t s, vx_sockaddr *addr);

int socket_wrapper_accept(uint32_t s, socket_wrapper_accept_cb cb, void *user);
int socket_wrapper_connect_addr(uint32_t s, const vx_sockaddr *addr, socket_wrapper_connect_cb cb,
                                void *user);
// Dotted text connects at once; a name is looked up first. port in host order.
int socket_wrapper_connect(const char *host, uint32_t s, uint16_t port,
                           socket_wrapper_connect_cb cb, void *user);
// The whole buffer; cb may be NULL.
int socket_wrapper_send(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_io_cb cb,
                        void *user);
// one_shot 0: complete when the buffer is full; 1: as soon as any bytes came.
int socket_wrapper_recv_ex(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_io_cb cb,
                           void *user, uint32_t one_shot, uint32_t timeout_ms);
int socket_wrapper_recv(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_io_cb cb,
                        void *user);
int socket_wrapper_recv_some(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_io_cb cb,
                             void *user);
int socket_wrapper_sendto(uint32_t s, const vx_sockaddr *to, uint8_t *buf, uint32_t len,
                          socket_wrapper_io_cb cb, void *user);
// port in host order. After a failed look-up cb gets the buffer back with 0 bytes.
int socket_wrapper_sendto_host(uint32_t s, const char *host, uint16_t port, uint8_t *buf,
                               uint32_t len, socket_wrapper_io_cb cb, void *user);
int socket_wrapper_recvfrom(uint32_t s, uint8_t *buf, uint32_t len, socket_wrapper_recvfrom_cb cb,
                            void *user);

// Every loop operation and look-up of s completes with -2; s stays open.
// (Uninit calls every still-pending operation back with -2 too, with NULL
// buffer and sender address.)
int socket_wrapper_cancel_tcp(uint32_t s);
// Loop operations (device type 1024 or 2048) plus pending look-ups of s.
int socket_wrapper_pending_ops(uint32_t s, uint16_t device_type, uint32_t *count);

// Orders look-up entries by socket: 0 equal, 1 greater, -1 less.
int socket_wrapper_compare_socket(const void *a, const void *b);
