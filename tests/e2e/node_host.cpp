// node_host: one node per process for the end-to-end tests. It starts the
// node's runtime and transport from its own configuration folder, reads
// line commands on stdin and prints one JSON event per line on stdout.
//
//   node_host --cfg-dir D --instance N [--local-ip A] [--accept sink|echo|refuse|none]
//             [--clock-scale N] [--nat-server H:P] [--ping-server H:P]
//             [--netcheck-server H:P] [--hash all|sampled]
//
// --hash sampled hashes only the first 4096 bytes of every MiB of a stream
// (the reported sha1 covers those samples) and generates only those bytes
// (the rest is a constant), so a throughput run measures the transport
// rather than SHA-1 and byte making on the kernel thread; all, the default,
// generates and hashes every byte.
//
// --clock-scale N runs the node's millisecond clock N times faster than real
// time (timers and time-outs come N times sooner); 1, the default, leaves the
// system clock in place.
//
// Commands (cid: a connect's name, or aK for the K-th accepted connection):
//   connect <cid> <cap> <ip> <tcp> <udp> <peerid>  -> connected
//   sendhex <cid> <hex>                            -> sent
//   sendclose <cid> <hex>       sendhex and close in one go -> closing, closed
//   send <cid> <n> <seed>       n pseudo-random bytes in 16384-byte spans -> sent
//   send_data <cid> <n> <seed>  the same as 16406-byte data spans (send_data) -> sent
//   recv <cid>                  what arrived so far -> recv
//   expect <cid> <n>            -> received once >= n bytes arrived, error if
//                               the connection fails first. Reads go in
//                               16384-byte pieces, so ask before the bytes
//                               come when n is not a multiple of that.
//   peerip <cid>                -> peerip (the adapter's get_peer_ip)
//   close <cid> -> closing (the close's result), closed | destroy <cid> -> destroyed
//   clock                       the node's millisecond clock -> clock
//   udp <ip> <port> <hex> -> udp | info -> info | quit -> bye
//   sn                          the own super node -> sn
//   stats                       connects and failures by method -> stats
// Events without a command: nat_type (each change of the NAT type).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/loopback.h"
#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/sha1.h"
#include "common/str_util.h"
#include "env/global_setting.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_adapter.h"
#include "ptl/ptl_sn.h"
#include "socket_wrapper/socket_interface.h"

namespace {

// CHUNK: receive pieces and send spans; DATA_SPAN: a data command span, what
// the upload pipes hand to send_data.
enum { CHUNK = 16384, DATA_SPAN = 16406 };

std::string g_dir;
int g_instance = 1;
uint32_t g_local_ip = 0;
std::string g_accept = "sink";
// [ptl] server lines for the configuration: key, host, port.
std::vector<std::string> g_server_lines;
std::mutex g_out;

void emit(const char *fmt, ...) {
    std::lock_guard<std::mutex> g(g_out);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
}

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    }
    return out;
}

// One connection of this host; kernel thread only.
struct HostConn {
    std::string cid;
    ptl_adapter *a = nullptr;
    uint8_t rbuf[CHUNK];
    sha1_ctx rsha;
    uint64_t received = 0;
    int32_t last_err = 0;
    // Sending.
    uint64_t to_send = 0;
    uint64_t sent = 0;
    uint32_t rng = 1;
    bool direct = false;  // send_data in DATA_SPAN spans
    sha1_ctx ssha;
    uint8_t *sbuf = nullptr;
    // First command of an accepted connection.
    uint8_t first[1024];
    uint32_t first_len = 0;
    bool echo = false;  // accepted in echo mode: every chunk goes back
    uint8_t *ebuf = nullptr;
    // A pending expect: reported once received reaches it.
    bool expecting = false;
    uint64_t expect_n = 0;
};

std::map<std::string, HostConn *> g_conns;
bool g_sampled_hash = false;

// Calls run(offset, length, sampled) over n stream bytes starting at stream
// offset at, cut where --hash sampled's samples (each MiB's first 4096
// bytes) begin and end, so both ends agree however the stream was cut.
template <typename Run>
void sample_runs(uint64_t at, uint32_t n, Run run) {
    const uint64_t period = 1 << 20, sample = 4096;
    for (uint64_t i = 0; i < n;) {
        uint64_t pos = (at + i) % period;
        uint64_t len = pos < sample ? sample - pos : period - pos;
        len = len < n - i ? len : n - i;
        run((uint32_t)i, (uint32_t)len, pos < sample);
        i += len;
    }
}

// Hashes n stream bytes starting at stream offset at: all of them, or with
// --hash sampled only the samples.
void hash_update(sha1_ctx *ctx, uint64_t at, const uint8_t *p, uint32_t n) {
    if (!g_sampled_hash) {
        sha1_update(ctx, p, n);
        return;
    }
    sample_runs(at, n, [&](uint32_t off, uint32_t len, bool sampled) {
        if (sampled) {
            sha1_update(ctx, p + off, len);
        }
    });
}
int g_accepted = 0;

HostConn *find(const std::string &cid) {
    auto it = g_conns.find(cid);
    if (it == g_conns.end()) {
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":\"no such connection\"}", cid.c_str());
        return nullptr;
    }
    return it->second;
}

void read_next(HostConn *c);

void emit_received(HostConn *c) {
    sha1_ctx copy = c->rsha;
    uint8_t d[20];
    sha1_final(&copy, d);
    emit("{\"event\":\"received\",\"cid\":\"%s\",\"bytes\":%llu,\"sha1\":\"%s\"}", c->cid.c_str(),
         (unsigned long long)c->received, hex(d, 20).c_str());
}

void check_expect(HostConn *c) {
    if (c->expecting && c->received >= c->expect_n) {
        c->expecting = false;
        emit_received(c);
    }
}

void on_echoed(ptl_adapter *a, int32_t err, uint32_t, void *user) {
    HostConn *c = (HostConn *)user;
    p2p_allocator *al = nullptr;
    a->get_allocator(a, &al);
    al->free(al->connection, c->ebuf);
    c->ebuf = nullptr;
    if (err != 0) {
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":%d}", c->cid.c_str(), err);
        return;
    }
    read_next(c);
}

void echo_back(HostConn *c, uint32_t bytes) {
    p2p_allocator *al = nullptr;
    c->a->get_allocator(c->a, &al);
    uint32_t len = bytes;
    if (al->alloc(al->connection, &c->ebuf, &len) != 0) {
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":\"alloc\"}", c->cid.c_str());
        return;
    }
    std::memcpy(c->ebuf, c->rbuf, bytes);
    c->a->send(c->a, c->ebuf, bytes, on_echoed, c);
}

void on_recv(ptl_adapter *, int32_t err, uint32_t bytes, void *user) {
    HostConn *c = (HostConn *)user;
    if (err != 0) {
        c->last_err = err;
        c->expecting = false;  // the error event below answers it
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":%d,\"received\":%llu}", c->cid.c_str(),
             err, (unsigned long long)c->received);
        return;
    }
    hash_update(&c->rsha, c->received, c->rbuf, bytes);
    c->received += bytes;
    check_expect(c);
    if (c->echo) {
        echo_back(c, bytes);  // reads on once the copy went out
        return;
    }
    read_next(c);
}

// A receive completes only once its whole length came, so a pending expect
// trims the piece to what is still missing.
void read_next(HostConn *c) {
    uint32_t want = CHUNK;
    if (c->expecting && c->expect_n > c->received && c->expect_n - c->received < CHUNK) {
        want = (uint32_t)(c->expect_n - c->received);
    }
    int rc = c->a->recv(c->a, c->rbuf, want, CHUNK, on_recv, c);
    if (rc != 0) {
        c->last_err = rc;
        c->expecting = false;
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":%d}", c->cid.c_str(), rc);
    }
}

// The stream's word k is a mix of the seed and k, so words are computed
// independently (the compiler vectorises the loop): the bench moves hundreds
// of MiB through this and must not be capped by it. `at` is the stream
// offset of p[0].
uint64_t stream_word(uint64_t seed, uint64_t k) {
    uint64_t x = (k + seed * 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 31);
}

void fill_generated(HostConn *c, uint8_t *p, uint64_t at, uint32_t n) {
    uint32_t i = 0;
    // Up to the next word boundary of the stream, then whole words, then the tail.
    for (; i < n && (at + i) % 8 != 0; i++) {
        uint64_t w = stream_word(c->rng, (at + i) / 8);
        p[i] = (uint8_t)(w >> ((at + i) % 8 * 8));
    }
    uint64_t k0 = (at + i) / 8;
    uint32_t words = (n - i) / 8;
    for (uint32_t k = 0; k < words; k++) {
        uint64_t w = stream_word(c->rng, k0 + k);
        std::memcpy(p + i + k * 8, &w, 8);
    }
    for (i += words * 8; i < n; i++) {
        uint64_t w = stream_word(c->rng, (at + i) / 8);
        p[i] = (uint8_t)(w >> ((at + i) % 8 * 8));
    }
}

// The bytes to send at stream offset at. With --hash sampled only the
// samples are checked, so only they are generated; the rest is a constant,
// as the plain-socket reference sends, and the run measures the transport
// rather than this host's byte making.
void fill(HostConn *c, uint8_t *p, uint64_t at, uint32_t n) {
    if (!g_sampled_hash) {
        fill_generated(c, p, at, n);
        return;
    }
    sample_runs(at, n, [&](uint32_t off, uint32_t len, bool sampled) {
        if (sampled) {
            fill_generated(c, p + off, at + off, len);
        } else {
            std::memset(p + off, 0x5A, len);
        }
    });
}

void send_next(HostConn *c);

void on_sent(ptl_adapter *, int32_t err, uint32_t bytes, void *user) {
    HostConn *c = (HostConn *)user;
    if (err != 0) {
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":%d,\"sent\":%llu}", c->cid.c_str(), err,
             (unsigned long long)c->sent);
        return;
    }
    c->sent += bytes;
    send_next(c);
}

void send_next(HostConn *c) {
    p2p_allocator *al = nullptr;
    c->a->get_allocator(c->a, &al);
    if (c->sbuf != nullptr) {
        al->free(al->connection, c->sbuf);
        c->sbuf = nullptr;
    }
    if (c->sent >= c->to_send) {
        uint8_t d[20];
        sha1_final(&c->ssha, d);
        emit("{\"event\":\"sent\",\"cid\":\"%s\",\"bytes\":%llu,\"sha1\":\"%s\"}", c->cid.c_str(),
             (unsigned long long)c->sent, hex(d, 20).c_str());
        return;
    }
    uint64_t left = c->to_send - c->sent;
    uint32_t span = c->direct ? DATA_SPAN : CHUNK;
    uint32_t n = left < span ? (uint32_t)left : span;
    uint32_t len = n;
    if (al->alloc(al->connection, &c->sbuf, &len) != 0) {
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":\"alloc\"}", c->cid.c_str());
        return;
    }
    fill(c, c->sbuf, c->sent, n);
    hash_update(&c->ssha, c->sent, c->sbuf, n);
    int rc = c->direct ? c->a->send_data(c->a, c->sbuf, n, on_sent, c)
                       : c->a->send(c->a, c->sbuf, n, on_sent, c);
    if (rc != 0) {
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":%d}", c->cid.c_str(), rc);
    }
}

void on_first(ptl_adapter *a, int32_t err, uint32_t bytes, void *user) {
    HostConn *c = (HostConn *)user;
    if (err != 0) {
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":%d}", c->cid.c_str(), err);
        return;
    }
    c->first_len += bytes;
    uint32_t length = 0;
    std::memcpy(&length, c->first + 4, 4);
    if (c->first_len == 9 && length > 1) {
        a->recv(a, c->first + 9, length - 1, length - 1, on_first, c);
        return;
    }
    ptl_connection *conn = nullptr;
    a->get_connection(a, &conn);
    emit(
        "{\"event\":\"accepted\",\"cid\":\"%s\",\"method\":%u,\"monitor\":%u,\"first\":\"%s\","
        "\"handler\":\"%s\"}",
        c->cid.c_str(), conn->method, conn->monitor, hex(c->first, c->first_len).c_str(),
        conn->monitor ? "monitor" : "upload");
    read_next(c);
}

int accept_handler(ptl_adapter *a) {
    if (g_accept == "refuse") {
        return -1;
    }
    HostConn *c = new HostConn();
    c->cid = "a" + std::to_string(++g_accepted);
    c->a = a;
    c->echo = g_accept == "echo";
    sha1_init(&c->rsha);
    g_conns[c->cid] = c;
    a->recv(a, c->first, 9, 9, on_first, c);
    return 0;
}

void on_connected(ptl_adapter *a, int32_t err, void *user) {
    HostConn *c = (HostConn *)user;
    ptl_connection *conn = nullptr;
    a->get_connection(a, &conn);
    emit("{\"event\":\"connected\",\"cid\":\"%s\",\"err\":%d,\"method\":%u,\"kind\":%u}",
         c->cid.c_str(), err, conn->method, conn->kind);
    if (err == 0) {
        read_next(c);
    }
}

void on_closed(ptl_adapter *, void *user) {
    HostConn *c = (HostConn *)user;
    emit("{\"event\":\"closed\",\"cid\":\"%s\"}", c->cid.c_str());
}

void cmd_connect(std::istringstream &in) {
    std::string cid, ip, peerid;
    unsigned cap = 0, tcp = 0, udp = 0;
    in >> cid >> std::hex >> cap >> std::dec >> ip >> tcp >> udp >> peerid;
    HostConn *c = new HostConn();
    c->cid = cid;
    sha1_init(&c->rsha);
    if (ptl_adapter_create(&c->a, nullptr) != 0) {
        delete c;
        return;
    }
    g_conns[cid] = c;
    p2p_pipe_peer peer = {};
    std::memcpy(peer.peer_id, peerid.data(), peerid.size() < 16 ? peerid.size() : 16);
    uint32_t addr = 0;
    vx_inet_addr(ip.c_str(), &addr);
    peer.external_ip = addr;
    peer.tcp_port = (uint16_t)tcp;
    peer.udp_port = (uint16_t)udp;
    peer.capability = cap;
    int rc = c->a->connect(c->a, (uint8_t)cap, &peer, addr, (uint16_t)tcp, (uint16_t)udp,
                           on_connected, c);
    if (rc != 0) {
        emit("{\"event\":\"connected\",\"cid\":\"%s\",\"err\":%d,\"method\":0,\"kind\":0}",
             cid.c_str(), rc);
    }
}

void cmd_expect(std::istringstream &in) {
    std::string cid;
    unsigned long long n = 0;
    in >> cid >> n;
    HostConn *c = find(cid);
    if (c == nullptr) {
        return;
    }
    c->expecting = true;
    c->expect_n = n;
    check_expect(c);
    if (c->expecting && c->last_err != 0) {
        // Nothing more will come: the failure answers at once.
        c->expecting = false;
        emit("{\"event\":\"error\",\"cid\":\"%s\",\"err\":%d,\"received\":%llu}", cid.c_str(),
             c->last_err, (unsigned long long)c->received);
    }
}

void cmd_peerip(std::istringstream &in) {
    std::string cid;
    in >> cid;
    HostConn *c = find(cid);
    if (c == nullptr) {
        return;
    }
    uint32_t ip = 0;
    int rc = c->a->get_peer_ip(c->a, &ip);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, text, sizeof text);  // ip is in network order
    emit("{\"event\":\"peerip\",\"cid\":\"%s\",\"ip\":\"%s\",\"err\":%d}", cid.c_str(), text, rc);
}

void close_conn(const std::string &cid, HostConn *c) {
    int rc = c->a->close(c->a, on_closed, c);
    emit("{\"event\":\"closing\",\"cid\":\"%s\",\"err\":%d}", cid.c_str(), rc);
    if (rc == 0) {
        on_closed(c->a, c);
    }
}

void run_command(const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "connect") {
        cmd_connect(in);
    } else if (cmd == "send" || cmd == "send_data") {
        std::string cid;
        unsigned long long n = 0;
        unsigned seed = 1;
        in >> cid >> n >> seed;
        HostConn *c = find(cid);
        if (c != nullptr) {
            c->to_send = n;
            c->sent = 0;
            c->rng = seed != 0 ? seed : 1;
            c->direct = cmd == "send_data";
            sha1_init(&c->ssha);
            send_next(c);
        }
    } else if (cmd == "sendhex" || cmd == "sendclose") {
        std::string cid, h;
        in >> cid >> h;
        HostConn *c = find(cid);
        if (c != nullptr) {
            std::vector<uint8_t> bytes = unhex(h);
            p2p_allocator *al = nullptr;
            c->a->get_allocator(c->a, &al);
            uint32_t len = (uint32_t)bytes.size();
            al->alloc(al->connection, &c->sbuf, &len);
            std::memcpy(c->sbuf, bytes.data(), bytes.size());
            c->to_send = bytes.size();
            c->sent = 0;
            sha1_init(&c->ssha);
            hash_update(&c->ssha, 0, c->sbuf, (uint32_t)bytes.size());
            c->a->send(c->a, c->sbuf, (uint32_t)bytes.size(), on_sent, c);
            if (cmd == "sendclose") {
                close_conn(cid, c);  // while the send's completion is on its way
            }
        }
    } else if (cmd == "recv") {
        std::string cid;
        in >> cid;
        HostConn *c = find(cid);
        if (c != nullptr) {
            sha1_ctx copy = c->rsha;
            uint8_t d[20];
            sha1_final(&copy, d);
            emit("{\"event\":\"recv\",\"cid\":\"%s\",\"bytes\":%llu,\"sha1\":\"%s\",\"err\":%d}",
                 cid.c_str(), (unsigned long long)c->received, hex(d, 20).c_str(), c->last_err);
        }
    } else if (cmd == "expect") {
        cmd_expect(in);
    } else if (cmd == "peerip") {
        cmd_peerip(in);
    } else if (cmd == "clock") {
        uint64_t ms = 0;
        vx_time_ms64(&ms);
        emit("{\"event\":\"clock\",\"ms\":%llu}", (unsigned long long)ms);
    } else if (cmd == "close") {
        std::string cid;
        in >> cid;
        HostConn *c = find(cid);
        if (c != nullptr) {
            close_conn(cid, c);
        }
    } else if (cmd == "destroy") {
        std::string cid;
        in >> cid;
        HostConn *c = find(cid);
        if (c != nullptr) {
            if (c->sbuf != nullptr) {
                // A send cut short by the close never came back for it.
                p2p_allocator *al = nullptr;
                c->a->get_allocator(c->a, &al);
                al->free(al->connection, c->sbuf);
                c->sbuf = nullptr;
            }
            int rc = c->a->destroy(c->a);
            emit("{\"event\":\"destroyed\",\"cid\":\"%s\",\"err\":%d}", cid.c_str(), rc);
            if (rc == 0) {
                g_conns.erase(cid);
                delete c;
            }
        }
    } else if (cmd == "udp") {
        std::string ip, h;
        unsigned port = 0;
        in >> ip >> port >> h;
        std::vector<uint8_t> bytes = unhex(h);
        uint8_t *b = nullptr;
        vx_malloc((uint32_t)bytes.size(), &b);
        std::memcpy(b, bytes.data(), bytes.size());
        int rc = ptl_udp_send_host(b, (uint32_t)bytes.size(), ip.c_str(), (uint16_t)port);
        emit("{\"event\":\"udp\",\"err\":%d}", rc);
    } else if (cmd == "sn") {
        uint32_t ip = 0;
        uint16_t port = 0;
        ptl_get_own_sn(&ip, &port);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &ip, text, sizeof text);
        int32_t nat = 0;
        ptl_get_nat_type(&nat);
        emit("{\"event\":\"sn\",\"ip\":\"%s\",\"port\":%u,\"nat_type\":%d}", text, port, nat);
    } else if (cmd == "stats") {
        ptl_stats s;
        ptl_get_stats(&s);
        std::string c, f;
        for (int m = 0; m < PTL_METHOD_SLOTS; m++) {
            c += (m ? "," : "") + std::to_string(s.connects[m]);
            f += (m ? "," : "") + std::to_string(s.connect_failures[m]);
        }
        emit("{\"event\":\"stats\",\"connects\":[%s],\"failures\":[%s]}", c.c_str(), f.c_str());
    } else if (cmd == "info") {
        cJSON *o = cJSON_CreateObject();
        ptl_fill_info(o);
        char *text = cJSON_PrintUnformatted(o);
        emit("{\"event\":\"info\",\"ptl_info\":%s}", text);
        cJSON_free(text);
        cJSON_Delete(o);
    } else if (!cmd.empty()) {
        emit("{\"event\":\"error\",\"err\":\"unknown command\"}");
    }
}

void run_on_kernel(void *arg) {
    std::string *line = (std::string *)arg;
    run_command(*line);
    delete line;
}

// The scaled clock: start + (real - start) * scale, so it is monotonic
// like the real one it is read from. Both are set before any thread starts.
uint64_t g_clock_start = 0;
uint64_t g_clock_scale = 1;

uint64_t real_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int scaled_ms(uint64_t *ms) {
    *ms = g_clock_start + (real_ms() - g_clock_start) * g_clock_scale;
    return 0;
}

uint32_t local_ip_hook(void) {
    return g_local_ip;
}

env_module g_sw_row = {"socket_wrapper", socket_wrapper_init, socket_wrapper_uninit};
env_module g_ptl_row = {"ptl", ptl_init, ptl_uninit};

void on_nat_type(int32_t nat_type) {
    emit("{\"event\":\"nat_type\",\"nat_type\":%d}", nat_type);
}

int host_init(int32_t) {
    int rc = global_setting_init(g_dir.c_str(), (int32_t)g_dir.size(), g_instance);
    if (rc != 0) {
        return rc;
    }
    env_set_module(ENV_MODULE_SOCKET_WRAPPER, &g_sw_row);
    env_set_module(ENV_MODULE_PEER_TRANSPORT, &g_ptl_row);
    ptl_add_nat_type_listener(on_nat_type);
    if (g_accept != "none") {
        ptl_adapter_set_upload_handler(accept_handler);
        ptl_adapter_set_monitor_handler(accept_handler);
    }
    rc = env_user_init();
    if (rc != 0) {
        global_setting_uninit();
    }
    return rc;
}

int host_uninit(int32_t) {
    // The modules stop first: operations still pending come back with -2.
    env_user_uninit();
    for (auto &kv : g_conns) {
        if (kv.second->a->close(kv.second->a, nullptr, kv.second) == 0) {
            kv.second->a->destroy(kv.second->a);
        }
        delete kv.second;
    }
    g_conns.clear();
    global_setting_uninit();
    return 0;
}

void report_ready(void *) {
    uint16_t tcp = 0, udp = 0;
    ptl_get_tcp_port(&tcp);
    ptl_get_udp_port(&udp);
    char peer[17] = {};
    env_get_peerid(peer, 16);
    emit("{\"event\":\"ready\",\"pid\":%d,\"tcp_port\":%u,\"udp_port\":%u,\"peerid\":\"%s\"}",
         (int)getpid(), tcp, udp, peer);
}

using netns::free_port;

int write_config(void) {
    std::string folder = g_dir + "/zeph_" + std::to_string(g_instance);
    mkdir(folder.c_str(), 0755);
    folder += "/Profiles";
    mkdir(folder.c_str(), 0755);
    char peer[32];
    snprintf(peer, sizeof peer, "%012X%03uW", 0xC0FFEE00u + (unsigned)g_instance,
             (unsigned)g_instance % 1000u);
    FILE *f = fopen((folder + "/zeph.cfg").c_str(), "w");
    if (f == nullptr) {
        return -1;
    }
    fprintf(f, "[env]\npeerid=%s\npeerid_version=1\n[ptl]\ntcp_port=%u\nudp_port=%u\n", peer,
            free_port(SOCK_STREAM), free_port(SOCK_DGRAM));
    for (const std::string &line : g_server_lines) {
        fprintf(f, "%s\n", line.c_str());
    }
    fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string local_ip = "127.0.0.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--cfg-dir") {
            g_dir = argv[i + 1];
        } else if (k == "--instance") {
            g_instance = std::atoi(argv[i + 1]);
        } else if (k == "--local-ip") {
            local_ip = argv[i + 1];
        } else if (k == "--accept") {
            g_accept = argv[i + 1];
        } else if (k == "--clock-scale") {
            g_clock_scale = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (k == "--nat-server" || k == "--ping-server" || k == "--netcheck-server") {
            // host:port as the [ptl] keys of that server
            std::string v = argv[i + 1];
            std::string role = k.substr(2, k.size() - 9);
            size_t colon = v.rfind(':');
            if (colon != std::string::npos) {
                g_server_lines.push_back(role + "_server_addr=" + v.substr(0, colon));
                g_server_lines.push_back(role + "_server_port=" + v.substr(colon + 1));
            }
        } else if (k == "--hash") {
            g_sampled_hash = std::string(argv[i + 1]) == "sampled";
        }
    }
    if (g_dir.empty() || g_clock_scale == 0 || vx_inet_addr(local_ip.c_str(), &g_local_ip) != 0 ||
        write_config() != 0) {
        fprintf(stderr,
                "usage: node_host --cfg-dir D --instance N [--local-ip A] "
                "[--accept sink|echo|refuse|none] [--clock-scale N] [--hash all|sampled]\n");
        return 2;
    }
    if (g_clock_scale != 1) {
        g_clock_start = real_ms();
        vx_time_set_ms_source(scaled_ms);
    }
    vx_hook_set_local_ip(local_ip_hook);
    asyn_frame_set_user_hooks(host_init, host_uninit);
    int rc = asyn_frame_start(0, 0);
    if (rc != 0) {
        emit("{\"event\":\"error\",\"err\":%d}", rc);
        return 1;
    }
    asyn_frame_post_call(report_ready, nullptr);
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        asyn_frame_post_call(run_on_kernel, new std::string(line));
    }
    asyn_frame_stop();
    emit("{\"event\":\"bye\"}");
    return 0;
}
