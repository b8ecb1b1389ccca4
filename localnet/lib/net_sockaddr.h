// The IPv4 socket address both socket layers convert Addr to and from; only
// net_posix.cpp and net_win32.cpp include it, each after its own system
// header for sockaddr_in, htons and ntohs.
#pragma once

#include "localnet/lib/net_sys.h"

namespace localnet::net {

inline sockaddr_in to_sockaddr(Addr a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = a.ip;
    s.sin_port = htons(a.port);
    return s;
}

inline Addr from_sockaddr(const sockaddr_in &s) {
    return Addr{s.sin_addr.s_addr, ntohs(s.sin_port)};
}

}  // namespace localnet::net
