// Reliable-UDP throughput: two node_host processes on loopback move the same
// bytes A->B in 16406-byte send_data spans by method 1 (TCP through the same
// loop and adapter: the reference) and by method 5 (reliable UDP), then
// method 5 again through the lossy relay at 0, 1 and 5 % loss. Plain kernel
// TCP between two sockets of this process is printed for context.
//
//   bench_rudp_throughput [--mib N] [--relay-mib N] [--runs N] [--timeout-s N]
//
// The relay runs move --relay-mib (default 8): at 5 % loss the rate falls
// to about a megabyte a second, and 256 MiB would take the better part of
// an hour.
//
// A run's time is from the send command to the receiver's received event;
// each figure is the median of the runs. A method whose connect fails is
// reported unavailable; only broken runs (lost events, wrong bytes) make
// the exit status non-zero.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "node_harness.h"
#include "../bench_ratio.h"

using e2e::Event;
using e2e::NodeHost;

namespace {

const double MB = 1e6;
const int DATA_SPAN = 16406;
// The first command that makes the receiving node hand the connection to
// its upload handler: a keep-alive.
const char *const KEEP_ALIVE = "3e0000000100000069";

struct Options {
    long long mib = 256;
    long long relay_mib = 8;
    int runs = 3;
    int timeout_s = 0;  // 0: from the size
};

// One figure: its runs' rates, or why there are none.
struct Figure {
    std::vector<double> rates;  // MB/s
    int unavailable_err = 0;
    std::string failure;

    bool ok() const { return unavailable_err == 0 && failure.empty() && !rates.empty(); }
    double median() const {
        std::vector<double> r = rates;
        std::sort(r.begin(), r.end());
        size_t n = r.size();
        return n % 2 == 1 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Nodes {
  public:
    NodeHost a, b;
    std::vector<std::string> dirs;
    int b_tcp = 0, b_udp = 0;
    std::string b_peer;
    int next_cid = 0;

    // extra: more node_host options for both hosts.
    std::string start(const std::vector<std::string> &extra = {}) {
        for (int i = 0; i < 2; i++) {
            char dir[] = "/tmp/zeph_rudp_bench_XXXXXX";
            if (mkdtemp(dir) == nullptr) {
                return "mkdtemp failed";
            }
            dirs.push_back(dir);
        }
        std::vector<std::string> args[2];
        for (int i = 0; i < 2; i++) {
            args[i] = {"--cfg-dir",           dirs[i],    "--instance",
                       std::to_string(i + 1), "--accept", "sink"};
            args[i].insert(args[i].end(), extra.begin(), extra.end());
        }
        if (!a.start(args[0]) || !b.start(args[1])) {
            return "node_host did not start";
        }
        Event ra(a.wait_event("ready"));
        Event rb(b.wait_event("ready"));
        if (ra.ev == nullptr || rb.ev == nullptr) {
            return "node_host not ready";
        }
        b_tcp = e2e::num(rb.ev, "tcp_port");
        b_udp = e2e::num(rb.ev, "udp_port");
        b_peer = e2e::str(rb.ev, "peerid");
        return "";
    }

    void stop() {
        a.stop();
        b.stop();
        for (const std::string &d : dirs) {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
        dirs.clear();
    }

    // One transfer on a new connection; its rate goes into f, or why not.
    void run(Figure &f, const char *cap, int udp_port, long long bytes, int timeout_s) {
        std::string cid = "r" + std::to_string(++next_cid);
        a.command("connect " + cid + " " + cap + " 127.0.0.1 " + std::to_string(b_tcp) + " " +
                  std::to_string(udp_port) + " " + b_peer);
        Event con(a.wait_any({"connected"}, cid, 60000));
        if (con.ev == nullptr) {
            f.failure = "no connected event";
            return;
        }
        if (e2e::num(con.ev, "err") != 0) {
            f.unavailable_err = e2e::num(con.ev, "err");
            a.command("destroy " + cid);
            return;
        }
        a.command("sendhex " + cid + " " + KEEP_ALIVE);
        Event acc(b.wait_event("accepted", 30000));
        Event hs(a.wait_any({"sent", "error"}, cid, 30000));
        if (acc.ev == nullptr || hs.ev == nullptr || e2e::str(hs.ev, "event") != "sent") {
            f.failure = "first command not taken";
            return;
        }
        std::string bcid = e2e::str(acc.ev, "cid");
        b.command("expect " + bcid + " " + std::to_string(bytes));
        // The host runs commands in order: once the clock answers, expect waits.
        b.command("clock");
        Event barrier(b.wait_event("clock"));

        auto t0 = std::chrono::steady_clock::now();
        a.command("send_data " + cid + " " + std::to_string(bytes) + " " +
                  std::to_string(next_cid));
        Event got(b.wait_any({"received", "error"}, bcid, timeout_s * 1000));
        double secs = seconds_since(t0);
        Event sent(a.wait_any({"sent", "error"}, cid, 60000));
        if (got.ev == nullptr || e2e::str(got.ev, "event") != "received") {
            f.failure = got.ev == nullptr
                            ? "timed out"
                            : "receiver error " + std::to_string(e2e::num(got.ev, "err"));
        } else if (sent.ev == nullptr || e2e::str(sent.ev, "event") != "sent") {
            f.failure = "sender did not finish";
        } else if (e2e::str(sent.ev, "sha1") != e2e::str(got.ev, "sha1")) {
            f.failure = "received bytes differ from the sent ones";
        } else {
            f.rates.push_back((double)bytes / MB / secs);
        }
        close_both(cid, bcid);
    }

  private:
    // Best effort: every run has its own cids, so a slow close cannot be
    // mistaken for a later run's events.
    void close_both(const std::string &cid, const std::string &bcid) {
        a.command("close " + cid);
        Event ca(a.wait_any({"closed"}, cid, 10000));
        a.command("destroy " + cid);
        Event da(a.wait_any({"destroyed"}, cid, 10000));
        b.command("close " + bcid);
        Event cb(b.wait_any({"closed"}, bcid, 10000));
        b.command("destroy " + bcid);
        Event db(b.wait_any({"destroyed"}, bcid, 10000));
    }
};

// Plain kernel TCP on loopback, sender and receiver threads of this process.
double kernel_tcp_once(long long bytes) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (ls < 0 || bind(ls, (sockaddr *)&addr, sizeof addr) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, (sockaddr *)&addr, &len) != 0) {
        if (ls >= 0) {
            close(ls);
        }
        return -1;
    }
    int cs = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(cs, (sockaddr *)&addr, sizeof addr) != 0) {
        close(cs);
        close(ls);
        return -1;
    }
    int rs = accept(ls, nullptr, nullptr);
    close(ls);
    long long got = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender([cs, bytes] {
        std::vector<char> span(DATA_SPAN, 'x');
        long long left = bytes;
        while (left > 0) {
            size_t n = left < DATA_SPAN ? (size_t)left : (size_t)DATA_SPAN;
            ssize_t w = send(cs, span.data(), n, MSG_NOSIGNAL);
            if (w <= 0) {
                break;
            }
            left -= w;
        }
    });
    std::vector<char> buf(1 << 16);
    while (rs >= 0 && got < bytes) {
        ssize_t r = recv(rs, buf.data(), buf.size(), 0);
        if (r <= 0) {
            break;
        }
        got += r;
    }
    double secs = seconds_since(t0);
    sender.join();
    close(cs);
    if (rs >= 0) {
        close(rs);
    }
    return got == bytes ? (double)bytes / MB / secs : -1;
}

#ifdef UDP_RELAY_PATH
// A port free now for the relay to listen on.
int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, (sockaddr *)&a, sizeof a);
    getsockname(fd, (sockaddr *)&a, &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Method 5 through a relay dropping loss percent of the datagrams.
Figure through_relay(Nodes &nodes, const char *loss, const Options &o, long long bytes,
                     int timeout_s) {
    Figure f;
    NodeHost relay;
    int port = free_udp_port();
    if (!relay.launch(UDP_RELAY_PATH,
                      {"--listen", "127.0.0.1:" + std::to_string(port), "--to",
                       "127.0.0.1:" + std::to_string(nodes.b_udp), "--loss", loss, "--dup", "0",
                       "--reorder", "0", "--delay-ms", "0", "--seed", "7"})) {
        f.failure = "relay did not start";
        return f;
    }
    Event ready(relay.wait_event("ready", 10000));
    if (ready.ev == nullptr) {
        f.failure = "relay not ready";
        return f;
    }
    port = e2e::num(ready.ev, "port");
    for (int i = 0; i < o.runs && f.failure.empty() && f.unavailable_err == 0; i++) {
        nodes.run(f, "40", port, bytes, timeout_s);
    }
    relay.stop();
    return f;
}
#endif

std::string rate_text(const Figure &f) {
    char t[64];
    if (!f.failure.empty()) {
        return "FAILED (" + f.failure + ")";
    }
    if (f.unavailable_err != 0) {
        snprintf(t, sizeof t, "unavailable (err %d)", f.unavailable_err);
        return t;
    }
    snprintf(t, sizeof t, "%.1f", f.median());
    return t;
}

std::string ratio_text(const Figure &f, const Figure &ref) {
    if (!f.ok() || !ref.ok()) {
        return "-";
    }
    char t[32];
    snprintf(t, sizeof t, "%.2f", f.median() / ref.median());
    return t;
}

void row(const char *name, const std::string &rate, const std::string &ratio,
         const std::string &note) {
    printf("%-30s %24s %7s  %s\n", name, rate.c_str(), ratio.c_str(), note.c_str());
}

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        long long v = std::atoll(argv[++i]);
        if (k == "--mib" && v > 0) {
            o.mib = v;
        } else if (k == "--relay-mib" && v > 0) {
            o.relay_mib = v;
        } else if (k == "--runs" && v > 0) {
            o.runs = (int)v;
        } else if (k == "--timeout-s" && v > 0) {
            o.timeout_s = (int)v;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr,
                "usage: bench_rudp_throughput [--mib N] [--relay-mib N] [--runs N] "
                "[--timeout-s N]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);  // a host that died shows as missing events
    long long bytes = o.mib * 1024 * 1024;
    int timeout_s = o.timeout_s > 0 ? o.timeout_s : 120 + (int)(o.mib * 4);

    Nodes nodes, sampled;
    std::string err = nodes.start();
    if (err.empty()) {
        // The same TCP path with the hosts hashing only samples of the bytes.
        err = sampled.start({"--hash", "sampled"});
    }
    if (!err.empty()) {
        fprintf(stderr, "bench_rudp_throughput: %s\n", err.c_str());
        nodes.stop();
        sampled.stop();
        return 1;
    }
    Figure tcp, udt, kernel, tcp_sampled;
    for (int i = 0; i < o.runs; i++) {
        // Interleaved so both methods see the same machine load.
        if (tcp.failure.empty() && tcp.unavailable_err == 0) {
            nodes.run(tcp, "04", nodes.b_udp, bytes, timeout_s);
        }
        if (udt.failure.empty() && udt.unavailable_err == 0) {
            nodes.run(udt, "40", nodes.b_udp, bytes, timeout_s);
        }
        if (tcp_sampled.failure.empty() && tcp_sampled.unavailable_err == 0) {
            sampled.run(tcp_sampled, "04", sampled.b_udp, bytes, timeout_s);
        }
        double k = kernel_tcp_once(bytes);
        if (k > 0) {
            kernel.rates.push_back(k);
        } else {
            kernel.failure = "kernel TCP transfer broke";
        }
    }

    Figure lossy[3];
    const char *losses[3] = {"0", "1", "5"};  // the relay takes percent
    const char *names[3] = {"method 5, relay 0 % loss", "method 5, relay 1 % loss",
                            "method 5, relay 5 % loss"};
#ifdef UDP_RELAY_PATH
    long long relay_bytes = o.relay_mib * 1024 * 1024;
    int relay_timeout_s = o.timeout_s > 0 ? o.timeout_s : 120 + (int)(o.relay_mib * 60);
    for (int i = 0; i < 3; i++) {
        lossy[i] = through_relay(nodes, losses[i], o, relay_bytes, relay_timeout_s);
    }
#else
    (void)losses;
#endif
    nodes.stop();
    sampled.stop();

    printf(
        "rudp_throughput: %lld MiB A->B (%lld MiB through the relay) in %d-byte send_data "
        "spans, median of %d run(s); MB = 10^6 bytes\n",
        o.mib, o.relay_mib, DATA_SPAN, o.runs);
    row("path", "MB/s", "ratio", "");
    row("method 1 (TCP, adapter)", rate_text(tcp), tcp.ok() ? "1.00" : "-", "reference");
    std::string goal = "goal method5/method1 >= 0.50: ";
    if (udt.ok() && tcp.ok()) {
        goal += udt.median() / tcp.median() >= 0.50 ? "met" : "MISS";
    } else {
        goal += "not measured";
    }
    row("method 5 (reliable UDP)", rate_text(udt), ratio_text(udt, tcp), goal);
    row("kernel TCP (two sockets)", rate_text(kernel), ratio_text(kernel, tcp), "context");
    std::string goal1 = "of kernel TCP " + ratio_text(tcp_sampled, kernel) + "; goal >= 0.50: ";
    if (tcp_sampled.ok() && kernel.ok()) {
        goal1 += tcp_sampled.median() / kernel.median() >= 0.50 ? "met" : "MISS";
    } else {
        goal1 += "not measured";
    }
    row("method 1, sampled hash", rate_text(tcp_sampled), ratio_text(tcp_sampled, tcp), goal1);
    for (int i = 0; i < 3; i++) {
#ifdef UDP_RELAY_PATH
        row(names[i], rate_text(lossy[i]), ratio_text(lossy[i], lossy[0]),
            i == 0 ? "relay reference" : "ratio to relay 0 %");
#else
        row(names[i], "relay not built", "-", "");
#endif
    }

    auto ratio = [](const char *measure, const Figure &ours, const Figure &ref, const char *goal) {
        bool ok = ours.ok() && ref.ok();
        bench_ratio("rudp", measure, ok ? ours.median() : 0, ok ? ref.median() : 0,
                    ok ? ours.median() / ref.median() : 0, goal, ok);
    };
    ratio("method5_vs_method1_MBps", udt, tcp, ">=0.50");
    ratio("method1_sampled_vs_kernel_tcp_MBps", tcp_sampled, kernel, ">=0.50");
#ifdef UDP_RELAY_PATH
    ratio("relay_1pct_vs_0pct_MBps", lossy[1], lossy[0], ">=0.90");
    ratio("relay_5pct_vs_0pct_MBps", lossy[2], lossy[0], ">=0.30");
#endif

    bool failed = !tcp.failure.empty() || !udt.failure.empty() || !kernel.failure.empty() ||
                  !tcp_sampled.failure.empty();
    for (const Figure &f : lossy) {
        failed = failed || !f.failure.empty();
    }
    return failed ? 1 : 0;
}
