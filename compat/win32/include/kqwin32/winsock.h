// Blocking Winsock over POSIX sockets: a SOCKET is the descriptor itself,
// waited on with poll only (numbers above 1023 work), errors are Winsock codes
// in the thread's last-error slot.
//
// These names are glibc's too (socket, send, hostent, AF_INET, ...), with other
// types and values. A translation unit sees one side only: this header never
// includes a POSIX network header, and code that includes it must not either.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/resolver.h"
#include "kqwin32/types.h"

using SOCKET = UINT_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// The same types as glibc's own u_char, u_short and u_long, so the two
// declarations agree; u_long is wider than on Windows, so the records below
// hold 32-bit ULONG where Windows has u_long.
using u_char = unsigned char;
using u_short = unsigned short;
using u_long = unsigned long;

#ifndef MAKEWORD
#define MAKEWORD(low, high) \
    static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8))
#endif

inline constexpr int AF_INET = 2;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_RCVTIMEO = 0x1006;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int MSG_PEEK = 0x2;
inline constexpr long FIONBIO = static_cast<long>(0x8004667Eu);
inline constexpr long FIONREAD = 0x4004667F;
inline constexpr u_long INADDR_ANY = 0;
inline constexpr u_long INADDR_NONE = 0xFFFFFFFFu;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
};
using LPWSADATA = WSADATA *;

// The address in network byte order, readable as bytes, words or one value
// (sin_addr.S_un.S_addr and sin_addr.s_addr are the same four bytes).
struct in_addr {
    union {
        union {
            struct {
                u_char s_b1, s_b2, s_b3, s_b4;
            } S_un_b;
            struct {
                u_short s_w1, s_w2;
            } S_un_w;
            ULONG S_addr;
        } S_un;
        ULONG s_addr;
    };
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};
using SOCKADDR = sockaddr;
using SOCKADDR_IN = sockaddr_in;
using LPSOCKADDR = sockaddr *;

struct hostent {
    char *h_name;
    char **h_aliases;
    short h_addrtype;
    short h_length;
    char **h_addr_list;
};
#define h_addr h_addr_list[0]
using HOSTENT = hostent;
using LPHOSTENT = hostent *;

// What a hostent with its strings and arrays needs at most in a caller's buffer.
inline constexpr int MAXGETHOSTSTRUCT = 1024;

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();

// AF_INET stream sockets only; blocking and close-on-exec.
SOCKET socket(int af, int type, int protocol);
int connect(SOCKET s, const sockaddr *name, int namelen);
// Never raises SIGPIPE; a broken connection gives 10054 or 10058.
int send(SOCKET s, const char *buf, int len, int flags);
int recv(SOCKET s, char *buf, int len, int flags);
int closesocket(SOCKET s);
// FIONBIO (non-zero: non-blocking) and FIONREAD (bytes ready to read).
int ioctlsocket(SOCKET s, long cmd, u_long *argp);
// SOL_SOCKET with SO_RCVTIMEO / SO_SNDTIMEO (DWORD milliseconds, 0 = none);
// getsockopt also SO_ERROR, as a Winsock code. Other options give 10042.
int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen);
int getpeername(SOCKET s, sockaddr *name, int *namelen);
int getsockname(SOCKET s, sockaddr *name, int *namelen);

// Dotted IPv4 text (1-4 parts, as inet_aton reads them); INADDR_NONE when
// invalid.
u_long inet_addr(const char *cp);
// Dotted text in a buffer of the calling thread, valid until its next call.
char *inet_ntoa(in_addr in);
u_short htons(u_short hostshort);
u_short ntohs(u_short netshort);
u_long htonl(u_long hostlong);
u_long ntohl(u_long netlong);

// Through the resolver (compat::resolve_ipv4); dotted text needs none. The
// result lives in a buffer of the calling thread until its next call.
hostent *gethostbyname(const char *name);
// The machine's computer name (machine.ini [os] computer_name), ANSI. Where
// unistd.h is also seen, a size_t length picks glibc's gethostname instead.
int gethostname(char *name, int namelen);

// --- Asynchronous notifications into a window's message queue ---
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

inline constexpr LPARAM WSAMAKESELECTREPLY(WORD event, WORD error) {
    return static_cast<LPARAM>((static_cast<DWORD>(error) << 16) | event);
}
inline constexpr LPARAM WSAMAKEASYNCREPLY(WORD buflen, WORD error) {
    return static_cast<LPARAM>((static_cast<DWORD>(error) << 16) | buflen);
}
inline constexpr WORD WSAGETSELECTEVENT(LPARAM lParam) {
    return static_cast<WORD>(lParam & 0xFFFF);
}
inline constexpr WORD WSAGETSELECTERROR(LPARAM lParam) {
    return static_cast<WORD>((lParam >> 16) & 0xFFFF);
}
inline constexpr WORD WSAGETASYNCBUFLEN(LPARAM lParam) {
    return static_cast<WORD>(lParam & 0xFFFF);
}
inline constexpr WORD WSAGETASYNCERROR(LPARAM lParam) {
    return static_cast<WORD>((lParam >> 16) & 0xFFFF);
}

// The socket becomes non-blocking and joins the poll of hwnd's owner thread;
// wMsg arrives with wParam = the socket and lParam = WSAMAKESELECTREPLY(event,
// error):
// - FD_CONNECT once, with the connection's error (10061, 10060, ...); a
//   success is followed at once by FD_WRITE. A non-blocking connect always
//   gives 10035 and reports through FD_CONNECT.
// - FD_READ while data is readable, re-armed only by a recv on the socket.
// - FD_WRITE when registered connected, and once writable after a send
//   failed with 10035.
// - FD_CLOSE once, when the peer's end is seen and no unread data remains:
//   0 for a graceful close, 10054 for a reset.
// - FD_OOB and FD_ACCEPT are accepted and never posted.
// (s, hwnd, 0, 0) and closesocket stop them; a notification queued before a
// close or a new registration is dropped when it would be retrieved.
int WSAAsyncSelect(SOCKET s, HWND hWnd, unsigned int wMsg, long lEvent);
// Resolves name on a helper thread (at most 8 at once) and posts wMsg with
// wParam = the task and lParam = WSAMAKEASYNCREPLY(bytes needed, error):
// 11001-11004, or 10055 when buflen is too small. The hostent is written into
// buf on the owner thread when the message is retrieved; nothing is written or
// posted after a cancel, nothing written for a destroyed window. A name over
// 255 characters gives NULL with 10022.
HANDLE WSAAsyncGetHostByName(HWND hWnd, unsigned int wMsg, const char *name, char *buf, int buflen);
// 0, or SOCKET_ERROR with 10022 when the task is unknown or already retrieved.
int WSACancelAsyncRequest(HANDLE hAsyncTaskHandle);

#ifndef _WIN32
namespace compat {

// Writes a hostent for name and addresses (network byte order, at most 16
// used) into buf: the record, its alias and address arrays, the addresses and
// the name, all inside buf. Gives the bytes needed; when that exceeds buflen
// nothing is written. *out (optional) receives the record when written.
int build_hostent(std::string_view name, const std::vector<uint32_t> &addresses, char *buf,
                  int buflen, hostent **out = nullptr);

// The send seam: returns how many bytes this send may take (len or more:
// unchanged; 0: it fails with 10035; between: a short send). Cleared by
// reset_machine_state(); an empty function restores the default.
using SendHook = std::function<int(SOCKET s, int len)>;
void set_send_hook(SendHook hook);

}  // namespace compat
#endif  // _WIN32
