// Two seeds serve a 256 MiB content in 2 MiB blocks to one node (hub, seeds
// and gateway on threads of this process; the memory cap holds the whole
// content) against curl fetching the same bytes from a loopback HTTP server
// into a file in the same folder, then fsync. Prints bytes per second from
// the first data byte to the last block stored, the ratio, and a split:
// transfer (first to last byte received), the tail after the last byte
// (tick waits and the last stores), and SHA-1, RC4 and write costs of the
// same bytes measured alone.
//
//   bench_deploy [folder]   (default: the current folder; use a disk)
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "asyn_frame/asyn_frame.h"
#include "common/rc4_enc.h"
#include "common/sha1.h"
#include "curl_reference.h"
#include "env/global_setting.h"
#include "fs/fs_store.h"
#include "http_server.h"
#include "localnet/lib/fixture_bytes.h"
#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_naming.h"
#include "localnet/lib/phub_server.h"
#include "localnet/lib/seed_peer.h"
#include "ptl/ptl.h"
#include "socket_wrapper/socket_interface.h"
#include "zeph_deploy/deploy/deploy.h"
#include "zeph_mgr/dmgr.h"

#include "../bench_clock.h"
#include "../bench_ratio.h"

namespace {

namespace ln = localnet::mgr;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// 128 blocks of 2 MiB make the 256 MiB content; kSeed fixes the fixture bytes the seeds serve and
// the block hashes are made from.
constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kBlock = 2u << 20;
constexpr uint64_t kSeed = 99;
// Sent to the node in the first gateway message and reused to time RC4 alone.
const Bytes kStorageKey(16, 0x4B);

// Adapts a std::function to the C callback asyn_frame_post_call takes.
void trampoline(void *arg) {
    auto *fn = (std::function<void()> *)arg;
    (*fn)();
}

// Runs fn on the kernel thread and waits for it.
void on_kernel(std::function<void()> fn) {
    // done and call live on this stack, which holds only because the caller blocks on the future;
    // when posting does not return 0 the wait is skipped.
    std::promise<void> done;
    std::function<void()> call = [&] {
        fn();
        done.set_value();
    };
    if (asyn_frame_post_call(trampoline, &call) == 0) {
        done.get_future().wait();
    }
}

using netns::free_port;

std::string g_store;
// The fs module's start hook: opens the store at g_store with a 2 GiB cap, so g_store must be set
// before the kernel starts.
int store_start() {
    return fs_init(g_store.c_str(), 2ull << 30);
}
int store_stop() {
    return 0;
}
int user_init(int32_t) {
    return env_user_init();
}
int user_uninit(int32_t) {
    return env_user_uninit();
}

struct NodeRun {
    double seconds = 0;   // first data byte to last block stored
    double transfer = 0;  // first to last byte received
    bool ok = false;
};

// Stands up loopback naming and gateway servers, writes a config pointing the node at them and the
// hub, starts the kernel, plays the gateway's part and polls the task until it stops running; a
// failed start returns ok false.
NodeRun run_node(const std::string &dir, uint16_t hub_port) {
    NodeRun out;
    ln::Gateway gateway;
    std::string error;
    if (!gateway.start(&error)) {
        return out;
    }
    ln::NamingAnswer answer;
    answer.host = "127.0.0.1";
    answer.port = gateway.port();
    ln::NamingServer naming(answer, ln::NamingFaults{});
    if (!naming.start(&error)) {
        return out;
    }
    const std::string profiles = dir + "/zeph_9/Profiles";
    std::filesystem::create_directories(profiles);
    // task_max_memory_alloc is kSize + kBlock = 268435456 + 2097152 = 270532608 bytes: the whole
    // content and one block more.
    std::ofstream(profiles + "/zeph.cfg")
        << "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" << naming.port()
        << "\nzeph_gateway_server_host=127.0.0.1\nzeph_gateway_server_port=" << gateway.port()
        << "\n[deploy]\nphub_server_host=127.0.0.1\nphub_server_port=" << hub_port
        << "\n[ptl]\ntcp_port=" << free_port(SOCK_STREAM) << "\nudp_port=" << free_port(SOCK_DGRAM)
        << "\nping_server_interval_sec=0\n[zeph_deploy]\ntask_max_memory_alloc=" << (kSize + kBlock)
        << "\n";
    // Set before asyn_frame_start, because store_start reads it when the modules start.
    g_store = dir + "/store";
    global_setting_init(dir.c_str(), (int32_t)dir.size(), 9);
    static const env_module sw = {"socket_wrapper", socket_wrapper_init, socket_wrapper_uninit};
    static const env_module store = {"fs", store_start, store_stop};
    static const env_module ptl = {"ptl", ptl_init, ptl_uninit};
    // Modules are set before the kernel starts and cleared after it stops, so each run begins with
    // none.
    env_set_module(ENV_MODULE_SOCKET_WRAPPER, &sw);
    env_set_module(ENV_MODULE_CACHE_STORE, &store);
    env_set_module(ENV_MODULE_PEER_TRANSPORT, &ptl);
    dmgr_register_module();
    deploy_register_module();
    asyn_frame_set_user_hooks(user_init, user_uninit);
    if (asyn_frame_start(0, 0) != 0) {
        return out;
    }
    // Waits up to 10 s for the node to connect; if it never does, the run goes straight to
    // teardown with ok false.
    auto conn = gateway.accept(std::chrono::seconds(10));
    if (conn != nullptr) {
        // The first message, type 2, carries the storage key in field 5; the loop after it waits
        // up to 1000 × 10 ms = 10 s for dmgr to report started, then goes on either way.
        conn->send(2,
                   {ln::bytes(1, Bytes(12, 1)), ln::u64(2, 0x55AA55AA55AA55AAull), ln::u8(3, 1),
                    ln::u16(4, 0), ln::bytes(5, kStorageKey), ln::u32(6, 0)},
                   false);
        int32_t started = 0;
        for (int i = 0; i < 1000 && started != 1; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            dmgr_get_zeph_start(&started);
        }
        // One record per block, with its offset, length and SHA-1 of the fixture bytes there: 128
        // records for 256 MiB.
        std::vector<Bytes> blocks;
        std::vector<uint8_t> data(kBlock);
        for (uint64_t o = 0; o < kSize; o += kBlock) {
            localnet::fixture_fill(kSeed, o, data.data(), kBlock);
            Bytes id(20);
            SHA1(data.data(), kBlock, id.data());
            blocks.push_back(
                ln::record_value({ln::u64(1, o), ln::u32(2, kBlock), ln::bytes(3, id)}));
        }
        Bytes gcid(20, 0x77);
        conn->send(18,
                   {ln::bytes(1, Bytes(12, 1)), ln::u64(2, 1),
                    ln::record(3, {ln::bytes(1, gcid), ln::u64(2, kSize),
                                   ln::bytes(3, Bytes(20, 0)), ln::u8(4, 0), ln::str(5, "")}),
                    ln::array(4, blocks), ln::array(5, {}), ln::array(6, {})},
                   true);
        // The job's task is the only one: poll it every 2 ms.
        Clock::time_point first, received;
        bool have_first = false, have_all = false;
        // Polling stops after five minutes even if the task is still running, leaving ok false.
        const Clock::time_point limit = Clock::now() + std::chrono::minutes(5);
        while (Clock::now() < limit) {
            deploy_task_info info = {};
            int rc = -1;
            on_kernel([&] {
                // Task ids 1 to 63 are tried until deploy_get_task_info returns 0; the calls run
                // on the kernel thread through on_kernel.
                for (uint64_t id = 1; id < 64 && rc != 0; id++) {
                    rc = deploy_get_task_info(&info, id);
                }
            });
            // first is the first poll that sees any bytes, so it can trail the real first byte by
            // up to one 2 ms wait plus a poll.
            if (rc == 0 && info.deploy_bytes > 0 && !have_first) {
                first = Clock::now();
                have_first = true;
            }
            if (rc == 0 && info.deploy_bytes >= kSize && !have_all) {
                received = Clock::now();
                have_all = true;
            }
            // Once the task leaves running: ok needs done and bytes seen; seconds runs from first
            // to now; transfer is 0 when deploy_bytes never reached kSize.
            if (rc == 0 && info.task_status != DEPLOY_TASK_RUNNING) {
                out.ok = info.task_status == DEPLOY_TASK_DONE && have_first;
                out.seconds = have_first ? bench_seconds_since(first) : 0;
                out.transfer =
                    have_all ? std::chrono::duration<double>(received - first).count() : 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Teardown runs whether or not the node connected: dmgr_uninit on the kernel thread, then the
    // store, the kernel, its hooks, the modules and the settings.
    on_kernel([] { dmgr_uninit(); });
    fs_uninit();
    asyn_frame_stop();
    asyn_frame_set_user_hooks(nullptr, nullptr);
    for (uint32_t i = 0; i < ENV_MODULE_COUNT; i++) {
        env_set_module(i, nullptr);
    }
    global_setting_uninit();
    return out;
}

// Writes the block kSize / size times at consecutive offsets, then fsync; a short write stops the
// loop early, and a failed open returns 0.
double write_alone(const std::string &path, const std::vector<uint8_t> &data) {
    auto t = Clock::now();
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 0;
    }
    for (uint64_t o = 0; o < kSize; o += data.size()) {
        if (pwrite(fd, data.data(), data.size(), (off_t)o) != (ssize_t)data.size()) {
            break;
        }
    }
    fsync(fd);
    close(fd);
    return bench_seconds_since(t);
}

}  // namespace

int main(int argc, char **argv) {
    std::string folder = argc > 1 ? argv[1] : ".";
    std::string dir = folder + "/bench_deploy.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    struct statfs sf = {};
    statfs(dir.c_str(), &sf);
    printf("folder %s, file system type 0x%lx%s\n", dir.c_str(), (unsigned long)sf.f_type,
           sf.f_type == 0x01021994 ? " (tmpfs: write figures mean little)" : "");

    // Reference: curl into a file, then fsync.
    compat::testing::HttpServer server;
    compat::testing::HttpReply reply;
    reply.generated_size = kSize;
    reply.piece_size = 256 * 1024;
    server.route("/content", reply);
    auto t = Clock::now();
    // curl's own rate serves only as the success test; the reference rate is recomputed over a
    // time that includes the fsync.
    double curl_rate = curl_fetch_to_file(server.url("/content"), dir + "/curl.bin", kSize);
    int fd = open((dir + "/curl.bin").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    double curl_seconds = bench_seconds_since(t);
    double reference = curl_rate > 0 ? (double)kSize / curl_seconds : 0;

    localnet::phub::HubServer hub;
    localnet::seed::SeedServer a("BENCHSEEDAAAAAA1"), b("BENCHSEEDBBBBBB2");
    std::string error;
    Bytes gcid(20, 0x77);
    // Both seeds hold the same content under the same gcid and seed, so either can supply any
    // block.
    for (localnet::seed::SeedServer *s : {&a, &b}) {
        s->add_content(gcid, localnet::seed::Content{kSeed, kSize, {}});
        s->start(&error);
    }
    hub.start(&error);
    localnet::phub::Peer pa, pb;
    pa.peer_id = a.peer_id();
    pa.tcp_port = a.port();
    pb.peer_id = b.peer_id();
    pb.tcp_port = b.port();
    hub.set_peers(gcid, {pa, pb});
    NodeRun node = run_node(dir, hub.port());
    a.stop();
    b.stop();
    hub.stop();

    // The same bytes' costs alone.
    std::vector<uint8_t> data(kBlock);
    // One block, filled from offset 0, stands for all 128: SHA-1 and RC4 do kSize bytes of work,
    // though not over the same bytes the node got.
    localnet::fixture_fill(kSeed, 0, data.data(), kBlock);
    auto ts = Clock::now();
    sha1_ctx ctx;
    uint8_t digest[20];
    for (uint64_t o = 0; o < kSize; o += kBlock) {
        sha1_init(&ctx);
        sha1_update(&ctx, data.data(), kBlock);
        sha1_final(&ctx, digest);
    }
    double sha1_s = bench_seconds_since(ts);
    rc4_state rc4;
    // The RC4 state runs on across the 128 calls, one stream over 256 MiB.
    rc4_set_key(&rc4, (uint32_t)kStorageKey.size(), kStorageKey.data());
    std::vector<uint8_t> scrambled(kBlock);
    auto tr = Clock::now();
    for (uint64_t o = 0; o < kSize; o += kBlock) {
        rc4_crypt(&rc4, kBlock, data.data(), scrambled.data());
    }
    double rc4_s = bench_seconds_since(tr);
    double write_s = write_alone(dir + "/write.bin", data);

    if (!node.ok) {
        printf("deploy: the job did not complete\n");
        bench_ratio("deploy", "two_seeds_vs_curl_MBps", 0, 0, 0, ">=0.80", false);
    } else {
        // MB here is 10^6 bytes: 268435456 bytes in 2.0 s gives 134.2 MB/s.
        double rate = (double)kSize / node.seconds;
        printf("deploy  %.1f MB/s (%.2f s first byte to last block stored)\n", rate / 1e6,
               node.seconds);
        printf("curl    %.1f MB/s (%.2f s with fsync)\n", reference / 1e6, curl_seconds);
        // 0 when curl failed, which the last argument to bench_ratio passes as well.
        const double ratio = reference > 0 ? rate / reference : 0;
        printf("ratio   %.2f  target 0.80%s\n", ratio, ratio < 0.8 ? "  MISS" : "");
        bench_ratio("deploy", "two_seeds_vs_curl_MBps", rate / 1e6, reference / 1e6, ratio,
                    ">=0.80", reference > 0);
        // The tail is seconds minus transfer; when all the bytes were never seen, transfer is 0
        // and the tail is the whole time.
        printf(
            "split   transfer %.2f s, tail after the last byte %.2f s (tick waits, last "
            "stores); alone: SHA-1 %.2f s, RC4 %.2f s, write+fsync %.2f s\n",
            node.transfer, node.seconds - node.transfer, sha1_s, rc4_s, write_s);
    }
    std::filesystem::remove_all(dir);
    return node.ok ? 0 : 1;
}
