// One node per test with the real deploy module: the kernel thread runs the
// socket wrapper, the cache store in a temporary folder, the peer transport
// on its own ports, the manager and the deploy module. The hub and the seed
// peers are localnet servers on threads of this process; the gateway is
// scripted by the test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/test_sys.h"
#include "fs/fs_store.h"
#include "localnet/lib/fixture_bytes.h"
#include "localnet/lib/phub_server.h"
#include "localnet/lib/seed_peer.h"
#include "ptl/ptl.h"
#include "tests/node/zeph_mgr/dmgr_fixture.h"
#include "zeph_deploy/deploy/deploy.h"
#include "zeph_mgr/dmgr_cur_jobs.h"

namespace deploy_test {

using namespace dmgr_test;
using Bytes = std::vector<uint8_t>;

// Space handed to fs_init for the store: 2ull << 30 is 2 × 2^30 = 2147483648 bytes.
inline const uint64_t kStoreSpace = 2ull << 30;

using netns::free_port;

// This is a global because the store's env_module row holds bare functions that take no argument.
// start_node sets it before the node starts, and store_start reads it when the node brings the
// cache store up.
inline std::string g_store_dir;
inline int store_start() {
    return fs_init(g_store_dir.c_str(), kStoreSpace);
}
// This returns success without touching the store. stop_node calls fs_uninit itself, after
// dmgr_uninit has run on the kernel thread.
inline int store_stop() {
    return 0;  // stopped from the test thread, as the node's uninit does
}

// Builds a 20-byte id in which byte i is (tag * 7 + i * 13 + 1) mod 256. For example, tag 1 gives
// 8, 21, 34 and so on. Because 7 is odd, any two tags below 256 already differ in their first
// byte.
inline Bytes gcid_of(uint8_t tag) {
    Bytes g(20);
    for (size_t i = 0; i < g.size(); i++) {
        g[i] = (uint8_t)(tag * 7 + i * 13 + 1);
    }
    return g;
}

// Computes the SHA-1 of the generated fixture bytes at [offset, offset + length) for a seed. A
// block id built this way matches a block generated from the same seed.
inline Bytes sha1_of(uint64_t seed, uint64_t offset, size_t length) {
    std::vector<uint8_t> data = localnet::fixture_range(seed, offset, length);
    Bytes d(20);
    SHA1(data.data(), data.size(), d.data());
    return d;
}

// One byte range of the content: where it starts and how many bytes it holds.
struct Block {
    uint64_t offset;
    uint32_t length;
};

// Blocks of block_size covering size (the last one short).
inline std::vector<Block> blocks_of(uint64_t size, uint32_t block_size) {
    // For example, a size of (2 << 20) + 1000 with a block size of 0x40000 gives eight full blocks
    // followed by one block of 1000 bytes. A size of 0 gives no blocks.
    std::vector<Block> out;
    for (uint64_t o = 0; o < size; o += block_size) {
        out.push_back({o, (uint32_t)std::min<uint64_t>(block_size, size - o)});
    }
    return out;
}

// task_block elements of a job; bcid_len 20 unless told.
inline std::vector<Bytes> task_blocks(uint64_t seed, const std::vector<Block> &blocks,
                                      size_t bcid_len = 20) {
    // Each element is a record: tag 1 holds the offset, tag 2 the length and tag 3 the block id.
    // The resize cuts the SHA-1 down when bcid_len is below 20 (for example, 16 drops the last
    // four bytes) and pads it with zeros when bcid_len is above 20.
    std::vector<Bytes> out;
    for (const Block &b : blocks) {
        Bytes bcid = sha1_of(seed, b.offset, b.length);
        bcid.resize(bcid_len);
        out.push_back(
            ln::record_value({ln::u64(1, b.offset), ln::u32(2, b.length), ln::bytes(3, bcid)}));
    }
    return out;
}

// Builds a peer-list record from the seed's id and TCP port. Every other field is a fixed value,
// and come_from defaults to 1.
inline Bytes peer_value(const localnet::seed::SeedServer &s, uint8_t come_from = 1) {
    return ln::record_value({ln::str(1, s.peer_id()), ln::u8(2, come_from), ln::u32(3, 0x04),
                             ln::u32(4, 0x0100007F), ln::u16(5, s.port()), ln::u16(6, 0),
                             ln::u8(7, 0), ln::u8(8, 0), ln::u32(9, 0)});
}

// Builds the fields of an assign message, which the tests send as type 18 or 44. Tag 3 is the
// content record: gcid, size, 20 zero bytes, 0 and an empty string. Tags 4, 5 and 6 are arrays.
// The UrlJobs and Refusals tests overwrite element [4], the tag-5 array, with addresses.
inline std::vector<ln::Field> assign_fields(uint64_t job_id, const Bytes &gcid, uint64_t size,
                                            const std::vector<Bytes> &blocks,
                                            const std::vector<Bytes> &peers = {}) {
    return {ln::bytes(1, id_bytes(0xA0)),
            ln::u64(2, job_id),
            ln::record(3, {ln::bytes(1, gcid), ln::u64(2, size), ln::bytes(3, Bytes(20, 0)),
                           ln::u8(4, 0), ln::str(5, "")}),
            ln::array(4, blocks),
            ln::array(5, peers),
            ln::array(6, {})};
}

// Builds a hub entry that points at a seed by its id and TCP port only; the remaining fields stay
// at their defaults.
inline localnet::phub::Peer hub_peer(const localnet::seed::SeedServer &s) {
    localnet::phub::Peer p;
    p.peer_id = s.peer_id();
    p.tcp_port = s.port();
    return p;
}

// Returns ~0 when the tag is missing or is not an unsigned value. That way a check against an
// expected number fails instead of quietly matching 0.
inline uint64_t field_uint(const ln::Message &m, uint32_t tag) {
    const ln::Field *f = m.find(tag);
    return f != nullptr ? ln::as_uint(*f).value_or(~0ull) : ~0ull;
}

struct RangeOut {
    uint64_t offset, length;
};
// Reads the tag-5 array of {1: offset, 2: length} records. A message without tag 5 gives an empty
// list, a record that does not parse is skipped, and a tag missing from a record is left at 0.
inline std::vector<RangeOut> ranges_of(const ln::Message &m) {
    std::vector<RangeOut> out;
    const ln::Field *f = m.find(5);
    if (f == nullptr) {
        return out;
    }
    for (const Bytes &e : ln::as_array(*f).value_or(std::vector<Bytes>{})) {
        auto rec = ln::parse_fields(e.data(), e.size());
        if (!rec) {
            continue;
        }
        RangeOut r = {0, 0};
        for (const ln::Field &x : *rec) {
            if (x.tag == 1) {
                r.offset = ln::as_uint(x).value_or(0);
            }
            if (x.tag == 2) {
                r.length = ln::as_uint(x).value_or(0);
            }
        }
        out.push_back(r);
    }
    return out;
}

// fake_clock is passed through to the manager's Options. The two strings are spliced into the
// node's extra configuration by start_node.
struct DeployOptions {
    bool fake_clock = false;
    std::string deploy_cfg;  // [zeph_deploy] lines
    std::string dmgr_cfg;    // more [dmgr] lines
};

class DeployTest : public NodeTest {
  protected:
    // The hub starts before any node, so start_node can write the hub's port into the
    // configuration.
    void SetUp() override {
        NodeTest::SetUp();
        std::string error;
        ASSERT_TRUE(hub.start(&error)) << error;
    }

    // The node is stopped before the hub it queries and before the base class tears down.
    void TearDown() override {
        stop_node();
        hub.stop();
        NodeTest::TearDown();
    }

    // g_store_dir must be set before start(), because store_start reads it when the node brings
    // its modules up. dmgr_cfg goes first, ahead of any section header, and deploy_cfg goes last,
    // under [zeph_deploy]. The TCP and UDP ports are picked free on each start.
    void start_node(const DeployOptions &o = {}) {
        g_store_dir = dir + "/store";
        std::string profiles = dir + "/zeph_" + std::to_string(kProduct) + "/Profiles";
        ASSERT_TRUE(zeph_test::make_dirs(profiles));
        Options mo;
        mo.fake_clock = o.fake_clock;
        mo.extra_cfg = o.dmgr_cfg + "[deploy]\nphub_server_host=127.0.0.1\nphub_server_port=" +
                       std::to_string(hub.port()) +
                       "\n[ptl]\ntcp_port=" + std::to_string(free_port(SOCK_STREAM)) +
                       "\nudp_port=" + std::to_string(free_port(SOCK_DGRAM)) +
                       "\nping_server_interval_sec=0\n[zeph_deploy]\n" + o.deploy_cfg;
        mo.service_modules = false;
        // With service_modules off, register_rows supplies the cache store, the transport and the
        // deploy module rows.
        mo.more_rows = register_rows;
        start(mo);
    }

    // The store, the transport and the real deploy row.
    static void register_rows() {
        // These rows are static, so the pointers handed to env_set_module stay valid after this
        // function returns.
        static const env_module store = {"fs", store_start, store_stop};
        static const env_module ptl = {"ptl", ptl_init, ptl_uninit};
        env_set_module(ENV_MODULE_CACHE_STORE, &store);
        env_set_module(ENV_MODULE_PEER_TRANSPORT, &ptl);
        deploy_register_module();
    }

    // Starts the node, logs in through the scripted gateway, and waits for the logged-in state and
    // for zeph_start() to report 1. The waits are EXPECTs, so a connection is still returned when
    // a wait times out. Callers check the connection for null before using it.
    std::unique_ptr<ln::GatewayConnection> started(const DeployOptions &o = {}) {
        start_node(o);
        auto c = login(g, login_resp(0, 1));
        EXPECT_TRUE(wait_state(DMGR_LOGGED_IN));
        EXPECT_TRUE(wait_for([] { return zeph_start() == 1; }));
        return c;
    }

    // Only a running node gets dmgr_uninit, called on the kernel thread, and then fs_uninit,
    // called from this thread. Both happen before stop().
    void stop_node() {
        if (running) {
            on_kernel([] { dmgr_uninit(); });
            fs_uninit();
        }
        stop();
    }

    // Reads [offset, offset + length) of gcid back from the store.
    int read_back(const Bytes &gcid, uint64_t offset, uint32_t length, std::vector<uint8_t> *out) {
        out->assign(length, 0);
        struct Ctx {
            std::atomic<int> done{0};
            std::atomic<int32_t> result{0};
        } ctx;
        fs_read_hint *hint = nullptr;
        int posted = -1;
        on_kernel([&] {
            uint32_t id = 0;
            posted = fs_read(
                length, gcid.data(), offset, out->data(),
                [](int32_t r, void *u) {
                    auto *c = (Ctx *)u;
                    c->result = r;
                    c->done = 1;
                },
                &ctx, &hint, &id);
        });
        if (posted != 0) {
            return posted;
        }
        wait_for([&] { return ctx.done.load() == 1; }, 10000ms);
        on_kernel([&] { vx_free(hint); });
        return ctx.done.load() == 1 ? ctx.result.load() : -100;
    }

    // Starts a seed serving one content, which the hub then lists for it.
    void serve(localnet::seed::SeedServer &seed, const Bytes &gcid,
               const localnet::seed::Content &content) {
        seed.add_content(gcid, content);
        std::string error;
        ASSERT_TRUE(seed.start(&error)) << error;
        hub.set_peers(gcid, {hub_peer(seed)});
    }

    // There is one hub per test. SetUp starts it and TearDown stops it after the node.
    localnet::phub::HubServer hub;
};

}  // namespace deploy_test
