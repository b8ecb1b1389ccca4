// bench_upload [folder] [--mib N]: the node serving a content of N MiB (256
// by default) from its cache in a disk folder (default: the current one) to
// localnet downloaders: no limit, no scrambling, unit 16384, 256 KiB
// requests with 1 MiB outstanding. Reference, same run: a plain TCP sender
// that reads the same content through fs_read in 16 KiB pieces, one at a
// time, and sends each with a blocking send to the same kind of sink. Goal:
// at least 0.8 of the reference's rate. A first and a second pass; also
// scrambled and 8 downloaders (no goal). Then the upload limiter in real
// time: 10 s at 100 KiB/s, 1 MiB/s and 10 MiB/s, printed per second; goal:
// the total within 3 % of 10 times the limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs_store.h"
#include "fs_driver.h"
#include "localnet/lib/downloader.h"
#include "localnet/lib/fixture_bytes.h"
#include "localnet/lib/key_server.h"
#include "localnet/lib/net.h"
#include "platform/vx_fs_fault.h"
#include "ptl/ptl.h"
#include "asyn_frame/asyn_frame.h"
#include "tests/support/latch.h"
#include "upload_manager/p2p_upload_key_manager.h"
#include "zeph_client/zeph_client.h"
#include "zeph_mgr/dmgr.h"

#include "../bench_kernel_call.h"
#include "../bench_clock.h"
#include "../bench_ratio.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kSeed = 21;
constexpr int32_t kProduct = 210;
const uint8_t kStorageKey[16] = {0x53, 0x54, 0x4f, 0x52, 0x41, 0x47, 0x45, 0x2d,
                                 0x4b, 0x45, 0x59, 0x2d, 0x30, 0x30, 0x30, 0x31};

// `localnet mgr` as a child: its ports from its first lines.
struct Mgr {
    pid_t pid = -1;
    unsigned naming = 0, gateway = 0;
    bool start(const std::string &record) {
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execl(LOCALNET_PROGRAM, LOCALNET_PROGRAM, "mgr", "--record", record.c_str(),
                  (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && (naming == 0 || gateway == 0)) {
            pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[256];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            text.append(buf, (size_t)n);
            size_t a = text.find("naming 127.0.0.1:"), b = text.find("gateway 127.0.0.1:");
            if (a != std::string::npos) {
                sscanf(text.c_str() + a, "naming 127.0.0.1:%u", &naming);
            }
            if (b != std::string::npos && text.find('\n', b) != std::string::npos) {
                sscanf(text.c_str() + b, "gateway 127.0.0.1:%u", &gateway);
            }
        }
        close(fds[0]);
        return naming != 0 && gateway != 0;
    }
    ~Mgr() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::vector<uint8_t> gcid_of_seed() {
    return fs_driver::gcid_of(4242);
}

bool fill(const std::string &data, uint64_t size) {
    vx_fs_set_sparse_enlarge(1);
    fs_set_product_id(kProduct);
    fs_set_storage_key(kStorageKey, 16);
    if (fs_store_open(data.c_str(), size + (1ull << 30)) != 0) {
        return false;
    }
    std::vector<uint8_t> gcid = gcid_of_seed();
    for (uint64_t at = 0; at < size; at += 256 * 1024) {
        if (fs_driver::store(gcid, at, localnet::fixture_range(kSeed, at, 256 * 1024)) != 0) {
            fs_store_close();
            return false;
        }
    }
    return fs_store_close() == 0;
}

// One serving run: n downloaders of the whole content; MB/s of all together.
double serve(uint16_t port, uint16_t key_port, uint64_t size, int n, bool scrambled) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    auto start = Clock::now();
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            localnet::peer::Options o;
            o.port = port;
            o.key_port = key_port;
            o.seed = kSeed;
            o.handshake.gcid = gcid_of_seed();
            o.handshake.file_size = size;
            o.handshake.encryption = scrambled ? 1 : 0;
            o.handshake.p2p_id = 1000 + (uint64_t)i;
            o.unit = 16384;
            o.request_bytes = 256 * 1024;
            o.window = 1024 * 1024;
            o.timeout_ms = 60000;
            o.check = false;  // the reference's sink does not look either
            localnet::peer::Result r = localnet::peer::download(o);
            if (!r.ok) {
                fprintf(stderr, "download %d: %s\n", i, r.error.c_str());
                failed++;
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    double s = bench_seconds_since(start);
    return failed.load() == 0 ? (double)size * n / s / 1e6 : 0.0;
}

// The reference: read through the store in 16 KiB pieces, one at a time,
// each sent with a blocking send to a sink that reads and drops.
double reference(uint64_t size) {
    std::string error;
    localnet::net::Fd listener = localnet::net::bind_loopback(SOCK_STREAM, 0, &error);
    uint16_t port = localnet::net::local_port(listener.get());
    std::thread sink([&] {
        int fd = accept(listener.get(), nullptr, nullptr);
        std::vector<uint8_t> buf(1 << 16);
        while (recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
        close(fd);
    });
    localnet::net::Fd out = localnet::net::connect_loopback(SOCK_STREAM, port);
    std::vector<uint8_t> gcid = gcid_of_seed();
    std::vector<uint8_t> piece(16384);
    fs_read_hint *hint = nullptr;
    auto start = Clock::now();
    bool ok = true;
    for (uint64_t at = 0; at < size && ok; at += piece.size()) {
        zeph_test::Latch done;
        std::atomic<int32_t> result{-1};
        struct Ctx {
            zeph_test::Latch *done;
            std::atomic<int32_t> *result;
        } ctx = {&done, &result};
        on_kernel([&] {
            uint32_t id = 0;
            int rc = fs_read((uint32_t)piece.size(), gcid.data(), at, piece.data(),
                             [](int32_t r, void *u) {
                                 Ctx *c = (Ctx *)u;
                                 c->result->store(r);
                                 c->done->open();
                             },
                             &ctx, &hint, &id);
            if (rc != 0) {
                result = rc;
                done.open();
            }
        });
        ok = done.wait(10000) && result.load() == 0 &&
             localnet::net::write_all(out.get(), piece.data(), piece.size());
    }
    double s = bench_seconds_since(start);
    on_kernel([&] { free(hint); });
    out.reset();
    sink.join();
    return ok ? (double)size / s / 1e6 : 0.0;
}

// The limiter in real time: one peer requests without pause for 10 s.
void limiter(uint16_t port, uint64_t size, int32_t limit) {
    zeph_client_set_upload_speed(limit);
    // The last second's bytes (of the runs before) still count against it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    localnet::peer::Conn c;
    if (!c.connect(port)) {
        printf("limit %d: no connection\n", limit);
        return;
    }
    localnet::peer::Handshake h;
    h.gcid = gcid_of_seed();
    h.file_size = size;
    h.encryption = 0;
    c.send(localnet::peer::handshake_command(h));
    c.next_significant(5000);  // unchoke
    c.next_significant(5000);  // answer
    uint64_t asked = 0, got = 0;
    uint64_t per_second[10] = {};
    auto start = Clock::now();
    // Pieces of 16 KiB (64 KiB at high limits, for a deeper window), at most
    // 48 asked ahead: the node refuses more than 63 waiting pieces.
    const uint32_t unit = limit >= (4 << 20) ? 65536 : 16384;
    const uint64_t request = 16ull * unit, window = 48ull * unit;
    for (int guard = 0; guard < 10000000; guard++) {
        while (asked - got + request <= window) {
            uint64_t off = asked % size;
            uint64_t len = std::min<uint64_t>(request, size - off);
            c.send(localnet::peer::request_command(off, len, unit));
            asked += len;
        }
        double t = bench_seconds_since(start);
        if (t >= 10.0) {
            break;
        }
        // Long enough for a whole piece at the lowest limit: a time-out in
        // the middle of a command would lose the stream's framing.
        auto cmd = c.next_significant(3000);
        if (!cmd) {
            continue;
        }
        auto d = localnet::peer::parse_data(*cmd);
        if (d) {
            got += d->length;
            per_second[std::min<int>(9, (int)bench_seconds_since(start))] += d->length + 22;
        }
    }
    uint64_t total = 0;
    printf("limit %d B/s:", limit);
    for (uint64_t b : per_second) {
        printf(" %llu", (unsigned long long)b);
        total += b;
    }
    double ratio = (double)total / (10.0 * limit);
    printf("\n  total %llu  ratio %.3f  target 0.97..1.03 %s\n", (unsigned long long)total, ratio,
           ratio >= 0.97 && ratio <= 1.03 ? "" : "MISS");
    zeph_client_set_upload_speed(0);
}

}  // namespace

int main(int argc, char **argv) {
    std::string folder = std::filesystem::current_path().string();
    uint64_t mib = 256;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
            mib = strtoull(argv[++i], nullptr, 10);
        } else {
            folder = argv[i];
        }
    }
    const uint64_t size = mib << 20;
    std::string work = folder + "/bench_upload_work";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/cfg/zeph_210/Profiles");
    std::string data = work + "/data";
    printf("filling %llu MiB in %s\n", (unsigned long long)mib, data.c_str());
    if (!fill(data, size)) {
        fprintf(stderr, "fill failed\n");
        return 1;
    }
    Mgr mgr;
    if (!mgr.start(work + "/mgr.log")) {
        fprintf(stderr, "localnet mgr did not start\n");
        return 1;
    }
    localnet::keys::KeyServer keys(3);
    std::string error;
    if (!keys.start(0, &error)) {
        fprintf(stderr, "keys: %s\n", error.c_str());
        return 1;
    }
    p2p_upload_key_set_endpoint("127.0.0.1", keys.port());
    {
        std::ofstream cfg(work + "/cfg/zeph_210/Profiles/zeph.cfg");
        unsigned base = 20000 + (unsigned)(getpid() * 7919u) % 30000;
        cfg << "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" << mgr.naming
            << "\nzeph_gateway_server_host=127.0.0.1\nzeph_gateway_server_port=" << mgr.gateway
            << "\n[ptl]\nnat_server_addr=127.0.0.1\nping_server_addr=127.0.0.1\n"
            << "netcheck_server_addr=127.0.0.1\ntcp_port=" << base << "\nudp_port=" << base + 1
            << "\n";
    }
    std::string cfg = work + "/cfg";
    if (zeph_client_init(kProduct, cfg.c_str(), (int32_t)cfg.size(), data.c_str(),
                         (int32_t)data.size(), size + (1ull << 30)) != 0) {
        fprintf(stderr, "init failed\n");
        return 1;
    }
    zeph_client_start();
    auto end = Clock::now() + std::chrono::seconds(20);
    for (int32_t s = -1, on = 0; Clock::now() < end;) {
        int32_t e = 0;
        dmgr_get_state(&s, &e);
        dmgr_get_zeph_start(&on);
        if (s == DMGR_LOGGED_IN && on == 1) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uint16_t port = 0;
    on_kernel([&] { ptl_get_tcp_port(&port); });

    double cold = serve(port, keys.port(), size, 1, false);
    double ref = reference(size);
    double warm = serve(port, keys.port(), size, 1, false);
    double ref_warm = reference(size);
    double scrambled = serve(port, keys.port(), size, 1, true);
    double eight = serve(port, keys.port(), size / 8, 8, false);
    printf("%-28s %10s %10s %7s %7s\n", "name", "ours MB/s", "ref MB/s", "ratio", "target");
    auto row = [](const char *name, double ours, double r, bool goal) {
        double ratio = r > 0 ? ours / r : 0;
        printf("%-28s %10.1f %10.1f %7.2f %7s %s\n", name, ours, r, ratio, goal ? ">=0.80" : "-",
               goal && ratio < 0.8 ? "MISS" : "");
        if (goal) {
            bench_ratio("upload", (bench_measure_name(name) + "_MBps").c_str(), ours, r, ratio,
                        ">=0.80", r > 0 && ours > 0);
        }
    };
    row("serve, first pass", cold, ref, true);
    row("serve, second pass", warm, ref_warm, true);
    row("serve scrambled", scrambled, ref_warm, false);
    row("serve 8 downloaders", eight, ref_warm, false);

    for (int32_t limit : {100 * 1024, 1024 * 1024, 10 * 1024 * 1024}) {
        limiter(port, size, limit);
    }
    zeph_client_uninit();
    keys.stop();
    std::filesystem::remove_all(work);
    return 0;
}
