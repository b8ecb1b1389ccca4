// The running transport fed a script of datagrams, clock steps, connects,
// closes and look-ups: super-node answers, punch and broker relays, NAT
// check answers, in any order and from any of three sources. The process
// moves into a network namespace of its own first and every send-to is
// refused, so nothing the script makes the node send leaves it. Each input
// starts a fresh transport and ends with its stop.
//
// Script records: op (u8), then
//   0 datagram: source (u8: 0 own super node, 1 127.0.0.1, 2 127.0.0.2),
//     length (u8), that many bytes (version and type included)
//   1 clock step: u16 milliseconds
//   2 connect: capability (u8), then 16 bytes of peer id
//   3 close: connection index (u8)
//   4 look-up: 16 bytes of peer id; 5 cancel: request index (u8)
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "env/global_setting.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_socket.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_sn.h"
#include "socket_wrapper/socket_interface.h"

namespace {

bool g_ready = false;
std::string g_dir;

void remove_dir(void) {
    if (!g_dir.empty()) {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (std::system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", g_dir.c_str());
        }
    }
}
std::atomic<uint64_t> g_clock{0x100000000ull - 60000};

int fake_clock(uint64_t *ms) {
    *ms = g_clock.load();
    return 0;
}

uint32_t private_ip(void) {
    return 0x0200000A;  // 10.0.0.2, network order
}

int refuse_sends(int call, vx_socket) {
    return call == VX_SOCKET_FAULT_SENDTO ? EPERM : 0;
}

struct Call {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

void trampoline(void *arg) {
    Call *c = (Call *)arg;
    c->fn();
    std::lock_guard<std::mutex> g(c->mu);
    c->done = true;
    c->cv.notify_all();
}

void on_kernel(std::function<void()> fn) {
    Call c;
    c.fn = std::move(fn);
    if (asyn_frame_post_call(trampoline, &c) != 0) {
        abort();
    }
    std::unique_lock<std::mutex> g(c.mu);
    c.cv.wait(g, [&] { return c.done; });
}

int user_init(int32_t) {
    return socket_wrapper_init();
}

int user_uninit(int32_t) {
    ptl_uninit();
    socket_wrapper_uninit();
    return 0;
}

void on_connected(ptl_connection *, int32_t, uint32_t) {}

// Freed now, or by the close once its operations came back.
void drop(ptl_connection *c) {
    std::memset(&c->slots, 0, sizeof c->slots);
    c->free_on_close = 1;
    if (ptl_close(c) == 0) {
        ptl_connection_destroy(c);
    }
}
void on_peersn(int32_t, uint32_t, uint16_t, void *) {}

struct Run {
    std::vector<ptl_connection *> conns;
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> lookups;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Without a namespace of its own the target does nothing at all.
    if (unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "fuzz_ptl_stateful: no network namespace, nothing is run\n");
        return 0;
    }
    char tmpl[] = "/tmp/zeph_fuzz_ptl_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 0;
    }
    std::string dir = tmpl;
    g_dir = dir;
    atexit(remove_dir);
    std::string profiles = dir + "/zeph_1";
    mkdir(profiles.c_str(), 0755);
    profiles += "/Profiles";
    mkdir(profiles.c_str(), 0755);
    FILE *f = fopen((profiles + "/zeph.cfg").c_str(), "w");
    if (f == nullptr) {
        return 0;
    }
    fprintf(f,
            "[env]\npeerid=C0FFEE000001001W\npeerid_version=1\n[ptl]\ntcp_port=4593\n"
            "udp_port=4693\nnat_server_addr=127.0.0.1\nping_server_addr=127.0.0.1\n"
            "netcheck_server_addr=127.0.0.1\n");
    fclose(f);
    vx_time_set_ms_source(fake_clock);
    vx_hook_set_local_ip(private_ip);
    vx_hook_set_socket_fault(refuse_sends);
    if (global_setting_init(dir.c_str(), (int32_t)dir.size(), 1) != 0) {
        return 0;
    }
    asyn_frame_set_user_hooks(user_init, user_uninit);
    g_ready = asyn_frame_start(0, 0) == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_ready || size > 4096) {
        return 0;
    }
    Run run;
    on_kernel([] {
        if (ptl_init() != 0) {
            abort();
        }
    });
    size_t i = 0;
    for (uint32_t steps = 0; i < size && steps < 256; steps++) {
        uint8_t op = data[i++] % 6;
        if (op == 0 && i + 2 <= size) {
            uint8_t source = data[i] % 3;
            size_t len = data[i + 1];
            i += 2;
            len = len <= size - i ? len : size - i;
            std::vector<uint8_t> bytes(data + i, data + i + len);
            i += len;
            on_kernel([&] {
                vx_sockaddr from = {VX_AF_INET, vx_htons(8000), 0x0100007F};
                uint32_t sn_ip = 0;
                uint16_t sn_port = 0;
                ptl_get_own_sn(&sn_ip, &sn_port);
                if (source == 0 && sn_ip != 0) {
                    from.ip = sn_ip;
                    from.port = vx_htons(sn_port);
                } else if (source == 2) {
                    from.ip = 0x0200007F;
                }
                ptl_udp_inject(bytes.data(), (uint32_t)bytes.size(), &from);
            });
        } else if (op == 1 && i + 2 <= size) {
            uint16_t ms = 0;
            memcpy(&ms, data + i, 2);
            i += 2;
            // Small moves: the loop's timer wheel sees each one.
            for (uint32_t left = ms; left > 0;) {
                uint32_t d = left < 1000 ? left : 1000;
                g_clock.fetch_add(d);
                on_kernel([] {});
                left -= d;
            }
        } else if (op == 2 && i + 17 <= size) {
            uint8_t cap = data[i];
            p2p_pipe_peer peer = {};
            memcpy(peer.peer_id, data + i + 1, 16);
            i += 17;
            on_kernel([&] {
                ptl_connection *c = nullptr;
                if (ptl_connection_create(&c) != 0) {
                    return;
                }
                c->slots.connected = on_connected;
                ptl_connect(cap, c, &peer, 0x0100007F, 1, 1);
                run.conns.push_back(c);
            });
        } else if (op == 3 && i < size) {
            size_t k = data[i++];
            on_kernel([&] {
                if (k < run.conns.size() && run.conns[k] != nullptr) {
                    drop(run.conns[k]);
                    run.conns[k] = nullptr;
                }
            });
        } else if (op == 4 && i + 16 <= size) {
            std::vector<uint8_t> id(data + i, data + i + 16);
            i += 16;
            on_kernel([&] {
                uint32_t req = 0;
                if (ptl_get_peersn(id.data(), on_peersn, nullptr, &req) == 0) {
                    run.lookups.push_back({id, req});
                }
            });
        } else if (op == 5 && i < size) {
            size_t k = data[i++];
            on_kernel([&] {
                if (k < run.lookups.size()) {
                    ptl_get_peersn_cancel(run.lookups[k].first.data(), run.lookups[k].second);
                }
            });
        } else {
            break;
        }
    }
    on_kernel([&] {
        for (ptl_connection *c : run.conns) {
            if (c != nullptr) {
                drop(c);
            }
        }
        ptl_uninit();
    });
    // Cancelled operations come back on the next passes.
    on_kernel([] {});
    on_kernel([] {});
    return 0;
}
