// One transport in the test process on the injected clock, with its [ptl]
// server settings pointing at localnet's super-node servers on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/test_sys.h"
#include "../asyn_frame/frame_fixture.h"
#include "asyn_frame/asyn_frame.h"
#include "env/global_setting.h"
#include "localnet/lib/sn_servers.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_time.h"
#include "ptl/ptl.h"
#include "ptl/ptl_sn.h"
#include "ptl/ptl_sn_state.h"
#include "socket_wrapper/socket_interface.h"
#include "transport_fixture.h"

namespace sn_test {

using frame_test::advance;
using frame_test::g_clock_ms;
using zeph_test::kernel_wait_for;
using zeph_test::on_kernel;
using namespace std::chrono_literals;

// The node's clock starts just below the 32-bit wrap.
constexpr uint64_t CLOCK_START = 0x100000000ull - 60000;
const char *const OWN_ID = "C0FFEE000001001W";
const char *const PEER_ID = "BEEF00000002002W";

inline uint32_t g_local_ip = 0;
inline uint32_t local_ip_hook(void) {
    return g_local_ip;
}

using netns::free_port;

// Little builder for crafted commands (the servers' side of the wire).
struct Cmd {
    std::vector<uint8_t> b;
    Cmd(uint8_t type, uint32_t version = 59) {
        u32(version);
        u8(type);
    }
    Cmd &u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Cmd &u16(uint16_t v) { return u8((uint8_t)v).u8((uint8_t)(v >> 8)); }
    Cmd &u32(uint32_t v) { return u16((uint16_t)v).u16((uint16_t)(v >> 16)); }
    Cmd &id(const char *s) {
        u32(16);
        b.insert(b.end(), s, s + 16);
        return *this;
    }
    Cmd &addr(const char *ip, uint16_t port) {
        uint32_t a = inet_addr(ip);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&a);
        b.insert(b.end(), p, p + 4);
        return u16(port);
    }
};

struct SnOptions {
    const char *local_ip = "10.0.0.2";
    const char *ping_host = "127.0.0.1";
    localnet::sn::SnKnobs knobs;
    std::string extra_cfg;
};

class SnTest : public ::testing::Test {
  protected:
    std::string dir;
    std::unique_ptr<localnet::sn::SnServers> servers;
    bool running = false;

    void SetUp() override {
        dir = zeph_test::make_temp_dir("zeph_sn_");
        ASSERT_FALSE(dir.empty());
    }

    void TearDown() override {
        stop();
        if (servers) {
            servers->stop();
        }
        ASSERT_TRUE(zeph_test::remove_tree(dir));
    }

    void start(const SnOptions &o = {}) {
        servers = std::make_unique<localnet::sn::SnServers>();
        servers->set_knobs(o.knobs);
        std::string error;
        ASSERT_TRUE(servers->start(&error)) << error;
        std::string profiles = dir + "/zeph_1/Profiles";
        ASSERT_TRUE(zeph_test::make_dirs(profiles));
        std::ofstream cfg(profiles + "/zeph.cfg");
        cfg << "[env]\npeerid=" << OWN_ID
            << "\npeerid_version=1\n[ptl]\ntcp_port=" << free_port(SOCK_STREAM)
            << "\nudp_port=" << free_port(SOCK_DGRAM)
            << "\nnat_server_addr=127.0.0.1\nnat_server_port=" << servers->nat_port()
            << "\nping_server_addr=" << o.ping_host << "\nping_server_port=" << servers->ping_port()
            << "\nnetcheck_server_addr=127.0.0.1\nnetcheck_server_port=" << servers->netcheck_port()
            << "\nping_server_interval_sec=60000\n"
            << o.extra_cfg;
        cfg.close();
        g_local_ip = inet_addr(o.local_ip);
        vx_hook_set_local_ip(local_ip_hook);
        g_clock_ms.store(CLOCK_START);
        vx_time_set_ms_source(frame_test::fake_clock);
        ASSERT_EQ(global_setting_init(dir.c_str(), (int32_t)dir.size(), 1), 0);
        transport_test::g_with_ptl.store(true);
        asyn_frame_set_user_hooks(transport_test::user_init, transport_test::user_uninit);
        ASSERT_EQ(asyn_frame_start(0, 0), 0);
        running = true;
    }

    void stop() {
        if (!running) {
            return;
        }
        EXPECT_EQ(asyn_frame_stop(), 0);
        asyn_frame_set_user_hooks(nullptr, nullptr);
        global_setting_uninit();
        vx_time_set_ms_source(nullptr);
        vx_hook_set_local_ip(nullptr);
        running = false;
    }

    size_t seen(const char *role, uint8_t type) { return servers->count(role, type); }
    bool wait_seen(const char *role, uint8_t type, size_t n) {
        return servers->wait_count(role, type, n, 5s);
    }
    // Advances the node's clock by steps x ms, a second at a time. The
    // timer wheel drops the one move that crosses the 32-bit wrap: that
    // move is made again, so timers see the whole time pass.
    void step(uint32_t ms, uint32_t steps = 1) {
        for (uint32_t i = 0; i < steps; i++) {
            for (uint32_t left = ms; left > 0;) {
                uint32_t d = left < 1000 ? left : 1000;
                uint64_t before = g_clock_ms.load();
                advance(d);
                if ((before >> 32) != (g_clock_ms.load() >> 32)) {
                    advance(d);
                }
                left -= d;
            }
        }
    }
    // Steps a second at a time until the role saw n datagrams of the type;
    // returns the node time that took (beyond max_ms: max_ms + 1).
    // The node's own count of what it sent tells when to look.
    uint32_t step_until(const char *role, uint8_t type, size_t n, uint32_t max_ms) {
        uint32_t sent_before = node_sends();
        for (uint32_t t = 1000; t <= max_ms; t += 1000) {
            step(1000);
            uint32_t sent = node_sends();
            if (sent != sent_before && servers->wait_count(role, type, n, 2s)) {
                return t;
            }
            sent_before = sent;
        }
        return max_ms + 1;
    }
    uint32_t node_sends() {
        uint32_t n = 0;
        on_kernel([&] {
            n = g_sn.stats.get_mysn_sent + g_sn.stats.pings_sent + g_sn.stats.reports_sent +
                g_sn.stats.peersn_sent;
        });
        return n;
    }
    // The own super node is known and pinged.
    void wait_own_sn() {
        ASSERT_TRUE(wait_seen("sn", 2, 1));
        ASSERT_TRUE(kernel_wait_for([] {
            uint32_t ip = 0;
            uint16_t port = 0;
            ptl_get_own_sn(&ip, &port);
            return port != 0;
        }));
    }
    // Makes PEER_ID known to the servers at a test socket's address, as a
    // node that asked for its super node and pinged it.
    void register_peer(transport_test::UdpPeer &peer, const char *peer_id = PEER_ID) {
        size_t before = seen("sn", 2);
        peer.send_to(servers->nat_port(), Cmd(1).id(peer_id).u32(0).b);
        Cmd ping(2);
        ping.id(peer_id).u32(0).u16(0).u32(0).u32(0);
        peer.send_to(servers->sn_port(), ping.b);
        ASSERT_TRUE(wait_seen("sn", 2, before + 1));
        peer.receive(500);  // the 254
        peer.receive(500);  // the 253
    }
};

}  // namespace sn_test
