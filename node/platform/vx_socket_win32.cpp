#include "platform/vx_socket.h"

#include "platform/vx_win32.h"

#include <cstring>

#include "common/vx_errors.h"
#include "platform/vx_os.h"
#include "platform/vx_socket_os.h"
#include "platform/vx_platform_errors.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

const int VX_SOCKET_ADDR_IN_USE = WSAEADDRINUSE;
const int VX_SOCKET_NO_ACCESS = WSAEACCES;
const int VX_SOCKET_MSG_SIZE = WSAEMSGSIZE;
const int VX_SOCKET_CONN_REFUSED = WSAECONNREFUSED;
const int VX_SOCKET_INVALID = WSAEINVAL;

int vx_socket_startup(void) {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        return rc;
    }
    if (data.wVersion != MAKEWORD(2, 2)) {
        WSACleanup();
        return WSAVERNOTSUPPORTED;
    }
    return VX_OK;
}

void vx_socket_cleanup(void) {
    WSACleanup();
}

int vx_socket_create(int type, vx_socket *out) {
    if (out == NULL || (type != VX_SOCK_STREAM && type != VX_SOCK_DGRAM)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = VX_INVALID_SOCKET;
    SOCKET s = type == VX_SOCK_STREAM ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                                      : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return WSAGetLastError();
    }
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        int rc = WSAGetLastError();
        closesocket(s);
        return rc;
    }
    if (type == VX_SOCK_DGRAM) {
        // Without this, an unreachable peer's ICMP answer to one datagram
        // makes the next receive fail with a reset, as no datagram socket
        // elsewhere does.
        BOOL report = FALSE;
        DWORD bytes = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, NULL, 0, &bytes, NULL, NULL);
    }
    // Not inherited by the processes the node starts.
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    *out = (vx_socket)s;
    return VX_OK;
}

int vx_socket_close(vx_socket *s) {
    if (s == NULL || *s == VX_INVALID_SOCKET) {
        return VX_OK;
    }
    SOCKET native = (SOCKET)*s;
    *s = VX_INVALID_SOCKET;
    return closesocket(native) == 0 ? VX_OK : WSAGetLastError();
}

// A socket handle has no inode: its type and local address stand in for it.
// Two sockets on one handle value and one local address and port in turn
// cannot be told apart, which the frame's use (a number reused during one
// uninit) does not meet in practice.
int vx_socket_identity(vx_socket s, uint64_t out[2]) {
    int type = 0;
    int len = sizeof type;
    if (getsockopt((SOCKET)s, SOL_SOCKET, SO_TYPE, (char *)&type, &len) != 0) {
        return WSAGetLastError();
    }
    sockaddr_in local = {};
    int local_len = sizeof local;
    if (getsockname((SOCKET)s, (sockaddr *)&local, &local_len) != 0) {
        local = sockaddr_in{};  // not bound yet
    }
    out[0] = (uint64_t)(uint32_t)type << 32 | (uint64_t)(uint32_t)s;
    out[1] = (uint64_t)local.sin_addr.s_addr << 16 | local.sin_port;
    return VX_OK;
}

int vx_socket_shutdown(vx_socket s) {
    return shutdown((SOCKET)s, SD_BOTH) == 0 ? VX_OK : WSAGetLastError();
}

int vx_socket_accept(vx_socket s, vx_socket *out, vx_sockaddr *peer) {
    if (out == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    *out = VX_INVALID_SOCKET;
    struct sockaddr_in sa;
    SOCKET got;
    do {
        int len = sizeof sa;
        got = accept((SOCKET)s, (struct sockaddr *)&sa, &len);
    } while (got == INVALID_SOCKET && WSAGetLastError() == WSAEINTR);
    if (got == INVALID_SOCKET) {
        return vx_socket_failure();
    }
    // An accepted socket inherits the listener's non-blocking mode; set anyway.
    u_long on = 1;
    if (ioctlsocket(got, FIONBIO, &on) != 0) {
        int rc = WSAGetLastError();
        closesocket(got);
        return rc;
    }
    SetHandleInformation((HANDLE)got, HANDLE_FLAG_INHERIT, 0);
    if (peer != NULL) {
        vx_sockaddr_from_native(&sa, peer);
    }
    *out = (vx_socket)got;
    return VX_OK;
}

int vx_socket_recvfrom(void *buf, vx_sockaddr *from, uint32_t *count, vx_socket s, uint32_t n) {
    if (count == NULL || from == NULL || (buf == NULL && n > 0)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    struct sockaddr_in sa;
    int got;
    do {
        int len = sizeof sa;
        memset(&sa, 0, sizeof sa);
        got = recvfrom((SOCKET)s, (char *)buf, (int)n, 0, (struct sockaddr *)&sa, &len);
    } while (got == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) {
        // The first n bytes are in buf and the rest is lost.
        vx_sockaddr_from_native(&sa, from);
        *count = n;
        return WSAEMSGSIZE;
    }
    int rc = vx_socket_transferred(got, count);
    if (rc == VX_OK) {
        vx_sockaddr_from_native(&sa, from);
    }
    return rc;
}

int vx_socket_sendto(uint32_t *count, vx_socket s, const void *buf, uint32_t n,
                     const vx_sockaddr *to) {
    struct sockaddr_in sa;
    int rc = vx_socket_sendto_check(count, s, buf, n, to, &sa);
    if (rc != VX_OK) {
        return rc;
    }
    int sent;
    int err = 0;
    // A full send buffer is waited out at once, like an interruption: a
    // datagram socket's buffer drains without the peer's help.
    do {
        sent = sendto((SOCKET)s, (const char *)buf, (int)n, 0, (struct sockaddr *)&sa, sizeof sa);
        err = sent == SOCKET_ERROR ? WSAGetLastError() : 0;
    } while (err == WSAEINTR || err == WSAEWOULDBLOCK);
    return vx_socket_transferred(sent, count);
}
