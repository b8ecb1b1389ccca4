// What the tests need from the system beyond the node's vx_ layer, the same
// on Linux and Windows: socket headers and byte order, temporary folders,
// folder trees, sleeps, the process and thread ids, environment variables.
// The platform conditionals of the test harness live here and in
// child_process.h.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <process.h>
// Old segment qualifiers windows.h still defines; tests name variables so.
#undef far
#undef near
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>

namespace zeph_test {

#ifdef _WIN32
typedef SOCKET os_socket;
const os_socket kNoSocket = INVALID_SOCKET;
inline int close_socket(os_socket s) {
    return closesocket(s);
}
// Winsock wants a start before the first socket; tests open raw sockets
// before any node module has started it.
inline int start_sockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}
inline const int sockets_started = start_sockets();
// Socket type and send flags: Windows sockets are never inherited by
// programs started without handle inheritance, and raise no SIGPIPE.
const int kSockCloexec = 0;
const int kNoSigPipe = 0;
inline int last_socket_error() {
    return WSAGetLastError();
}
const int kErrConnReset = WSAECONNRESET;
const int kErrWouldBlock = WSAEWOULDBLOCK;
#else
typedef int os_socket;
const os_socket kNoSocket = -1;
inline int close_socket(os_socket s) {
    return close(s);
}
const int kSockCloexec = SOCK_CLOEXEC;
const int kNoSigPipe = MSG_NOSIGNAL;
inline int last_socket_error() {
    return errno;
}
const int kErrConnReset = ECONNRESET;
const int kErrWouldBlock = EWOULDBLOCK;
#endif

// Closes s and gives its number at once to a new datagram socket, as when
// another module's socket takes the number a module freed; false when the
// system gave the number to nothing new.
inline bool reuse_socket_number(os_socket s) {
#ifdef _WIN32
    // Winsock hands out the handle freed last first; a few tries suffice.
    closesocket(s);
    os_socket tries[64];
    int n = 0;
    bool got = false;
    while (n < 64 && !got) {
        tries[n] = socket(AF_INET, SOCK_DGRAM, 0);
        got = tries[n] == s;
        n++;
    }
    for (int i = 0; i < n - (got ? 1 : 0); i++) {
        closesocket(tries[i]);
    }
    return got;
#else
    int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = other >= 0 && dup2(other, s) == s;
    if (other >= 0) {
        close(other);
    }
    return ok;
#endif
}

// 1 when s has something to read (or a connection to accept) within ms,
// 0 when not, -1 on an error.
inline int wait_readable(os_socket s, int ms) {
#ifdef _WIN32
    WSAPOLLFD p = {s, POLLRDNORM, 0};
    return WSAPoll(&p, 1, ms);
#else
    pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, ms);
#endif
}

// Blocking receives on s give up after ms (0: wait for ever).
inline int set_recv_timeout(os_socket s, int ms) {
#ifdef _WIN32
    DWORD t = (DWORD)ms;
#else
    timeval t = {ms / 1000, (ms % 1000) * 1000};
#endif
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&t, sizeof t);
}

// Whether a datagram from a socket bound to 127.0.0.2 arrives from that
// address. Linux keeps it; Wine binds the address but sends from 127.0.0.1.
inline bool second_loopback_address_usable() {
    os_socket rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {}, from = {}, got = {};
    to.sin_family = from.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001);
    from.sin_addr.s_addr = htonl(0x7F000002);
    socklen_t len = sizeof to;
    bool ok = rx != kNoSocket && tx != kNoSocket && bind(rx, (sockaddr *)&to, sizeof to) == 0 &&
              getsockname(rx, (sockaddr *)&to, &len) == 0 &&
              bind(tx, (sockaddr *)&from, sizeof from) == 0 && set_recv_timeout(rx, 2000) == 0 &&
              sendto(tx, "?", 1, 0, (sockaddr *)&to, sizeof to) == 1;
    char c = 0;
    len = sizeof got;
    ok = ok && recvfrom(rx, &c, 1, 0, (sockaddr *)&got, &len) == 1 &&
         got.sin_addr.s_addr == from.sin_addr.s_addr;
    close_socket(rx);
    close_socket(tx);
    return ok;
}

inline void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline int process_id() {
#ifdef _WIN32
    return (int)GetCurrentProcessId();
#else
    return (int)getpid();
#endif
}

// The system's id of the calling thread, as the log lines show it.
inline uint32_t os_thread_id() {
#ifdef _WIN32
    return (uint32_t)GetCurrentThreadId();
#else
    return (uint32_t)syscall(SYS_gettid);
#endif
}

inline int set_env(const char *name, const char *value) {
#ifdef _WIN32
    return _putenv_s(name, value);
#else
    return setenv(name, value, 1);
#endif
}

inline int unset_env(const char *name) {
#ifdef _WIN32
    return _putenv_s(name, "");
#else
    return unsetenv(name);
#endif
}

// Local time in UTC for this process (TZ read again).
inline void use_utc() {
#ifdef _WIN32
    _putenv_s("TZ", "UTC0");
    _tzset();
#else
    setenv("TZ", "UTC", 1);
    tzset();
#endif
}

#ifdef _WIN32
const bool kWindows = true;
#else
const bool kWindows = false;
#endif

// The Windows public folder (C:\Users\Public) as the node finds it: on
// Windows the system's own (%PUBLIC%); on Linux the stand-in's, under the
// machine root given, which this sets as KQ_MACHINE_ROOT. Empty when the
// system names none.
inline std::string use_public_folder(const std::string &machine_root) {
#ifdef _WIN32
    (void)machine_root;
    const char *p = getenv("PUBLIC");
    return p != nullptr ? std::filesystem::path(p).generic_string() : "";
#else
    setenv("KQ_MACHINE_ROOT", machine_root.c_str(), 1);
    return machine_root + "/drives/c/Users/Public";
#endif
}

// Whether a file another handle holds open can be deleted: Linux unlinks
// it; Windows refuses while a handle lacks FILE_SHARE_DELETE.
#ifdef _WIN32
const bool kOpenFilesCanBeDeleted = false;
#else
const bool kOpenFilesCanBeDeleted = true;
#endif

// True when path names the file name in some folder (either separator).
inline bool path_names_file(const char *path, const char *name) {
    size_t n = path != nullptr ? strlen(path) : 0, k = strlen(name);
    return n > k && strcmp(path + n - k, name) == 0 &&
           (path[n - k - 1] == '/' || path[n - k - 1] == '\\');
}

// A new empty folder under the system's temporary folder (GetTempPath on
// Windows, $TMPDIR or /tmp on Linux) named prefix plus a random part;
// empty when none could be made. Paths use '/' on both systems.
inline std::string make_temp_dir(const std::string &prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return "";
    }
    std::random_device seed;
    std::mt19937_64 rng(((uint64_t)seed() << 32) ^ (uint64_t)process_id() ^
                        (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count());
    const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = prefix;
        for (int i = 0; i < 8; i++) {
            name += digits[rng() % (sizeof digits - 1)];
        }
        std::filesystem::path p = base / name;
        if (std::filesystem::create_directory(p, ec) && !ec) {
            return p.generic_string();
        }
    }
    return "";
}

// path and everything under it; true when nothing is left.
inline bool remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec && !std::filesystem::exists(path, ec);
}

// path and the folders above it; true when it is a folder afterwards.
inline bool make_dirs(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

// Sets path's last-write (and last-access) time to unix_seconds.
inline bool set_file_mtime(const std::string &path, int64_t unix_seconds) {
#ifdef _WIN32
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    // FILETIME counts 100 ns steps from 1601.
    uint64_t t = (uint64_t)(unix_seconds + 11644473600ll) * 10000000ull;
    FILETIME ft = {(DWORD)t, (DWORD)(t >> 32)};
    bool ok = SetFileTime(h, nullptr, &ft, &ft) != 0;
    CloseHandle(h);
    return ok;
#else
    struct timeval tv[2] = {};
    tv[0].tv_sec = tv[1].tv_sec = (time_t)unix_seconds;
    return utimes(path.c_str(), tv) == 0;
#endif
}

// A cap on the size files of this process may grow to (RLIMIT_FSIZE), so a
// write fails as on a full disk. Windows has no such cap.
#ifdef _WIN32
const bool kHasFileSizeLimit = false;
inline bool limit_file_size(uint64_t) {
    return false;
}
#else
const bool kHasFileSizeLimit = true;
// bytes 0 takes the cap away again.
inline bool limit_file_size(uint64_t bytes) {
    static struct rlimit saved = {};
    static bool have_saved = false;
    if (!have_saved) {
        if (getrlimit(RLIMIT_FSIZE, &saved) != 0) {
            return false;
        }
        have_saved = true;
    }
    // Writes past the cap then fail with EFBIG instead of ending the process.
    signal(SIGXFSZ, bytes != 0 ? SIG_IGN : SIG_DFL);
    struct rlimit limit = saved;
    if (bytes != 0) {
        limit.rlim_cur = (rlim_t)bytes;
    }
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}
#endif

}  // namespace zeph_test
