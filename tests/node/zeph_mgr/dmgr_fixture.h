// One node per test: the kernel thread runs the socket wrapper and the
// manager from the module start table against localnet's naming server and
// gateways on threads of this process. Clocks are injected when a test asks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "tests/support/test_sys.h"
#include "tests/node/asyn_frame/frame_fixture.h"
#include "env/global_setting.h"
#include "fs/fs_store.h"
#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_naming.h"
#include "platform/vx_fs_fault.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_time.h"
#include "socket_wrapper/socket_interface.h"
#include "zeph_client/zc_iface.h"
#include "zeph_mgr/dmgr.h"
#include "zeph_mgr/dmgr_internal.h"

namespace dmgr_test {

using namespace std::chrono_literals;
namespace ln = localnet::mgr;

// kProduct names the profile directory ("zeph_7") and is the product value the node reports.
constexpr int32_t kProduct = 7;
constexpr uint64_t kLoginKey = 0x1122334455667788ull;
// Base of the fake wall clock; fake_wall and now_sec add the injected milliseconds to it, so both
// see the same time.
constexpr uint64_t kWallBaseMs = 1700000000000ull;

using frame_test::g_clock_ms;
using frame_test::on_kernel;

// Tying the wall clock to g_clock_ms makes advance() move the node's wall time together with its
// millisecond timers.
inline int fake_wall(int64_t *ms) {
    *ms = (int64_t)(kWallBaseMs + g_clock_ms.load());
    return 0;
}

// Polls pred (on the test thread) until it holds; bounded.
inline bool wait_for(std::function<bool()> pred, std::chrono::milliseconds limit = 5000ms) {
    // This polls every 2 ms of real time and checks once more after the deadline, so a predicate
    // that turns true right at the limit still counts.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

inline int32_t state() {
    int32_t s = -1, code = 0;
    dmgr_get_state(&s, &code);
    return s;
}
inline int32_t errcode() {
    int32_t s = -1, code = 0;
    dmgr_get_state(&s, &code);
    return code;
}
inline int32_t upload_switch() {
    int32_t on = -1;
    dmgr_get_upload_switch(&on);
    return on;
}
inline int32_t zeph_start() {
    int32_t on = -1;
    dmgr_get_zeph_start(&on);
    return on;
}
// Passing null for the code and the due time shows those out parameters are optional; only the
// count is read here.
inline int32_t reconnects() {
    int32_t n = -1;
    dmgr_get_reconnect_times(&n, nullptr, nullptr);
    return n;
}
inline bool wait_state(int32_t want, std::chrono::milliseconds limit = 5000ms) {
    return wait_for([&] { return state() == want; }, limit);
}

// The bytes count up from first, so id_bytes(0xA0) is A0 A1 ... AB, which the node writes into the
// cfg as "A0A1A2A3A4A5A6A7A8A9AAAB".
inline ln::Bytes id_bytes(uint8_t first) {
    ln::Bytes b(12);
    for (size_t i = 0; i < b.size(); i++) {
        b[i] = (uint8_t)(first + i);
    }
    return b;
}

// Field 4 holds the result (0 accepts) and field 3 the start flag; field 5 defaults to 16 bytes of
// 0x5A, and a length of 15 makes the node refuse.
inline std::vector<ln::Field> login_resp(uint16_t result, uint8_t start_flag,
                                         const ln::Bytes &zeph_id = id_bytes(0xA0),
                                         size_t storage_len = 16) {
    return {ln::bytes(1, zeph_id),
            ln::u64(2, kLoginKey),
            ln::u8(3, start_flag),
            ln::u16(4, result),
            ln::bytes(5, ln::Bytes(storage_len, 0x5A)),
            ln::u32(6, 0)};
}

// A server command from the gateway, encrypted, naming the node.
inline bool gw_send(ln::GatewayConnection &c, uint32_t id, std::vector<ln::Field> more = {}) {
    // Field 1 always carries the id from the default login response, so commands name the node
    // that logged in with it.
    std::vector<ln::Field> f = {ln::bytes(1, id_bytes(0xA0))};
    f.insert(f.end(), more.begin(), more.end());
    return c.send(id, f, true);
}

// The node answers a probe (get_client_info), and nothing but unsolicited
// reports came before that answer.
inline void expect_nothing(ln::GatewayConnection &c) {
    ASSERT_TRUE(gw_send(c, MGR_MSG_GET_CLIENT_INFO));
    EXPECT_TRUE(c.expect(MGR_MSG_GET_CLIENT_INFO_RESP, 5000ms).has_value());
}

// Module rows that record their starts and stops, in order.
inline std::mutex g_calls_lock;
inline std::vector<std::string> g_calls;
inline void record_call(const std::string &s) {
    std::lock_guard<std::mutex> g(g_calls_lock);
    g_calls.push_back(s);
}
inline std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(g_calls_lock);
    return g_calls;
}
inline int upload_start() {
    record_call("upload start");
    return 0;
}
inline int upload_stop() {
    record_call("upload stop");
    return 0;
}
inline int deploy_start() {
    record_call("deploy start");
    return 0;
}
inline int deploy_stop() {
    record_call("deploy stop");
    return 0;
}

// The real cache store, started by the module table before the manager.
constexpr uint64_t kStoreQuota = 2ull << 30;
constexpr uint64_t kFreeDisk = 77ull << 30;
inline std::string g_store_dir;
inline int store_start() {
    return fs_init(g_store_dir.c_str(), kStoreQuota);
}
inline int fixed_free_space(const char *, uint64_t *out) {
    *out = kFreeDisk;
    return 0;
}

// These adapters drop the int32_t argument the frame hooks pass and call the environment's user
// init and uninit.
inline int user_init(int32_t) {
    return env_user_init();
}
inline int user_uninit(int32_t) {
    return env_user_uninit();
}

// The defaults give a fake clock starting at 1000 ms, a naming answer that points at gateway g,
// and both service modules registered.
struct Options {
    bool fake_clock = true;
    uint64_t clock_start_ms = 1000;
    ln::NamingFaults naming_faults;
    std::optional<std::string> naming_host;  // default: 127.0.0.1
    std::optional<uint16_t> naming_port;     // default: gateway G
    bool naming_id = false;                  // the answer carries an id
    bool service_modules = true;
    std::string extra_cfg;            // more [dmgr] lines
    std::function<void()> more_rows;  // registers further module rows
    bool cache_store = false;         // the real store in store_dir(), kFreeDisk free
};

class NodeTest : public ::testing::Test {
  protected:
    // Both gateways listen before any node starts; the call list is cleared so starts recorded by
    // an earlier test do not show up.
    void SetUp() override {
        dir = zeph_test::make_temp_dir("zeph_dmgr_test.");
        ASSERT_FALSE(dir.empty());
        std::string error;
        ASSERT_TRUE(g.start(&error)) << error;
        ASSERT_TRUE(g2.start(&error)) << error;
        std::lock_guard<std::mutex> lk(g_calls_lock);
        g_calls.clear();
    }

    void TearDown() override {
        // The node is stopped before the naming server is dropped, since a running node may still
        // query it.
        stop();
        naming.reset();
        EXPECT_TRUE(zeph_test::remove_tree(dir));
    }

    std::string cfg_file() const {
        return dir + "/zeph_" + std::to_string(kProduct) + "/Profiles/zeph.cfg";
    }

    std::string store_dir() const { return dir + "/store"; }

    std::string read_cfg() const {
        std::ifstream in(cfg_file());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Starts the naming server and the node.
    void start(const Options &o = {}) {
        ln::NamingAnswer answer;
        answer.host = o.naming_host.value_or("127.0.0.1");
        // The cfg names g2 as the gateway, but the naming answer points at g by default, so a node
        // that logs in on g has taken its gateway from the naming answer.
        answer.port = o.naming_port.value_or(g.port());
        if (o.naming_id) {
            answer.zeph_id = id_bytes(0x10);
        }
        naming = std::make_unique<ln::NamingServer>(answer, o.naming_faults);
        std::string error;
        ASSERT_TRUE(naming->start(&error)) << error;

        std::string profiles = dir + "/zeph_" + std::to_string(kProduct) + "/Profiles";
        ASSERT_TRUE(zeph_test::make_dirs(profiles));
        std::ofstream cfg(cfg_file());
        cfg << "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" << naming->port()
            << "\nzeph_gateway_server_host=127.0.0.1\nzeph_gateway_server_port=" << g2.port()
            << "\n"
            << o.extra_cfg;
        cfg.close();

        // The clocks are installed before the frame starts, so the node reads the injected time
        // from its first timer on.
        if (o.fake_clock) {
            g_clock_ms.store(o.clock_start_ms);
            vx_time_set_ms_source(frame_test::fake_clock);
            vx_time_set_wall_clock(fake_wall);
        }
        ASSERT_EQ(global_setting_init(dir.c_str(), (int32_t)dir.size(), kProduct), 0);
        // The rows are static because env_set_module keeps the pointer after start() returns.
        static const env_module sw = {"socket_wrapper", socket_wrapper_init, socket_wrapper_uninit};
        static const env_module up = {"upload_server", upload_start, upload_stop};
        static const env_module dep = {"deploy", deploy_start, deploy_stop};
        env_set_module(ENV_MODULE_SOCKET_WRAPPER, &sw);
        dmgr_register_module();
        // A null row leaves that module out; AbsentServiceModulesAreSkipped relies on this.
        env_set_module(ENV_MODULE_UPLOAD_SERVER, o.service_modules ? &up : nullptr);
        env_set_module(ENV_MODULE_DEPLOY, o.service_modules ? &dep : nullptr);
        if (o.cache_store) {
            static const env_module store_row = {"fs", store_start, nullptr};
            g_store_dir = store_dir();
            vx_fs_set_sparse_enlarge(1);
            vx_hook_set_free_space(fixed_free_space);
            env_set_module(ENV_MODULE_CACHE_STORE, &store_row);
        }
        if (o.more_rows) {
            o.more_rows();
        }
        asyn_frame_set_user_hooks(user_init, user_uninit);
        ASSERT_EQ(asyn_frame_start(0, 0), 0);
        running = true;
    }

    // The manager ends first and its cancelled operations come back while
    // the loop still runs, as they must before the socket layer goes.
    void stop() {
        // The store is closed first, then the manager; the frame stops only once the manager
        // reports no sockets left.
        if (running) {
            if (fs_get_state() == FS_STATE_RUNNING) {
                fs_uninit();
            }
            on_kernel([] { dmgr_uninit(); });
            EXPECT_TRUE(wait_for([] {
                // n starts non-zero so the wait ends only once a count of zero has been read.
                uint32_t n = 1;
                on_kernel([&] { dmgr_sock_count(&n); });
                return n == 0;
            }));
            EXPECT_EQ(asyn_frame_stop(), 0);
            running = false;
        }
        // Every row, hook, clock source and UPnP list is reset, so a later test in the same
        // process starts without this test's settings.
        asyn_frame_set_user_hooks(nullptr, nullptr);
        for (uint32_t i = 0; i < ENV_MODULE_COUNT; i++) {
            env_set_module(i, nullptr);
        }
        dmgr_set_server_cmd_dispatch(nullptr);
        global_setting_uninit();
        vx_time_set_ms_source(nullptr);
        vx_time_set_wall_clock(nullptr);
        zc_upnp_set(nullptr, 0);
        vx_hook_set_free_space(nullptr);
    }

    // Moves the injected clock in steps no larger than the keep-alive
    // period, letting the loop run the timers due at each step.
    void advance(uint64_t ms, uint64_t step = 1000) {
        // Each step runs an empty task on the kernel thread, sleeps 1 ms and runs another, so
        // timers due at the new time get to run before the clock moves again; advance(11000, 5000)
        // moves in steps of 5000, 5000 and 1000.
        while (ms > 0) {
            uint64_t d = ms < step ? ms : step;
            g_clock_ms.fetch_add(d);
            ms -= d;
            on_kernel([] {});
            std::this_thread::sleep_for(1ms);
            on_kernel([] {});
        }
    }

    // Advances in steps until pred holds; false after max_ms.
    bool advance_until(std::function<bool()> pred, uint64_t max_ms, uint64_t step = 1000) {
        // pred is checked before each step, so one that already holds moves no time; after max_ms,
        // one last wait of up to 1 s of real time follows.
        for (uint64_t moved = 0; moved < max_ms; moved += step) {
            if (pred()) {
                return true;
            }
            advance(step, step);
        }
        return wait_for(pred, 1000ms);
    }

    // The same base as fake_wall, truncated to whole seconds, so it can be compared with the
    // node's wall-second times.
    uint32_t now_sec() const { return (uint32_t)((kWallBaseMs + g_clock_ms.load()) / 1000); }

    // Accepts the node's connection on gw and answers its login.
    std::unique_ptr<ln::GatewayConnection> login(ln::Gateway &gw,
                                                 const std::vector<ln::Field> &resp) {
        auto c = gw.accept(5000ms);
        if (c == nullptr) {
            ADD_FAILURE() << "no connection";
            return nullptr;
        }
        // Message id 2, sent unencrypted, is the login response.
        EXPECT_TRUE(c->send(2, resp, false));
        return c;
    }

    // A logged-in node whose service modules started.
    std::unique_ptr<ln::GatewayConnection> started_node(const Options &o = {}) {
        start(o);
        auto c = login(g, login_resp(0, 1));
        EXPECT_TRUE(wait_state(DMGR_LOGGED_IN));
        // zeph_start() turns 1 once the start flag has started the service modules.
        EXPECT_TRUE(wait_for([] { return zeph_start() == 1; }));
        return c;
    }

    std::string dir;
    ln::Gateway g, g2;
    std::unique_ptr<ln::NamingServer> naming;
    bool running = false;
};

}  // namespace dmgr_test
