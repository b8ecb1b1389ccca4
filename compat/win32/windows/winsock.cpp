// Winsock, blocking and asynchronous: the system's own.
#include "kqwin32/winsock.h"

#include "system.h"

using namespace kqsys;

// These records cross by pointer cast or by copy, so each must match the system's layout; SOCKET
// is passed without a cast and only needs the same size.
KQ_SAME_LAYOUT(WSADATA, sys::WSADATA);
KQ_SAME_LAYOUT(in_addr, sys::in_addr);
KQ_SAME_LAYOUT(sockaddr, sys::sockaddr);
KQ_SAME_LAYOUT(sockaddr_in, sys::sockaddr_in);
KQ_SAME_FIELD(sockaddr_in, sys::sockaddr_in, sin_addr);
KQ_SAME_LAYOUT(hostent, sys::hostent);
static_assert(sizeof(SOCKET) == sizeof(sys::SOCKET));

namespace {

const sys::sockaddr *sa(const sockaddr *address) {
    return cast<const sys::sockaddr *>(address);
}
sys::sockaddr *sa(sockaddr *address) {
    return cast<sys::sockaddr *>(address);
}

}  // namespace

// This call must succeed before any other Winsock call, and each success is balanced by one
// WSACleanup.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    return sys::WSAStartup(wVersionRequested, cast<sys::LPWSADATA>(lpWSAData));
}
int WSACleanup() {
    return sys::WSACleanup();
}
SOCKET socket(int af, int type, int protocol) {
    return sys::socket(af, type, protocol);
}
// sa() changes only the pointer type; namelen still gives the record's size in bytes, as for
// sockaddr_in.
int connect(SOCKET s, const sockaddr *name, int namelen) {
    return sys::connect(s, sa(name), namelen);
}
int send(SOCKET s, const char *buf, int len, int flags) {
    return sys::send(s, buf, len, flags);
}
int recv(SOCKET s, char *buf, int len, int flags) {
    return sys::recv(s, buf, len, flags);
}
int closesocket(SOCKET s) {
    return sys::closesocket(s);
}
int ioctlsocket(SOCKET s, long cmd, u_long *argp) {
    return sys::ioctlsocket(s, cmd, argp);
}
int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen) {
    return sys::setsockopt(s, level, optname, optval, optlen);
}
int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) {
    return sys::getsockopt(s, level, optname, optval, optlen);
}
int getpeername(SOCKET s, sockaddr *name, int *namelen) {
    return sys::getpeername(s, sa(name), namelen);
}
int getsockname(SOCKET s, sockaddr *name, int *namelen) {
    return sys::getsockname(s, sa(name), namelen);
}
u_long inet_addr(const char *cp) {
    return sys::inet_addr(cp);
}
// in_addr is passed by value and the two types are distinct, so its bytes are copied into the
// system's record. The returned text lives in Winsock's own buffer and is overwritten by the next
// call on the thread.
char *inet_ntoa(in_addr in) {
    sys::in_addr address;
    std::memcpy(&address, &in, sizeof address);
    return sys::inet_ntoa(address);
}
u_short htons(u_short hostshort) {
    return sys::htons(hostshort);
}
u_short ntohs(u_short netshort) {
    return sys::ntohs(netshort);
}
u_long htonl(u_long hostlong) {
    return sys::htonl(hostlong);
}
u_long ntohl(u_long netlong) {
    return sys::ntohl(netlong);
}
// The result is the system's record read through our hostent, which the layout check above allows;
// Winsock owns it, and the next lookup on the thread reuses it.
hostent *gethostbyname(const char *name) {
    return cast<hostent *>(sys::gethostbyname(name));
}
int gethostname(char *name, int namelen) {
    return sys::gethostname(name, namelen);
}
// Sets the socket non-blocking and posts wMsg to hWnd for each event named in lEvent; a later call
// replaces the earlier one.
int WSAAsyncSelect(SOCKET s, HWND hWnd, unsigned int wMsg, long lEvent) {
    return sys::WSAAsyncSelect(s, cast<sys::HWND>(hWnd), wMsg, lEvent);
}
HANDLE WSAAsyncGetHostByName(HWND hWnd, unsigned int wMsg, const char *name, char *buf,
                             int buflen) {
    return h(sys::WSAAsyncGetHostByName(cast<sys::HWND>(hWnd), wMsg, name, buf, buflen));
}
int WSACancelAsyncRequest(HANDLE hAsyncTaskHandle) {
    return sys::WSACancelAsyncRequest(h(hAsyncTaskHandle));
}
