// A lossy UDP relay for loopback tests (the kernel here has no netem): drops,
// duplicates, reorders and delays datagrams between a node and its peer.
//
//   udp_relay --listen 127.0.0.1:P --to 127.0.0.1:Q [--loss X] [--dup X]
//             [--reorder K] [--delay-ms D] [--seed S]
//
// Datagrams from Q go to the last other sender seen; all others go to Q.
// Stdin lines: "blackhole on|off", "loss X", "stats", "quit" (EOF = quit).
// Stdout: one JSON object a line: a "ready" event with the bound port, and a
// "stats" event on request and at exit.
//
// Self-contained on purpose: the benchmark build compiles this file directly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A datagram held back by the reorder window stays at most this long after
// the last arrival in its direction, so nothing is stuck when traffic stops.
constexpr auto kReorderFlush = std::chrono::milliseconds(10);
// Bounds one wakeup's receive loop so stdin and timers stay responsive.
constexpr int kMaxDrainPerWakeup = 512;
constexpr int kSocketBuffer = 4 << 20;

struct Options {
    sockaddr_in listen{};
    sockaddr_in target{};
    double loss = 0;
    double dup = 0;
    size_t reorder = 0;
    int delay_ms = 0;
    uint64_t seed = 0;
};

// splitmix64: tiny, and the same sequence on every standard library.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double percent() { return (double)(next() >> 11) * (100.0 / 9007199254740992.0); }
    size_t below(size_t n) { return (size_t)(next() % n); }
};

struct Datagram {
    std::vector<char> bytes;
    sockaddr_in dest{};
    Clock::time_point due{};
};

// One way through the relay. Fates (loss, dup) and reorder picks draw from
// separate streams so which datagrams are lost depends only on the seed and
// the arrival order, never on when the window happened to flush.
struct Direction {
    bool to_target = false;
    Rng fate{0};
    Rng shuffle{0};
    std::vector<Datagram> window;  // arrival order
    std::deque<Datagram> delayed;  // due order (the delay is fixed)
    Clock::time_point last_arrival{};
};

struct Stats {
    uint64_t forwarded = 0, dropped = 0, duplicated = 0, reordered = 0, blackholed = 0;
    uint64_t to_target = 0, from_target = 0;
};

bool parse_address(const char *text, sockaddr_in *out) {
    std::string s(text);
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    char *end = nullptr;
    long port = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || colon + 1 == s.size() || port < 0 || port > 65535) {
        return false;
    }
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)port);
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

bool parse_percent(const char *text, double *out) {
    char *end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0 && v <= 100)) {
        return false;
    }
    *out = v;
    return true;
}

bool parse_count(const char *text, long max, long *out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool parse_options(int argc, char **argv, Options *o) {
    bool have_listen = false, have_target = false;
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "udp_relay: %s needs a value\n", name.c_str());
            return false;
        }
        const char *value = argv[++i];
        long n = 0;
        bool ok = true;
        if (name == "--listen") {
            ok = have_listen = parse_address(value, &o->listen);
        } else if (name == "--to") {
            ok = have_target = parse_address(value, &o->target) && o->target.sin_port != 0;
        } else if (name == "--loss") {
            ok = parse_percent(value, &o->loss);
        } else if (name == "--dup") {
            ok = parse_percent(value, &o->dup);
        } else if (name == "--reorder") {
            ok = parse_count(value, 4096, &n);
            o->reorder = (size_t)n;
        } else if (name == "--delay-ms") {
            ok = parse_count(value, 60000, &n);
            o->delay_ms = (int)n;
        } else if (name == "--seed") {
            char *end = nullptr;
            o->seed = std::strtoull(value, &end, 10);
            ok = end != value && *end == '\0';
        } else {
            std::fprintf(stderr, "udp_relay: unknown option %s\n", name.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "udp_relay: bad value for %s: %s\n", name.c_str(), value);
            return false;
        }
    }
    if (!have_listen || !have_target) {
        std::fprintf(stderr, "udp_relay: --listen and --to are required\n");
        return false;
    }
    return true;
}

bool same_address(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

class Relay {
  public:
    Relay(const Options &o, int fd) : opt_(o), fd_(fd), loss_(o.loss) {
        for (int d = 0; d < 2; d++) {
            dirs_[d].to_target = d == 0;
            dirs_[d].fate.state = o.seed * 4 + (uint64_t)d * 2;
            dirs_[d].shuffle.state = o.seed * 4 + (uint64_t)d * 2 + 1;
        }
    }

    void print_stats() const {
        std::printf("{\"event\":\"stats\",\"forwarded\":%" PRIu64 ",\"dropped\":%" PRIu64
                    ",\"duplicated\":%" PRIu64 ",\"reordered\":%" PRIu64 ",\"blackholed\":%" PRIu64
                    ",\"to_target\":%" PRIu64 ",\"from_target\":%" PRIu64 "}\n",
                    st_.forwarded, st_.dropped, st_.duplicated, st_.reordered, st_.blackholed,
                    st_.to_target, st_.from_target);
        std::fflush(stdout);
    }

    // Reads datagrams until the socket is empty (or the per-wakeup bound).
    void drain_socket() {
        static char buf[65536];
        for (int i = 0; i < kMaxDrainPerWakeup; i++) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (sockaddr *)&from, &len);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return;
                }
                continue;  // e.g. a stale ICMP error; the next datagram is fine
            }
            arrive(buf, (size_t)n, from);
        }
    }

    // Releases what the reorder windows and delay queues owe by now.
    void run_timers() {
        Clock::time_point now = Clock::now();
        for (Direction &d : dirs_) {
            if (!d.window.empty() && now - d.last_arrival >= kReorderFlush) {
                while (!d.window.empty()) {
                    release_one(d, now);
                }
            }
            while (!d.delayed.empty() && d.delayed.front().due <= now) {
                send(d, d.delayed.front());
                d.delayed.pop_front();
            }
        }
    }

    // Poll timeout in ms until the next timer, or -1 when none is armed.
    int next_timeout_ms() const {
        bool armed = false;
        Clock::time_point next{};
        auto consider = [&](Clock::time_point t) {
            if (!armed || t < next) {
                next = t;
                armed = true;
            }
        };
        for (const Direction &d : dirs_) {
            if (!d.window.empty()) {
                consider(d.last_arrival + kReorderFlush);
            }
            if (!d.delayed.empty()) {
                consider(d.delayed.front().due);
            }
        }
        if (!armed) {
            return -1;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now());
        // Rounded up: waking early would only spin.
        return left.count() <= 0 ? 0 : (int)((left.count() + 999) / 1000);
    }

    // Applies one stdin line; false when the relay should end.
    bool command(const std::string &line) {
        if (line == "quit") {
            return false;
        }
        if (line == "stats") {
            print_stats();
        } else if (line == "blackhole on" || line == "blackhole off") {
            blackhole_ = line == "blackhole on";
        } else if (line.rfind("loss ", 0) == 0) {
            if (!parse_percent(line.c_str() + 5, &loss_)) {
                std::fprintf(stderr, "udp_relay: bad loss: %s\n", line.c_str());
            }
        } else if (!line.empty()) {
            std::fprintf(stderr, "udp_relay: unknown command: %s\n", line.c_str());
        }
        return true;
    }

    // What is still held never reaches anyone.
    void discard_held() {
        for (Direction &d : dirs_) {
            st_.dropped += d.window.size() + d.delayed.size();
            d.window.clear();
            d.delayed.clear();
        }
    }

  private:
    void arrive(const char *bytes, size_t n, const sockaddr_in &from) {
        bool from_target = same_address(from, opt_.target);
        Direction &d = dirs_[from_target ? 1 : 0];
        if (blackhole_) {
            st_.blackholed++;
            return;
        }
        // Both draws happen for every datagram so one datagram's fate never
        // shifts the next one's.
        bool lost = d.fate.percent() < loss_;
        bool doubled = d.fate.percent() < opt_.dup;
        if (!from_target) {
            client_ = from;
            have_client_ = true;
        }
        if (lost || (from_target && !have_client_)) {
            st_.dropped++;
            return;
        }
        sockaddr_in dest = from_target ? client_ : opt_.target;
        if (doubled) {
            st_.duplicated++;
        }
        Clock::time_point now = Clock::now();
        for (int copy = 0; copy < (doubled ? 2 : 1); copy++) {
            Datagram g{std::vector<char>(bytes, bytes + n), dest, {}};
            if (opt_.reorder <= 1) {
                pass(d, std::move(g), now);
                continue;
            }
            d.window.push_back(std::move(g));
            d.last_arrival = now;
            if (d.window.size() >= opt_.reorder) {
                release_one(d, now);
            }
        }
    }

    // Takes a random datagram out of the window; it overtook others unless it
    // was the oldest.
    void release_one(Direction &d, Clock::time_point now) {
        size_t i = d.shuffle.below(d.window.size());
        if (i != 0) {
            st_.reordered++;
        }
        Datagram g = std::move(d.window[i]);
        d.window.erase(d.window.begin() + (ptrdiff_t)i);
        pass(d, std::move(g), now);
    }

    void pass(Direction &d, Datagram g, Clock::time_point now) {
        if (opt_.delay_ms == 0) {
            send(d, g);
            return;
        }
        g.due = now + std::chrono::milliseconds(opt_.delay_ms);
        d.delayed.push_back(std::move(g));
    }

    // A full send buffer drops the datagram, as a real network would.
    void send(Direction &d, const Datagram &g) {
        ssize_t n = sendto(fd_, g.bytes.data(), g.bytes.size(), 0, (const sockaddr *)&g.dest,
                           sizeof g.dest);
        if (n < 0) {
            st_.dropped++;
            return;
        }
        st_.forwarded++;
        (d.to_target ? st_.to_target : st_.from_target)++;
    }

    Options opt_;
    int fd_;
    double loss_;
    bool blackhole_ = false;
    bool have_client_ = false;
    sockaddr_in client_{};
    Direction dirs_[2];  // [0] towards the target, [1] back from it
    Stats st_;
};

int open_socket(const sockaddr_in &at, uint16_t *bound_port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Loopback bursts at full speed overrun the default buffers at once.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    sockaddr_in got{};
    socklen_t len = sizeof got;
    if (bind(fd, (const sockaddr *)&at, sizeof at) != 0 ||
        getsockname(fd, (sockaddr *)&got, &len) != 0) {
        close(fd);
        return -1;
    }
    *bound_port = ntohs(got.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        return 2;
    }
    uint16_t port = 0;
    int fd = open_socket(opt.listen, &port);
    if (fd < 0) {
        std::fprintf(stderr, "udp_relay: cannot bind: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("{\"event\":\"ready\",\"port\":%u}\n", (unsigned)port);
    std::fflush(stdout);

    Relay relay(opt, fd);
    std::string input;
    bool running = true;
    while (running) {
        pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        int r = poll(fds, 2, relay.next_timeout_ms());
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (r > 0 && (fds[1].revents & POLLIN) != 0) {
            relay.drain_socket();
        }
        relay.run_timers();
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buf[1024];
            ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // EOF on stdin ends the relay
            }
            input.append(buf, (size_t)n);
            size_t nl;
            while (running && (nl = input.find('\n')) != std::string::npos) {
                std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                running = relay.command(line);
            }
        }
    }
    relay.discard_held();
    relay.print_stats();
    close(fd);
    return 0;
}
