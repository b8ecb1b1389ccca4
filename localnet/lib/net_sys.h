// The socket calls localnet and the tests' HTTP server make, with the
// platform kept behind them: net_posix.cpp (BSD sockets, poll, eventfd) and
// net_win32.cpp (Winsock, WSAPoll), the build choosing one. Nothing above this
// header includes a system socket header.
//
// A socket is an int on both: Winsock's SOCKET is 32 bits on the 32-bit
// target, and INVALID_SOCKET reads as -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace localnet::net {

// Socket kinds: the values SOCK_STREAM and SOCK_DGRAM have on both systems.
constexpr int kStream = 1;
constexpr int kDatagram = 2;

void close_socket(int fd);

// An owned socket, closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) {
            close_socket(fd_);
            fd_ = -1;
        }
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// An IPv4 address: ip in network byte order, port in host order.
struct Addr {
    uint32_t ip = 0;
    uint16_t port = 0;
};

uint32_t loopback_ip();
bool parse_ipv4(const std::string &text, uint32_t *ip);
std::string ipv4_text(uint32_t ip);

// The last failed call's error, as text.
std::string last_error_text();

// A socket of the kind bound to at, not inherited by child processes. Windows
// ignores reuse_address: there it would let another socket take a bound port.
Fd open_bound(int kind, Addr at, bool reuse_address, std::string *error);
bool start_listening(int fd, int backlog, std::string *error);
uint16_t local_port(int fd);
Fd accept_connection(int listener);
Fd connect_ipv4(int kind, Addr to);

// Counts: > 0 bytes, 0 at the end of the stream, -1 on an error; kAgain when
// a call that must not wait would have to.
constexpr long kAgain = -2;
long recv_some(int fd, void *p, size_t n);
long recv_now(int fd, void *p, size_t n);
// Sends never raise SIGPIPE on a closed connection.
long send_some(int fd, const void *p, size_t n);
long send_now(int fd, const void *p, size_t n);
long recv_from_now(int fd, void *p, size_t n, Addr *from);
bool send_to(int fd, const void *p, size_t n, Addr to);
void shutdown_write(int fd);
// The close that follows sends a reset instead of a FIN.
void reset_on_close(int fd);

// One socket to wait on. An entry with fd -1 is skipped.
constexpr short kReadable = 1;
constexpr short kWritable = 2;
constexpr short kBroken = 4;  // error or hang-up, reported whether asked or not
struct PollEntry {
    int fd = -1;
    short events = 0;
    short revents = 0;
};
// Entries ready (> 0), 0 on time-out, -1 on an error; timeout_ms < 0 waits
// without end. An interrupted wait goes on for the time left.
int poll_sockets(PollEntry *entries, size_t n, int timeout_ms);

// A one-shot signal a poll can wait on beside sockets: once raised its fd
// stays readable.
class Signal {
  public:
    bool open(std::string *error);
    void raise();
    int fd() const { return fd_.get(); }

  private:
    Fd fd_;
};

}  // namespace localnet::net
