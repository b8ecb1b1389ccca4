// The upload server inside a running frame, logged into localnet's gateway
// (the manager's fixture), with a real cache store holding one content and
// pipes on fake adapters handed to the server's accept.
#pragma once

#include <memory>

#include "fake_adapter.h"
#include "fs/fs_store.h"
#include "fs_driver.h"
#include "localnet/lib/downloader.h"
#include "localnet/lib/fixture_bytes.h"
#include "platform/vx_fs_fault.h"
#include "tests/node/zeph_mgr/dmgr_fixture.h"
#include "upload_manager/p2p_upload_pipe.h"
#include "upload_manager/upload_manager.h"

namespace upload_test {

namespace lp = localnet::peer;

constexpr uint64_t kPipeSeed = 11;
constexpr uint64_t kContent = 8ull << 20;
constexpr uint32_t kBlock = 256 * 1024;

inline std::string g_store_dir;
inline int store_start() {
    return fs_init(g_store_dir.c_str(), 2ull << 30);
}

class PipeTest : public dmgr_test::NodeTest {
  protected:
    void SetUp() override {
        dmgr_test::NodeTest::SetUp();
        gcid = fs_driver::gcid_of(3);
        g_store_dir = dir + "/store";
        // The storage key the fixture's gateway hands out.
        const std::vector<uint8_t> key(16, 0x5A);
        vx_fs_set_sparse_enlarge(1);
        fs_set_product_id(dmgr_test::kProduct);
        fs_set_storage_key(key.data(), 16);
        ASSERT_EQ(fs_store_open(g_store_dir.c_str(), 2ull << 30), 0);
        for (uint64_t at = 0; at < kContent; at += kBlock) {
            ASSERT_EQ(fs_driver::store(gcid, at, localnet::fixture_range(kPipeSeed, at, kBlock)),
                      0);
        }
        ASSERT_EQ(fs_store_close(), 0);
    }

    void TearDown() override {
        vx_hook_set_fs_fault(nullptr);
        if (running) {
            dmgr_test::on_kernel([] { upload_manager_uninit(); });
            // Pipes closing on their own finish within the loop's rounds.
            for (auto &f : adapters) {
                dmgr_test::on_kernel([&] { f->deliver(); });
            }
            fs_uninit();
        }
        dmgr_test::NodeTest::TearDown();
        g_zc_host.pipe_ceiling_overridden.store(0);
        g_zc_host.upload_limit_set.store(0);
        g_zc_host.upload_limit.store(-1);
        for (auto &f : adapters) {
            EXPECT_EQ(f->live_buffers, 0);
        }
    }

    // A logged-in node whose upload server runs on the store. extra: more
    // zeph.cfg lines; the login is answered login_after_ms into the node's
    // run (on the injected clock), which starts the server.
    void start_server(const std::string &extra = "", uint64_t login_after_ms = 0) {
        static const env_module store_row = {"fs", store_start, nullptr};
        env_set_module(ENV_MODULE_CACHE_STORE, &store_row);
        dmgr_test::Options o;
        o.extra_cfg = extra;
        start(o);
        upload_manager_register_module();
        conn = g.accept(std::chrono::milliseconds(5000));
        ASSERT_NE(conn, nullptr);
        advance(login_after_ms);
        ASSERT_TRUE(conn->send(2, dmgr_test::login_resp(0, 1), false));
        ASSERT_TRUE(dmgr_test::wait_state(DMGR_LOGGED_IN));
        ASSERT_TRUE(dmgr_test::wait_for([] { return dmgr_test::zeph_start() == 1; }));
        ASSERT_TRUE(dmgr_test::wait_for([] { return fs_get_state() == FS_STATE_RUNNING; }));
        upload_manager_counts c = {};
        dmgr_test::on_kernel([&] { upload_manager_get_counts(&c); });
        ASSERT_EQ(c.pipes, 0u);
    }

    // A new peer connection handed to the server; its adapter.
    FakeAdapter *accept(uint32_t room = 0, int *rc_out = nullptr) {
        adapters.push_back(std::make_unique<FakeAdapter>(room));
        FakeAdapter *f = adapters.back().get();
        int rc = -1;
        dmgr_test::on_kernel([&] {
            rc = upload_manager_accept(&f->a);
            f->deliver();
        });
        if (rc_out != nullptr) {
            *rc_out = rc;
        }
        return f;
    }

    p2p_upload_pipe *pipe_of(FakeAdapter *f) { return (p2p_upload_pipe *)f->user; }

    // Feeds bytes and lets the loop run until nothing more moves (store
    // answers come back through the loop).
    void feed(FakeAdapter *f, const std::vector<uint8_t> &bytes) {
        dmgr_test::on_kernel([&] {
            f->feed(bytes);
            f->deliver();
        });
        settle(f);
    }
    void settle(FakeAdapter *f) {
        for (int i = 0; i < 20; i++) {
            dmgr_test::on_kernel([&] { f->deliver(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Lets the loop run until the adapter has sent n commands of the type
    // (store answers come back through the loop); bounded.
    bool wait_sent(FakeAdapter *f, uint8_t type, size_t n) {
        return dmgr_test::wait_for([&] {
            dmgr_test::on_kernel([&] { f->deliver(); });
            return sent(f, type).size() >= n;
        });
    }

    lp::Handshake handshake(uint32_t version = 69, uint8_t encryption = 0) {
        lp::Handshake h;
        h.version = version;
        h.gcid = gcid;
        h.file_size = kContent;
        h.encryption = encryption;
        return h;
    }

    // The adapter's commands of a type.
    std::vector<Sent> sent(FakeAdapter *f, uint8_t type) {
        std::vector<Sent> out;
        dmgr_test::on_kernel([&] {
            for (const Sent &s : commands(f->output)) {
                if (s.type == type) {
                    out.push_back(s);
                }
            }
        });
        return out;
    }

    uint32_t state(FakeAdapter *f) {
        uint32_t s = 0;
        dmgr_test::on_kernel([&] { s = pipe_of(f) != nullptr ? pipe_of(f)->state : 0; });
        return s;
    }
    int32_t reason(FakeAdapter *f) {
        int32_t r = 0;
        dmgr_test::on_kernel([&] { r = pipe_of(f)->close_reason; });
        return r;
    }
    bool closed(FakeAdapter *f) {
        bool c = false;
        dmgr_test::on_kernel([&] { c = f->closing; });
        return c;
    }
    upload_manager_counts counts() {
        upload_manager_counts c = {};
        dmgr_test::on_kernel([&] { upload_manager_get_counts(&c); });
        return c;
    }

    // A handshaken pipe answered with result want.
    FakeAdapter *handshaken(uint8_t want = 0, lp::Handshake h = {}) {
        FakeAdapter *f = accept();
        if (h.gcid.empty()) {
            h = handshake();
        }
        feed(f, lp::handshake_command(h));
        EXPECT_TRUE(wait_sent(f, 101, 1));
        auto answers = sent(f, 101);
        EXPECT_EQ(answers.size(), 1u);
        if (!answers.empty()) {
            EXPECT_EQ(answers[0].body[0], want);
        }
        return f;
    }

    std::vector<uint8_t> gcid;
    std::unique_ptr<dmgr_test::ln::GatewayConnection> conn;
    std::vector<std::unique_ptr<FakeAdapter>> adapters;
};

}  // namespace upload_test
