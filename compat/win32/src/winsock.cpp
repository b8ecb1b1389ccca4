// Blocking Winsock over the POSIX side in winsock_posix.cpp. This file sees
// the Windows names only.
#include "kqwin32/winsock.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "kqwin32/machine.h"
#include "kqwin32/text.h"
#include "winsock_async.h"
#include "winsock_posix.h"

namespace {

// Cap on the addresses build_hostent places in one record; extra resolved addresses are dropped.
constexpr int kMaxHostAddresses = 16;
constexpr size_t kMaxHostName = 255;

struct WinsockState {
    std::mutex mutex;
    int startups = 0;
    compat::SendHook send_hook;
};

WinsockState &winsock_state() {
    // Created once on first use and never freed; creation also registers a reset hook that clears
    // the send hook.
    static WinsockState *s = [] {
        auto *state = new WinsockState;
        compat::register_reset_hook([] { compat::set_send_hook(nullptr); });
        return state;
    }();
    return *s;
}

// Reads the count under the lock, so a concurrent WSAStartup or WSACleanup is seen either before
// or after.
bool started() {
    std::lock_guard<std::mutex> lock(winsock_state().mutex);
    return winsock_state().startups > 0;
}

// Sets the Winsock error and returns SOCKET_ERROR, so error paths can be written as one return.
int fail(int code) {
    WSASetLastError(code);
    return SOCKET_ERROR;
}

int fail_errno() {
    return fail(compat::winsock_error_from_errno(errno));
}

// The descriptor behind s, or -1 with 10038 when s is no socket.
int descriptor(SOCKET s) {
    // Socket values above INT32_MAX are refused before narrowing, so a large value cannot wrap
    // round to a valid descriptor.
    if (s > static_cast<SOCKET>(INT32_MAX) || !compat::net::is_socket(static_cast<int>(s))) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    return static_cast<int>(s);
}

// A time-out on a blocking socket reads as 10060 on Windows, not "would block".
int fail_transfer(int fd) {
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !compat::net::is_nonblocking(fd)) {
        return fail(WSAETIMEDOUT);
    }
    return fail_errno();
}

int fill_address(int fd, bool peer, sockaddr *name, int *namelen) {
    // The caller's buffer must hold at least a sockaddr_in; on success namelen is set to exactly
    // that size.
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(sockaddr_in))) {
        return fail(WSAEFAULT);
    }
    uint32_t address = 0;
    uint16_t port = 0;
    if (compat::net::socket_address(fd, peer, &address, &port) != 0) {
        return fail_errno();
    }
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = port;
    out.sin_addr.s_addr = address;
    // The result is built in a local and copied out, so the caller's sockaddr needs no particular
    // alignment.
    std::memcpy(name, &out, sizeof out);
    *namelen = sizeof out;
    return 0;
}

}  // namespace

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    if (lpWSAData == nullptr) {
        // Errors here are the return value itself, as WSAStartup reports them, not the last error.
        return WSAEFAULT;
    }
    // Only the low byte, the major version, is checked: any request from 2 up succeeds and is told
    // 2.2.
    BYTE major = static_cast<BYTE>(wVersionRequested & 0xFF);
    if (major < 2) {
        return WSAVERNOTSUPPORTED;
    }
    *lpWSAData = WSADATA{};
    lpWSAData->wVersion = MAKEWORD(2, 2);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    std::lock_guard<std::mutex> lock(winsock_state().mutex);
    // Each successful startup must be matched by a WSACleanup: after two startups and one cleanup,
    // sockets can still be created.
    ++winsock_state().startups;
    return 0;
}

int WSACleanup() {
    std::lock_guard<std::mutex> lock(winsock_state().mutex);
    if (winsock_state().startups == 0) {
        return fail(WSANOTINITIALISED);
    }
    --winsock_state().startups;
    return 0;
}

SOCKET socket(int af, int type, int protocol) {
    if (!started()) {
        fail(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    // Only IPv4 TCP stream sockets are supported; the checks run in the order family, type, then
    // protocol, each with its own error.
    if (af != AF_INET) {
        fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM) {
        fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != IPPROTO_TCP) {
        fail(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    int fd = compat::net::tcp_socket();
    if (fd < 0) {
        fail_errno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const sockaddr *name, int namelen) {
    int fd = descriptor(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) {
        return fail(WSAEFAULT);
    }
    sockaddr_in to;
    // Copied into a local so that an unaligned caller buffer can be read safely.
    std::memcpy(&to, name, sizeof to);
    if (to.sin_family != AF_INET) {
        return fail(WSAEAFNOSUPPORT);
    }
    int rc = compat::net::connect_ipv4(fd, to.sin_addr.s_addr, to.sin_port);
    // A socket registered with the asynchronous layer has its connect result handed to
    // registered_connect, which decides the final code: errno on failure, 0 on success.
    if (compat::net::is_registered(fd)) {
        int code = compat::net::registered_connect(fd, rc == 0 ? 0 : errno);
        return code == 0 ? 0 : fail(code);
    }
    return rc == 0 ? 0 : fail_errno();
}

int send(SOCKET s, const char *buf, int len, int flags) {
    int fd = descriptor(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (flags != 0) {
        return fail(WSAEOPNOTSUPP);
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return fail(WSAEFAULT);
    }
    // The hook is copied under the lock and called without it, so a hook may itself call
    // set_send_hook.
    compat::SendHook hook;
    {
        std::lock_guard<std::mutex> lock(winsock_state().mutex);
        hook = winsock_state().send_hook;
    }
    // The hook may cap the bytes sent: with len 100 and a hook answer of 30, at most 30 bytes go
    // out. An answer of 0 or less turns a non-empty send into a would-block.
    int allowed = hook ? hook(s, len) : len;
    if (len > 0 && allowed <= 0) {
        compat::net::after_would_block(fd);
        return fail(WSAEWOULDBLOCK);
    }
    ssize_t n = compat::net::send_some(fd, buf, static_cast<size_t>(allowed < len ? allowed : len));
    if (n < 0) {
        int rc = fail_transfer(fd);
        // A would-block failure is reported to the asynchronous layer in the same way as a
        // would-block chosen by the hook.
        if (WSAGetLastError() == WSAEWOULDBLOCK) {
            compat::net::after_would_block(fd);
        }
        return rc;
    }
    return static_cast<int>(n);
}

int recv(SOCKET s, char *buf, int len, int flags) {
    int fd = descriptor(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (flags != 0 && flags != MSG_PEEK) {
        return fail(WSAEOPNOTSUPP);
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return fail(WSAEFAULT);
    }
    ssize_t n = compat::net::recv_some(fd, buf, static_cast<size_t>(len), flags == MSG_PEEK);
    // The asynchronous layer is told of every receive attempt, whether it succeeded or failed.
    compat::net::after_recv(fd);
    if (n < 0) {
        return fail_transfer(fd);
    }
    return static_cast<int>(n);
}

int closesocket(SOCKET s) {
    int fd = descriptor(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    // The socket's asynchronous state is dropped before the descriptor is closed.
    compat::net::forget(fd);
    return compat::net::close_socket(fd) == 0 ? 0 : fail_errno();
}

int ioctlsocket(SOCKET s, long cmd, u_long *argp) {
    int fd = descriptor(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (argp == nullptr) {
        return fail(WSAEFAULT);
    }
    if (cmd == FIONBIO) {
        // FIONBIO switches non-blocking mode on for any non-zero value; FIONREAD reports the bytes
        // ready to read; any other command fails with WSAEINVAL.
        return compat::net::set_nonblocking(fd, *argp != 0) == 0 ? 0 : fail_errno();
    }
    if (cmd == FIONREAD) {
        int count = 0;
        if (compat::net::readable_bytes(fd, &count) != 0) {
            return fail_errno();
        }
        *argp = static_cast<u_long>(count);
        return 0;
    }
    return fail(WSAEINVAL);
}

int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen) {
    int fd = descriptor(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (level != SOL_SOCKET || (optname != SO_RCVTIMEO && optname != SO_SNDTIMEO)) {
        return fail(WSAENOPROTOOPT);
    }
    if (optval == nullptr || optlen < static_cast<int>(sizeof(DWORD))) {
        return fail(WSAEFAULT);
    }
    DWORD ms;
    // The time-out is a DWORD of milliseconds, copied out so an unaligned buffer is read safely.
    std::memcpy(&ms, optval, sizeof ms);
    return compat::net::set_timeout_ms(fd, optname == SO_RCVTIMEO, ms) == 0 ? 0 : fail_errno();
}

int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) {
    int fd = descriptor(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (level != SOL_SOCKET ||
        (optname != SO_RCVTIMEO && optname != SO_SNDTIMEO && optname != SO_ERROR)) {
        return fail(WSAENOPROTOOPT);
    }
    if (optval == nullptr || optlen == nullptr || *optlen < static_cast<int>(sizeof(DWORD))) {
        return fail(WSAEFAULT);
    }
    DWORD value = 0;
    if (optname == SO_ERROR) {
        int err = 0;
        if (compat::net::pending_error(fd, &err) != 0) {
            return fail_errno();
        }
        // The pending error is given as a Winsock code; no pending error stays 0.
        value = err == 0 ? 0 : static_cast<DWORD>(compat::winsock_error_from_errno(err));
    } else {
        uint32_t ms = 0;
        if (compat::net::get_timeout_ms(fd, optname == SO_RCVTIMEO, &ms) != 0) {
            return fail_errno();
        }
        value = ms;
    }
    std::memcpy(optval, &value, sizeof value);
    *optlen = sizeof value;
    return 0;
}

int getpeername(SOCKET s, sockaddr *name, int *namelen) {
    int fd = descriptor(s);
    return fd < 0 ? SOCKET_ERROR : fill_address(fd, true, name, namelen);
}

int getsockname(SOCKET s, sockaddr *name, int *namelen) {
    int fd = descriptor(s);
    return fd < 0 ? SOCKET_ERROR : fill_address(fd, false, name, namelen);
}

u_long inet_addr(const char *cp) {
    uint32_t address = 0;
    // A null pointer or text that does not parse as dotted IPv4 gives INADDR_NONE.
    if (cp == nullptr || !compat::net::parse_ipv4(cp, &address)) {
        return INADDR_NONE;
    }
    return address;
}

char *inet_ntoa(in_addr in) {
    thread_local char text[16];
    const auto &b = in.S_un.S_un_b;
    std::string dotted = std::to_string(b.s_b1) + "." + std::to_string(b.s_b2) + "." +
                         std::to_string(b.s_b3) + "." + std::to_string(b.s_b4);
    dotted.copy(text, sizeof text - 1);
    text[dotted.size()] = '\0';
    return text;
}

u_short htons(u_short hostshort) {
    // Bytes are swapped unconditionally; each network-to-host function just calls its counterpart
    // because a swap undoes itself.
    return static_cast<u_short>((hostshort >> 8) | (hostshort << 8));
}
u_short ntohs(u_short netshort) {
    return htons(netshort);
}
u_long htonl(u_long hostlong) {
    return __builtin_bswap32(hostlong);
}
u_long ntohl(u_long netlong) {
    return htonl(netlong);
}

hostent *gethostbyname(const char *name) {
    if (!started()) {
        WSASetLastError(WSANOTINITIALISED);
        return nullptr;
    }
    if (name == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    std::string_view host(name);
    // Names over 255 characters are refused before any lookup.
    if (host.size() > kMaxHostName) {
        WSASetLastError(WSAEINVAL);
        return nullptr;
    }
    std::vector<uint32_t> addresses;
    if (int rc = compat::net::lookup_host(host, &addresses); rc != 0) {
        WSASetLastError(rc);
        return nullptr;
    }
    // One record per thread, as Winsock keeps it.
    alignas(hostent) thread_local char storage[MAXGETHOSTSTRUCT];
    hostent *out = nullptr;
    // build_hostent returns the size it needs; when that exceeds the thread's buffer no record is
    // written and WSAENOBUFS is reported. The returned record lives in that buffer until the
    // thread's next call.
    if (compat::build_hostent(host, addresses, storage, sizeof storage, &out) >
        static_cast<int>(sizeof storage)) {
        WSASetLastError(WSAENOBUFS);
        return nullptr;
    }
    return out;
}

int gethostname(char *name, int namelen) {
    std::string text = compat::utf16_to_ansi(compat::computer_name());
    // The name must fit with its terminator: with namelen 8, a name of 8 characters fails and one
    // of 7 succeeds.
    if (name == nullptr || namelen <= 0 || text.size() >= static_cast<size_t>(namelen)) {
        return fail(WSAEFAULT);
    }
    text.copy(name, text.size());
    name[text.size()] = '\0';
    return 0;
}

namespace compat {

namespace net {

int lookup_host(std::string_view name, std::vector<uint32_t> *addresses) {
    addresses->clear();
    uint32_t dotted = 0;
    // Dotted text is used directly without resolving; a name with an embedded NUL skips this step,
    // since c_str would cut it short, and goes to the resolver.
    if (name.find('\0') == std::string_view::npos &&
        parse_ipv4(std::string(name).c_str(), &dotted)) {
        addresses->push_back(dotted);
        return 0;
    }
    return resolve_ipv4(name, addresses);
}

}  // namespace net

int build_hostent(std::string_view name, const std::vector<uint32_t> &addresses, char *buf,
                  int buflen, hostent **out) {
    // Only the first 16 addresses are kept, however many were resolved.
    size_t count = addresses.size() < kMaxHostAddresses ? addresses.size() : kMaxHostAddresses;
    // The record and the pointer arrays need pointer alignment inside buf.
    uintptr_t base = reinterpret_cast<uintptr_t>(buf);
    // Padding up to hostent alignment: with alignment 8 and base % 8 equal to 3 the padding is 5,
    // and when base is already aligned it is 0.
    size_t pad = (alignof(hostent) - base % alignof(hostent)) % alignof(hostent);
    size_t aliases_at = pad + sizeof(hostent);
    size_t list_at = aliases_at + sizeof(char *);
    // Layout after the padding: the record, one null alias pointer, count + 1 address pointers,
    // the 4-byte addresses, then the name with its terminator. With 8-byte pointers and 2
    // addresses, the addresses start 32 bytes after the record ends.
    size_t addresses_at = list_at + (count + 1) * sizeof(char *);
    size_t name_at = addresses_at + count * sizeof(uint32_t);
    size_t needed = name_at + name.size() + 1;
    // Too small a buffer is not an error here: the needed size is returned and nothing is written,
    // which the caller compares against its buffer size.
    if (buf == nullptr || buflen < 0 || needed > static_cast<size_t>(buflen)) {
        return static_cast<int>(needed);
    }
    auto *record = reinterpret_cast<hostent *>(buf + pad);
    auto **aliases = reinterpret_cast<char **>(buf + aliases_at);
    auto **list = reinterpret_cast<char **>(buf + list_at);
    char *name_copy = buf + name_at;
    aliases[0] = nullptr;
    for (size_t i = 0; i < count; ++i) {
        char *slot = buf + addresses_at + i * sizeof(uint32_t);
        std::memcpy(slot, &addresses[i], sizeof(uint32_t));
        // Each list entry points at its own 4-byte slot inside buf, so the record holds no
        // pointers outside buf.
        list[i] = slot;
    }
    list[count] = nullptr;
    name.copy(name_copy, name.size());
    name_copy[name.size()] = '\0';
    record->h_name = name_copy;
    record->h_aliases = aliases;
    record->h_addrtype = AF_INET;
    record->h_length = sizeof(uint32_t);
    record->h_addr_list = list;
    if (out != nullptr) {
        *out = record;
    }
    return static_cast<int>(needed);
}

void set_send_hook(SendHook hook) {
    WinsockState &state = winsock_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A null hook clears it, after which send passes every length through unchanged.
    state.send_hook = std::move(hook);
}

}  // namespace compat
