// The upload side end to end: a node through its exports serving a filled
// cache to localnet downloaders, byte for byte.
#include <fcntl.h>
#include <sys/resource.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include <atomic>

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/sha.h>

#include "env/global_setting.h"
#include "localnet/lib/downloader.h"
#include "localnet/lib/fixture_bytes.h"
#include "node_harness.h"
#include "p2p_common/p2p_builders.h"
#include "tests/support/cache_fill/cache_fill.h"
#include "upload_node_fixture.h"

namespace upload_test {
namespace {

// Scrambled with content keys the downloader fetched itself, then plain.
TEST_F(UploadNode, EncryptedThenPlainDownloadsMatchEveryByte) {
    ASSERT_NO_FATAL_FAILURE(start_keys());
    ASSERT_NO_FATAL_FAILURE(start_node());
    Summary enc = download({});
    EXPECT_EQ(enc.served, 1u) << enc.output;
    EXPECT_NE(enc.output.find("\"encryption\":1"), std::string::npos) << enc.output;
    Summary plain = download({"--plain", "--unit", "65536", "--request", "1048576"});
    EXPECT_EQ(plain.served, 1u) << plain.output;
    EXPECT_NE(plain.output.find("\"encryption\":0"), std::string::npos) << plain.output;
    upload_manager_counts c = counts();
    EXPECT_EQ(c.handshake_ok_cnt, 2u);
    EXPECT_EQ(c.report_bytes, 2 * kSize);
    EXPECT_EQ(upload_manager_total_valid_bytes(), 2 * kSize);
}

// A key server that hangs up on the node: that pipe closes, the downloader
// sees the end, and the node goes on serving.
TEST_F(UploadNode, KeyServerFaultClosesThePipeServingGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start_keys("close"));
    ASSERT_NO_FATAL_FAILURE(start_node());
    Summary enc = download({"--skip-keys", "--timeout-ms", "10000"});
    EXPECT_EQ(enc.served, 0u) << enc.output;
    EXPECT_EQ(enc.failed, 1u) << enc.output;
    EXPECT_NE(enc.output.find("no data at 0"), std::string::npos) << enc.output;
    Summary plain = download({"--plain"});
    EXPECT_EQ(plain.served, 1u) << plain.output;
    EXPECT_TRUE(wait_until([&] { return counts().pipes == 0; }, 5000) || counts().pipes <= 2);
}

// The host's limit, set after init and before the login, holds once the
// server starts; a later one acts within a tick; switching uploading off
// lets nothing out.
TEST_F(UploadNode, HostLimitSurvivesTheStartAndLaterOnesApply) {
    ASSERT_NO_FATAL_FAILURE(start_keys());
    before_login = [] { ASSERT_EQ(zeph_client_set_upload_speed(500000), 0); };
    ASSERT_NO_FATAL_FAILURE(start_node());
    EXPECT_EQ(counts().applied_limit, 500000);
    ASSERT_EQ(zeph_client_set_upload_speed(0), 0);
    EXPECT_TRUE(wait_until([&] { return counts().applied_limit == -1; }, 3000));
    ASSERT_EQ(zeph_client_set_upload_speed(2000), 0);
    EXPECT_TRUE(wait_until([&] { return counts().applied_limit == 2000; }, 3000));
    // 2000 B/s for a 16 KiB piece: about eight seconds; stopped uploading
    // sends nothing at all in that time.
    ASSERT_EQ(zeph_client_stop(), 0);
    Summary off = download({"--plain", "--timeout-ms", "3000"});
    EXPECT_EQ(off.served, 0u) << off.output;
}

}  // namespace
}  // namespace upload_test

namespace upload_test {
namespace {

// No served peer waits this long between two pieces. Sanitized builds run
// several times slower on a machine other suites share: they get more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kStallLimitMs = 3000;
#else
constexpr unsigned kStallLimitMs = 1000;
#endif

size_t open_descriptors() {
    size_t n = 0;
    for (int fd = 0; fd < 65536; fd++) {
        n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    }
    return n;
}

// Bytes the process holds on the heap (the sanitizer's count; the resident
// size elsewhere, which a sanitizer's quarantine would swamp).
uint64_t heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        }
    }
    return 0;
#endif
}

// The highest heap figure while it runs.
class HeapPeak {
  public:
    HeapPeak()
        : thread_([this] {
              for (int i = 0; i < 60000 && !stop_; i++) {
                  uint64_t now = heap_bytes();
                  if (now > peak_) {
                      peak_ = now;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    uint64_t stop() {
        stop_ = true;
        thread_.join();
        return peak_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> peak_{0};
    std::thread thread_;
};

// Room for a thousand connections on both sides; false when the hard limit
// is lower.
bool raise_descriptor_limit() {
    rlimit r = {};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_max < 4096) {
        return false;
    }
    r.rlim_cur = r.rlim_max < 8192 ? r.rlim_max : 8192;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

unsigned count_of(const std::string &text, const std::string &what) {
    unsigned n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

class ThousandPeers : public UploadNode {
  protected:
    void SetUp() override {
        UploadNode::SetUp();
        if (!raise_descriptor_limit()) {
            GTEST_SKIP() << "descriptor hard limit below 4096";
        }
    }

    // Every connection lined up after its answer, then the served ones
    // fetch length bytes each.
    Summary thousand(uint64_t length) {
        return download({"--plain", "--count", "1000", "--ramp-ms", "2", "--line-up", "1",
                         "--length", std::to_string(length), "--timeout-ms", "60000"},
                        240000);
    }

    // One body and four units per pipe at most: far below 100 KiB each here.
    void expect_bounded(uint64_t before, uint64_t peak) {
        EXPECT_LT(peak, before + 1000ull * 100 * 1024) << (peak - before) / 1024 << " KiB";
    }

    void expect_reaped(size_t fds_before) {
        EXPECT_TRUE(wait_until([&] { return counts().pipes == 0; }, 20000)) << counts().pipes;
        EXPECT_TRUE(wait_until([&] { return open_descriptors() <= fds_before + 2; }, 10000))
            << open_descriptors() << " vs " << fds_before;
    }
};

TEST_F(ThousandPeers, DefaultCeilingServes200AndRefuses800) {
    ASSERT_NO_FATAL_FAILURE(start_node());
    size_t fds = open_descriptors();
    uint64_t heap = heap_bytes();
    HeapPeak peak;
    Summary s = thousand(1 << 20);
    expect_bounded(heap, peak.stop());
    EXPECT_EQ(s.served, 200u) << s.output.substr(0, 2000);
    EXPECT_EQ(s.refused, 800u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(count_of(s.output, "\"result\":106"), 800u);
    // No served peer stalled between two pieces.
    for (size_t at = s.output.find("\"ok\":true"); at != std::string::npos;
         at = s.output.find("\"ok\":true", at + 1)) {
        unsigned gap = 0;
        size_t g = s.output.find("\"max_gap_ms\":", at);
        ASSERT_NE(g, std::string::npos);
        sscanf(s.output.c_str() + g, "\"max_gap_ms\":%u", &gap);
        EXPECT_LT(gap, kStallLimitMs);
    }
    upload_manager_counts c = counts();
    EXPECT_EQ(c.accepted, 200u);
    EXPECT_EQ(c.denied, 800u);
    EXPECT_EQ(c.handshake_ok_cnt, 200u);
    // 200 MiB crossed the 100 MiB threshold: a report goes out at the next
    // tick (and takes the refusal counts with it). A fast build ends the
    // transfer before that tick; the bound leaves room for a loaded machine.
    EXPECT_TRUE(
        wait_until([&] { return read_text(record).find("id=26") != std::string::npos; }, 15000));
    EXPECT_GE(counts().report_seq, 1u);
    expect_reaped(fds);
}

TEST_F(ThousandPeers, RaisedCeilingServesAll) {
    before_login = [] { ASSERT_EQ(zeph_client_set_max_uploading_connection_num(1000), 0); };
    ASSERT_NO_FATAL_FAILURE(start_node());
    size_t fds = open_descriptors();
    uint64_t heap = heap_bytes();
    HeapPeak peak;
    Summary s = thousand(256 * 1024);
    expect_bounded(heap, peak.stop());
    EXPECT_EQ(s.served, 1000u) << s.output.substr(0, 2000);
    EXPECT_EQ(s.failed, 0u);
    upload_manager_counts c = counts();
    EXPECT_EQ(c.accepted, 1000u);
    EXPECT_EQ(c.denied, 0u);
    expect_reaped(fds);
}

}  // namespace
}  // namespace upload_test

namespace upload_test {
namespace {

// The hex of field tag in a recorded message line ("tag:size:hex").
std::string field_hex(const std::string &line, unsigned tag) {
    std::string key = " " + std::to_string(tag) + ":";
    size_t at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    size_t colon = line.find(':', at + key.size());
    size_t end = line.find(' ', colon);
    return line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
}

// Thirteen fetches of 8 MiB cross 100 MiB: the next tick reports them.
TEST_F(UploadNode, CrossingTheThresholdReportsAtTheNextTick) {
    ASSERT_NO_FATAL_FAILURE(start_node());
    Summary twelve = download({"--plain", "--count", "12"});
    ASSERT_EQ(twelve.served, 12u) << twelve.output;
    EXPECT_EQ(read_text(record).find("id=26"), std::string::npos);
    Summary last = download({"--plain", "--p2p-id", "100"});
    ASSERT_EQ(last.served, 1u) << last.output;
    std::string line;
    // The next tick comes within a second; the bound leaves room for a
    // loaded machine (the report's contents are what is checked).
    ASSERT_TRUE(wait_until(
        [&] {
            std::string r = read_text(record);
            size_t at = r.find("id=26");
            if (at == std::string::npos) {
                return false;
            }
            line = r.substr(at, r.find('\n', at) - at);
            return true;
        },
        15000));
    uint64_t bytes = strtoull(field_hex(line, 3).c_str(), nullptr, 16);
    EXPECT_GT(bytes, 100ull << 20) << line.substr(0, 300);
    EXPECT_LE(bytes, 13 * kSize);
    EXPECT_EQ(strtoull(field_hex(line, 10).c_str(), nullptr, 16), 13u);  // handshakes
}

}  // namespace
}  // namespace upload_test

namespace upload_test {
namespace {

using cache_fill::hex;

// The node's own commands, built as the node builds them.
std::vector<uint8_t> built(const std::function<int(p2p_send_unit *, const p2p_allocator *)> &fn) {
    static auto alloc = [](ptl_connection *, uint8_t **out, uint32_t *len) {
        *out = (uint8_t *)malloc(*len);
        return *out != nullptr ? 0 : 1025;
    };
    static auto release = [](ptl_connection *, uint8_t *buf) {
        free(buf);
        return 0;
    };
    p2p_allocator a = {alloc, release, nullptr, 0};
    p2p_send_unit u = {};
    std::vector<uint8_t> out;
    zeph_test::on_kernel([&] {
        if (fn(&u, &a) == 0) {
            out.assign(u.buffer, u.buffer + u.length);
            free(u.buffer);
        }
    });
    return out;
}

// A peer over reliable UDP (a node host connecting with capability 0x40)
// downloads under a limit: data units leave in allowance-sized chunks, each
// with the transport's 33-byte header written in front of it, and arrive
// whole.
TEST_F(UploadNode, LimitedDownloadOverReliableUdp) {
    ASSERT_NO_FATAL_FAILURE(start_node());
    ASSERT_EQ(zeph_client_set_upload_speed(20000), 0);
    uint16_t udp = 0;
    char peer[17] = {};
    zeph_test::on_kernel([&] {
        ptl_get_udp_port(&udp);
        env_get_peerid(peer, 16);
    });
    e2e::NodeHost host;
    e2e::Ready ready;
    ASSERT_TRUE(e2e::start_node(host, dir.c_str(), 3, "none", {}, &ready));
    host.command("connect c1 40 127.0.0.1 " + std::to_string(node_port) + " " +
                 std::to_string(udp) + " " + peer);
    e2e::Event con(host.wait_any({"connected"}, "c1", 30000));
    ASSERT_NE(nullptr, con.ev);
    ASSERT_EQ(0, e2e::num(con, "err"));
    ASSERT_EQ(2, e2e::num(con, "kind"));

    std::vector<uint8_t> expected = built([](p2p_send_unit *u, const p2p_allocator *a) {
        p2p_cmd_header h = {0, 0, P2P_CMD_UNCHOKE};
        return p2p_cmd_build(u, a, &h);
    });
    std::vector<uint8_t> answer = built([](p2p_send_unit *u, const p2p_allocator *a) {
        return p2p_cmd_build_handshake_resp(u, a, 0, 0);
    });
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(answer.empty());
    expected.insert(expected.end(), answer.begin(), answer.end());
    localnet::peer::Handshake h;
    h.gcid = std::vector<uint8_t>(20);
    for (size_t i = 0; i < 20; i++) {
        h.gcid[i] = (uint8_t)strtoul(gcid_hex.substr(2 * i, 2).c_str(), nullptr, 16);
    }
    h.file_size = kSize;
    h.encryption = 0;
    // The host's first receive waits for 16384 bytes: the answer is seen on
    // this side, and the whole stream checked at the end.
    host.command("sendhex c1 " + hex(localnet::peer::handshake_command(h)));
    ASSERT_TRUE(wait_until([&] { return counts().handshake_ok_cnt == 1; }, 10000));

    const uint64_t offset = 3 * 16384 + 1000, length = 4 * 16384;
    for (uint64_t at = offset; at < offset + length; at += 16384) {
        std::vector<uint8_t> d = {54, 0, 0, 0};
        uint32_t len = 14 + 16384;
        d.insert(d.end(), (uint8_t *)&len, (uint8_t *)&len + 4);
        d.push_back(107);
        d.push_back(0);
        d.insert(d.end(), (uint8_t *)&at, (uint8_t *)&at + 8);
        uint32_t n = 16384;
        d.insert(d.end(), (uint8_t *)&n, (uint8_t *)&n + 4);
        std::vector<uint8_t> payload = localnet::fixture_range(kSeed, at, 16384);
        d.insert(d.end(), payload.begin(), payload.end());
        expected.insert(expected.end(), d.begin(), d.end());
    }
    host.command("expect c1 " + std::to_string(expected.size()));
    host.command("sendhex c1 " + hex(localnet::peer::request_command(offset, length, 16384)));
    // About 3.3 s at 20000 B/s.
    e2e::Event got(host.wait_any({"received", "error"}, "c1", 60000));
    ASSERT_NE(nullptr, got.ev);
    ASSERT_EQ("received", e2e::str(got, "event"));
    EXPECT_EQ(e2e::dnum(got, "bytes"), (double)expected.size());
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(expected.data(), expected.size(), digest);
    EXPECT_EQ(e2e::str(got, "sha1"), hex(std::vector<uint8_t>(digest, digest + SHA_DIGEST_LENGTH)));
    host.command("quit");
    host.stop();
}

// Handshakes a peer may send, each answered as a peer expects; the node
// serves on afterwards.
TEST_F(UploadNode, HandshakeVariantsEndToEnd) {
    ASSERT_NO_FATAL_FAILURE(start_node());
    struct Case {
        std::vector<std::string> args;
        const char *result;
        unsigned served;
    } cases[] = {
        {{"--version", "65"}, "\"result\":109", 0},
        {{"--size", "0"}, "\"result\":110", 0},
        {{"--gcid", std::string(40, '7')}, "\"result\":102", 0},
        {{"--p2p-id", "0", "--length", "1048576"}, "\"result\":0", 1},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--plain", "--timeout-ms", "10000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Summary s = download(args);
        EXPECT_EQ(s.served, c.served) << s.output;
        EXPECT_NE(s.output.find(c.result), std::string::npos) << s.output;
    }
}

// Bad headers and requests close that peer's connection; the node serves
// the next peer.
TEST_F(UploadNode, BadCommandsCloseTheirConnectionOnly) {
    ASSERT_NO_FATAL_FAILURE(start_node());
    for (const char *fault : {"version_41", "type_132", "length_huge", "body_64k", "unit_0",
                              "unit_65537", "pieces_65", "wrap"}) {
        Summary s = download({"--plain", "--fault", fault, "--timeout-ms", "10000"});
        EXPECT_EQ(s.served, 1u) << fault << " " << s.output;
    }
    Summary good = download({"--plain", "--length", "1048576"});
    EXPECT_EQ(good.served, 1u) << good.output;
}

}  // namespace
}  // namespace upload_test
