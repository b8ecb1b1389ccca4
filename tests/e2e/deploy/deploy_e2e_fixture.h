// The node's fetching roads end to end: the real libzeph_client.so loaded
// by path, localnet's servers as children, the gateway scripted by the test.
// After the node's uninit a reader child checks every block in the store it
// left. Included once per test program.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/loopback.h"
#include "localnet/lib/fixture_bytes.h"
#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_naming.h"
#include "localnet/lib/net.h"
#include "localnet_child.h"
#include "wait_for.h"
#include "zeph_lib.h"

namespace {

namespace ln = localnet::mgr;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kLoginKey = 0x0102030405060708ull;
constexpr uint64_t kSeed = 2024;
// 24 << 20 bytes split into 0x40000-byte blocks gives 96 blocks. kSeed makes
// localnet::fixture_range produce the same bytes for the seeds, the task and the reader child.
constexpr uint64_t kSize = 24ull << 20;
constexpr uint32_t kBlock = 0x40000;
// Sent to the node in the login answer, and passed in hex to the reader child, which reads the
// store with it.
const Bytes kStorageKey = {0x4B, 0x45, 0x59, 0x2D, 0x46, 0x4F, 0x52, 0x2D,
                           0x44, 0x45, 0x50, 0x4C, 0x4F, 0x59, 0x2D, 0x31};

// Writes two lowercase digits per byte, high nibble first: {0xC0, 0x0F} gives "c00f".
std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The content id shared by the seeds, the job and the reader: 20 bytes running from 0xC0 to 0xD3.
Bytes gcid() {
    Bytes g(20);
    for (size_t i = 0; i < g.size(); i++) {
        g[i] = (uint8_t)(0xC0 + i);
    }
    return g;
}

// ~0 stands for both a missing field and a non-unsigned one, so a check against 0 fails in either
// case.
uint64_t field_uint(const ln::Message &m, uint32_t tag) {
    const ln::Field *f = m.find(tag);
    return f != nullptr ? ln::as_uint(*f).value_or(~0ull) : ~0ull;
}

// Reads field 5 as an array of records and keeps each record's first two unsigned values as a
// pair. Records that fail to parse or have fewer than two fields are dropped, and values that are
// not unsigned become 0.
std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const ln::Message &m) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const ln::Field *f = m.find(5);
    for (const Bytes &e :
         f != nullptr ? ln::as_array(*f).value_or(std::vector<Bytes>{}) : std::vector<Bytes>{}) {
        auto rec = ln::parse_fields(e.data(), e.size());
        if (rec && rec->size() >= 2) {
            out.push_back({ln::as_uint((*rec)[0]).value_or(0), ln::as_uint((*rec)[1]).value_or(0)});
        }
    }
    return out;
}

// Builds one record per block: offset, length and the SHA-1 of that block's fixture bytes. That
// makes 96 records, the last at offset 0x17C0000.
std::vector<Bytes> task_blocks() {
    std::vector<Bytes> out;
    for (uint64_t o = 0; o < kSize; o += kBlock) {
        std::vector<uint8_t> data = localnet::fixture_range(kSeed, o, kBlock);
        Bytes id(20);
        SHA1(data.data(), data.size(), id.data());
        out.push_back(ln::record_value({ln::u64(1, o), ln::u32(2, kBlock), ln::bytes(3, id)}));
    }
    return out;
}

using netns::free_port;

// Overlapping matches count, since each search resumes one character after a hit: "aaa" holds "aa"
// twice.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

class DeployE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a fresh temp directory holding the settings (cfg) and the node's store
        // (data). The library and the gateway must be up before any node start.
        char tmpl[] = "/tmp/zeph_deploy_e2e.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cfg = dir + "/cfg";
        data = dir + "/data";
        std::string error;
        ASSERT_TRUE(zeph_lib_load(ZEPH_CLIENT_LIB, &lib, &error)) << error;
        ASSERT_TRUE(gateway.start(&error)) << error;
    }
    void TearDown() override {
        // Uninit runs only when start_node ran and read_back has not already uninitialised the
        // node, which running tracks.
        if (lib.handle != nullptr && running) {
            EXPECT_EQ(lib.zeph_client_uninit(), 0);
        }
        for (LocalnetService *s : {&hub, &seed_a, &seed_b}) {
            s->stop();
        }
        naming.reset();
        // The naming server is released before the directory is removed.
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    void start_seed(LocalnetService *s, const std::string &id,
                    const std::vector<std::string> &more = {}) {
        // Every seed serves the same content, given as gcid, seed and size joined by colons, for
        // example c0c1...d3:2024:25165824.
        std::vector<std::string> args = {
            "seed", "--id", id, "--content",
            hex(gcid()) + ":" + std::to_string(kSeed) + ":" + std::to_string(kSize)};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(s->start(LOCALNET_PROGRAM, args, "seed")) << s->text;
    }
    // hub.port is written into zeph.cfg by start_node, so start_hub must come first.
    void start_hub(const std::vector<std::string> &seeds) {
        std::vector<std::string> args = {"hub"};
        for (const std::string &s : seeds) {
            args.push_back("--seed");
            args.push_back(s);
        }
        ASSERT_TRUE(hub.start(LOCALNET_PROGRAM, args, "hub")) << hub.text;
    }

    // Writes zeph.cfg, initialises the node and logs it in.
    std::unique_ptr<ln::GatewayConnection> start_node() {
        ln::NamingAnswer answer;
        answer.host = "127.0.0.1";
        answer.port = gateway.port();
        // The naming server answers with this test's gateway address.
        naming = std::make_unique<ln::NamingServer>(answer, ln::NamingFaults{});
        std::string error;
        EXPECT_TRUE(naming->start(&error)) << error;
        std::string profiles = cfg + "/zeph_211/Profiles";
        EXPECT_EQ(system(("mkdir -p '" + profiles + "'").c_str()), 0);
        std::ofstream out(profiles + "/zeph.cfg");
        out << "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" << naming->port()
            << "\nzeph_gateway_server_host=127.0.0.1\nzeph_gateway_server_port=" << gateway.port()
            << "\n[deploy]\nphub_server_host=127.0.0.1\nphub_server_port=" << hub.port
            << "\n[ptl]\nnat_server_addr=127.0.0.1\nping_server_addr=127.0.0.1\n"
            << "netcheck_server_addr=127.0.0.1\ntcp_port=" << free_port(SOCK_STREAM)
            << "\nudp_port=" << free_port(SOCK_DGRAM) << "\n";
        out.close();
        // Product 211 matches the zeph_211 folder written above.
        EXPECT_EQ(lib.zeph_client_init(211, cfg.c_str(), (int32_t)cfg.size(), data.c_str(),
                                       (int32_t)data.size(), 1ull << 30),
                  0);
        running = true;
        // The node must reach the gateway within 10 s of init. Message 2 then answers the login
        // with the login key and the storage key.
        auto c = gateway.accept(10000ms);
        if (c == nullptr) {
            ADD_FAILURE() << "no login";
            return nullptr;
        }
        EXPECT_TRUE(c->send(2,
                            {ln::bytes(1, Bytes(12, 0x21)), ln::u64(2, kLoginKey), ln::u8(3, 1),
                             ln::u16(4, 0), ln::bytes(5, kStorageKey), ln::u32(6, 0)},
                            false));
        return c;
    }

    std::vector<ln::Field> job(uint64_t id, const std::vector<Bytes> &peers) {
        return {ln::bytes(1, Bytes(12, 0x21)),
                ln::u64(2, id),
                ln::record(3, {ln::bytes(1, gcid()), ln::u64(2, kSize), ln::bytes(3, Bytes(20, 0)),
                               ln::u8(4, 0), ln::str(5, "")}),
                ln::array(4, task_blocks()),
                ln::array(5, peers),
                ln::array(6, {})};
    }

    // Sends the job, waits for its acceptance and its end; the end's result.
    std::optional<ln::Message> run_job(ln::GatewayConnection &c, uint64_t id,
                                       const std::vector<Bytes> &peers) {
        // Message 18 sends the job. Message 19 must arrive with field 3 equal to 0, and message
        // 17, the end, is awaited for up to 180 s.
        EXPECT_TRUE(c.send(18, job(id, peers), true));
        auto resp = c.expect(19, 10000ms);
        EXPECT_TRUE(resp.has_value());
        if (resp) {
            EXPECT_EQ(field_uint(*resp, 3), 0u);
        }
        return c.expect(17, 180000ms);
    }

    // Uninitialises the node and reads the store back in a child.
    std::string read_back(int *status) {
        // The node is uninitialised before the reader opens the store. Clearing running keeps
        // TearDown from uninitialising a second time.
        EXPECT_EQ(lib.zeph_client_uninit(), 0);
        running = false;
        std::string cmd = std::string("'") + DEPLOY_READER + "' '" + data + "' 211 " +
                          hex(kStorageKey) + " " + hex(gcid()) + " " + std::to_string(kSeed) + " " +
                          std::to_string(kSize) + " " + std::to_string(kBlock);
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n = 0;
        while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        // status is the reader's exit code, or -1 when popen failed or the reader did not exit
        // normally. The reader's output is returned either way.
        int rc = p != nullptr ? pclose(p) : -1;
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    }

    Bytes peer_record(const LocalnetService &s, const std::string &id) {
        // Describes a seed by its id and its port; the other fields are fixed.
        return ln::record_value({ln::str(1, id), ln::u8(2, 1), ln::u32(3, 0x04),
                                 ln::u32(4, 0x0100007F), ln::u16(5, s.port), ln::u16(6, 0),
                                 ln::u8(7, 0), ln::u8(8, 0), ln::u32(9, 0)});
    }

    zeph_lib lib;
    // True between start_node's init and read_back's uninit.
    bool running = false;
    ln::Gateway gateway;
    std::unique_ptr<ln::NamingServer> naming;
    LocalnetService hub, seed_a, seed_b;
    std::string dir, cfg, data;
};

}  // namespace
