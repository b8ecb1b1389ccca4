// bench_road_load [folder] [--mib N] [--runs R]: the node's road under load.
// One node (the library's exports, its one kernel thread) deploys a content
// of N MiB (256 by default) from two seed peers while a localnet downloader
// fetches another N MiB from it encrypted. Each rate is set against the same
// path alone in the same run: deploy alone, upload alone, then both at once;
// R rounds (3), the median of each. Goal: each loaded rate at least 0.6 of
// its solo rate. The node keeps the settings it ships with (a 4 MiB deploy
// memory cap, 256 KiB blocks as the gateway lists them).
//
// The deploy's rate runs from its first byte received to its last block
// stored; the upload's over encrypted fetches of 16 MiB, one after another,
// alone the whole content once, loaded round and round until the deploy
// ends, so that it is loaded for all of its run.
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "asyn_frame/asyn_frame.h"
#include "fs/fs_store.h"
#include "fs_driver.h"
#include "localnet/lib/downloader.h"
#include "localnet/lib/fixture_bytes.h"
#include "localnet/lib/key_server.h"
#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_naming.h"
#include "localnet/lib/net.h"
#include "localnet/lib/phub_server.h"
#include "localnet/lib/seed_peer.h"
#include "platform/vx_fs_fault.h"
#include "ptl/ptl.h"
#include "tests/support/latch.h"
#include "upload_manager/p2p_upload_key_manager.h"
#include "zeph_client/zeph_client.h"
#include "zeph_deploy/deploy/deploy.h"
#include "zeph_mgr/dmgr.h"

#include "../bench_kernel_call.h"
#include "../bench_clock.h"
#include "../bench_ratio.h"

namespace {

namespace ln = localnet::mgr;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kUploadSeed = 21;
constexpr uint64_t kDeploySeed = 77;
constexpr uint32_t kBlock = 0x40000;
constexpr int32_t kProduct = 210;
const uint8_t kStorageKey[16] = {0x52, 0x4f, 0x41, 0x44, 0x2d, 0x4c, 0x4f, 0x41,
                                 0x44, 0x2d, 0x4b, 0x45, 0x59, 0x2d, 0x30, 0x31};

using netns::free_port;

// The content the node serves, stored before the node starts.
bool fill(const std::string &data, uint64_t size, uint64_t quota) {
    vx_fs_set_sparse_enlarge(1);
    fs_set_product_id(kProduct);
    fs_set_storage_key(kStorageKey, 16);
    if (fs_store_open(data.c_str(), quota) != 0) {
        return false;
    }
    const Bytes gcid = fs_driver::gcid_of(4242);
    for (uint64_t at = 0; at < size; at += kBlock) {
        if (fs_driver::store(gcid, at, localnet::fixture_range(kUploadSeed, at, kBlock)) != 0) {
            fs_store_close();
            return false;
        }
    }
    return fs_store_close() == 0;
}

// A new gcid per deploy: the store keeps what the earlier runs fetched.
Bytes deploy_gcid(int run) {
    Bytes g(20, 0x5D);
    g[0] = (uint8_t)run;
    return g;
}

struct Deploy {
    std::vector<deploy_block> blocks;
    deploy_request request = {};
};

Deploy deploy_of(const Bytes &gcid, uint64_t size) {
    Deploy d;
    std::vector<uint8_t> data(kBlock);
    for (uint64_t o = 0; o < size; o += kBlock) {
        localnet::fixture_fill(kDeploySeed, o, data.data(), kBlock);
        deploy_block b = {};
        b.offset = o;
        b.length = kBlock;
        b.bcid_len = 20;
        SHA1(data.data(), kBlock, b.bcid);
        d.blocks.push_back(b);
    }
    memcpy(d.request.gcid, gcid.data(), 20);
    memcpy(d.request.cid, gcid.data(), 20);
    d.request.file_size = size;
    d.request.blocks = d.blocks.data();
    d.request.block_count = (uint32_t)d.blocks.size();
    return d;
}

// MB/s from the first byte the task received to its last block stored (the
// hub query and the tick that opens the pipes come before); 0 on failure.
// done is set when the task ends either way.
double deploy_run(const Bytes &gcid, uint64_t size, std::atomic<bool> *done) {
    Deploy d = deploy_of(gcid, size);
    uint64_t id = 0;
    int rc = -1;
    on_kernel([&] { rc = deploy_create_task(&id, &d.request); });
    if (rc != 0) {
        fprintf(stderr, "deploy: create %d\n", rc);
        done->store(true);
        return 0;
    }
    const Clock::time_point limit = Clock::now() + std::chrono::minutes(5);
    Clock::time_point first;
    bool have_first = false;
    double seconds = 0;
    while (Clock::now() < limit) {
        deploy_task_info info = {};
        rc = -1;
        on_kernel([&] { rc = deploy_get_task_info(&info, id); });
        if (rc != 0 || info.fail_count > 0) {
            fprintf(stderr, "deploy: task %d, %u blocks failed\n", rc, info.fail_count);
            break;
        }
        if (!have_first && info.deploy_bytes > 0) {
            first = Clock::now();
            have_first = true;
        }
        if (info.succ_count == d.blocks.size()) {
            seconds = have_first ? bench_seconds_since(first) : 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done->store(true);
    on_kernel([&] { deploy_delete_task(id); });
    return seconds > 0 ? (double)size / seconds / 1e6 : 0;
}

constexpr uint64_t kFetch = 16ull << 20;

// Encrypted fetches of the served content, kFetch bytes each, one after the
// other: the whole content once when until is null, else round and round
// until it is set (at least one). MB/s over them all; 0 on failure.
double upload_run(uint16_t port, uint16_t key_port, uint64_t size, uint64_t *p2p_id,
                  const std::atomic<bool> *until) {
    uint64_t bytes = 0;
    const Clock::time_point start = Clock::now();
    for (uint64_t at = 0;; at = (at + kFetch) % size) {
        localnet::peer::Options o;
        o.port = port;
        o.key_port = key_port;
        o.seed = kUploadSeed;
        o.handshake.gcid = fs_driver::gcid_of(4242);
        o.handshake.file_size = size;
        o.handshake.encryption = 1;
        o.handshake.p2p_id = (*p2p_id)++;
        o.offset = at;
        o.length = std::min(kFetch, size - at);
        o.timeout_ms = 60000;
        o.check = false;
        localnet::peer::Result r = localnet::peer::download(o);
        if (!r.ok) {
            fprintf(stderr, "upload: %s\n", r.error.c_str());
            return 0;
        }
        bytes += o.length;
        if (until == nullptr ? at + o.length >= size : until->load()) {
            break;
        }
    }
    return (double)bytes / bench_seconds_since(start) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    std::string folder = std::filesystem::current_path().string();
    uint64_t mib = 256;
    int runs = 3;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
            mib = strtoull(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, atoi(argv[++i]));
        } else {
            folder = argv[i];
        }
    }
    const uint64_t size = mib << 20;
    const uint64_t quota = size * (uint64_t)(2 * runs + 1) + (1ull << 30);
    const std::string work = folder + "/bench_road_load_work";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/cfg/zeph_210/Profiles");
    const std::string data = work + "/data";
    printf("%llu MiB each way, %d rounds, in %s\n", (unsigned long long)mib, runs, work.c_str());
    if (!fill(data, size, quota)) {
        fprintf(stderr, "fill failed\n");
        return 1;
    }

    std::string error;
    localnet::keys::KeyServer keys(3);
    ln::Gateway gateway;
    localnet::phub::HubServer hub;
    localnet::seed::SeedServer seed1("ROADLOADSEED0001"), seed2("ROADLOADSEED0002");
    if (!keys.start(0, &error) || !gateway.start(&error) || !hub.start(&error) ||
        !seed1.start(&error) || !seed2.start(&error)) {
        fprintf(stderr, "localnet: %s\n", error.c_str());
        return 1;
    }
    ln::NamingAnswer answer;
    answer.host = "127.0.0.1";
    answer.port = gateway.port();
    ln::NamingServer naming(answer, ln::NamingFaults{});
    if (!naming.start(&error)) {
        fprintf(stderr, "naming: %s\n", error.c_str());
        return 1;
    }
    for (int run = 0; run < 2 * runs; run++) {
        const Bytes gcid = deploy_gcid(run);
        localnet::phub::Peer p1, p2;
        for (auto [server, peer] : {std::pair{&seed1, &p1}, std::pair{&seed2, &p2}}) {
            server->add_content(gcid, localnet::seed::Content{kDeploySeed, size, {}});
            peer->peer_id = server->peer_id();
            peer->tcp_port = server->port();
        }
        hub.set_peers(gcid, {p1, p2});
    }
    p2p_upload_key_set_endpoint("127.0.0.1", keys.port());
    std::ofstream(work + "/cfg/zeph_210/Profiles/zeph.cfg")
        << "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" << naming.port()
        << "\nzeph_gateway_server_host=127.0.0.1\nzeph_gateway_server_port=" << gateway.port()
        << "\n[deploy]\nphub_server_host=127.0.0.1\nphub_server_port=" << hub.port()
        << "\n[ptl]\ntcp_port=" << free_port(SOCK_STREAM) << "\nudp_port=" << free_port(SOCK_DGRAM)
        << "\nping_server_interval_sec=0\n";
    const std::string cfg = work + "/cfg";
    if (zeph_client_init(kProduct, cfg.c_str(), (int32_t)cfg.size(), data.c_str(),
                         (int32_t)data.size(), quota) != 0) {
        fprintf(stderr, "init failed\n");
        return 1;
    }
    zeph_client_start();
    auto conn = gateway.accept(std::chrono::seconds(10));
    if (conn == nullptr) {
        fprintf(stderr, "the node did not reach the gateway\n");
        zeph_client_uninit();
        return 1;
    }
    // The login answer that starts the node's services.
    conn->send(2,
               {ln::bytes(1, Bytes(12, 1)), ln::u64(2, 0x5A5A5A5A5A5A5A5Aull), ln::u8(3, 1),
                ln::u16(4, 0), ln::bytes(5, Bytes(kStorageKey, kStorageKey + 16)), ln::u32(6, 0)},
               false);
    int32_t started = 0;
    for (int i = 0; i < 2000 && started != 1; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dmgr_get_zeph_start(&started);
    }
    uint16_t port = 0;
    on_kernel([&] { ptl_get_tcp_port(&port); });
    if (started != 1 || port == 0) {
        fprintf(stderr, "the node did not start\n");
        zeph_client_uninit();
        return 1;
    }

    std::vector<double> deploy_solo, upload_solo, deploy_loaded, upload_loaded;
    uint64_t p2p_id = 5000;
    for (int r = 0; r < runs; r++) {
        std::atomic<bool> done{false};
        deploy_solo.push_back(deploy_run(deploy_gcid(2 * r), size, &done));
        upload_solo.push_back(upload_run(port, keys.port(), size, &p2p_id, nullptr));
        // Both at once: the downloader fetches for as long as the deploy runs.
        done = false;
        double up = 0;
        std::thread fetch([&] { up = upload_run(port, keys.port(), size, &p2p_id, &done); });
        const double dep = deploy_run(deploy_gcid(2 * r + 1), size, &done);
        fetch.join();
        deploy_loaded.push_back(dep);
        upload_loaded.push_back(up);
        printf(
            "round %d: deploy %.1f MB/s alone, %.1f loaded; upload (encrypted) %.1f MB/s alone, "
            "%.1f loaded\n",
            r + 1, deploy_solo.back(), dep, upload_solo.back(), up);
        fflush(stdout);
    }
    zeph_client_stop();
    zeph_client_uninit();
    keys.stop();
    seed1.stop();
    seed2.stop();
    hub.stop();
    std::filesystem::remove_all(work);

    const double ds = median(deploy_solo), dl = median(deploy_loaded);
    const double us = median(upload_solo), ul = median(upload_loaded);
    printf("median of %d: deploy %.1f / %.1f MB/s, upload %.1f / %.1f MB/s (loaded / alone)\n",
           runs, dl, ds, ul, us);
    bench_ratio("road", "deploy_loaded_vs_alone_MBps", dl, ds, ds > 0 ? dl / ds : 0, ">=0.60",
                ds > 0 && dl > 0);
    bench_ratio("road", "upload_loaded_vs_alone_MBps", ul, us, us > 0 ? ul / us : 0, ">=0.60",
                us > 0 && ul > 0);
    return ds > 0 && dl > 0 && us > 0 && ul > 0 ? 0 : 1;
}
