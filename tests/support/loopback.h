// Loopback helpers: bringing a fresh network namespace's loopback interface
// up (it starts down; needs the right to configure that namespace) and
// finding a free port on it.
#pragma once

#include "test_sys.h"

#ifndef _WIN32
#include <net/if.h>
#include <sys/ioctl.h>
#endif

#include <cstdint>
#include <cstring>

namespace netns {

#ifdef _WIN32
// Only a namespace of our own has a loopback to bring up.
inline bool loopback_up() {
    return false;
}
#else
inline bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}
#endif

// A port on 127.0.0.1 the system had free a moment ago (type SOCK_STREAM or
// SOCK_DGRAM), for a program that must be told its port (it moves on when
// the port is taken later); 0 when none could be had.
inline uint16_t free_port(int type) {
#ifdef _WIN32
    zeph_test::os_socket fd = socket(AF_INET, type, 0);
#else
    zeph_test::os_socket fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
#endif
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd != zeph_test::kNoSocket && bind(fd, (sockaddr *)&a, sizeof a) == 0 &&
        getsockname(fd, (sockaddr *)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd != zeph_test::kNoSocket) {
        zeph_test::close_socket(fd);
    }
    return port;
}

}  // namespace netns
