// What the blocking Winsock calls tell the asynchronous notifications (and
// share with them). Descriptors are the sockets' numbers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace compat::net {

// True when fd is registered with WSAAsyncSelect.
bool is_registered(int fd);
// A connect on a registered socket: err is 0, EINPROGRESS or the failure's
// errno. Gives the Winsock code connect returns (10035, or an immediate one).
int registered_connect(int fd, int err);
// recv was called on fd: FD_READ may come again.
void after_recv(int fd);
// send on fd failed with 10035: FD_WRITE once writable.
void after_would_block(int fd);
// fd is being closed: no notification for it is posted or delivered again.
void forget(int fd);

// Dotted text without a look-up, else the resolver: 0 or 11001-11004.
int lookup_host(std::string_view name, std::vector<uint32_t> *addresses);

}  // namespace compat::net
