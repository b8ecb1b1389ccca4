// Waiting for one socket to become ready.
#pragma once

#include <cstdint>

#include "platform/vx_socket.h"

enum { VX_SOCKET_WAIT_READ = 1, VX_SOCKET_WAIT_WRITE = 2 };

// Waits at most timeout_ms until s is ready for what (VX_SOCKET_WAIT_READ or
// VX_SOCKET_WAIT_WRITE). 0 when ready (also when the peer hung up or the
// socket has an error, so that the next call reports it); VX_WAIT_TIMED_OUT;
// or the system error. Interrupted waits are retried with the remaining time.
int vx_socket_wait(vx_socket s, int what, uint32_t timeout_ms);
