// Two node_host processes joined by reliable UDP (connect method 5): bulk
// transfers both ways, accepted connections and their first command, the
// lossy relay in between, a silent peer, and a close in mid-transfer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "node_harness.h"

using namespace e2e;

namespace {

const double MIB16 = 16.0 * 1024 * 1024;
const char *const KEEPALIVE_CMD = "3e0000000100000069";

class Rudp : public ::testing::Test {
  protected:
    char dir[64] = "/tmp/zeph_rudp_XXXXXX";
    NodeHost a, b, relay;
    int b_udp = 0, b_tcp = 0;
    std::string b_peer;

    void SetUp() override { ASSERT_NE(nullptr, mkdtemp(dir)); }
    void TearDown() override {
        relay.stop();
        a.stop();
        b.stop();
        std::string cmd = std::string("rm -rf ") + dir;
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }

    void start_nodes(const std::vector<std::string> &a_extra = {},
                     const std::vector<std::string> &b_extra = {}) {
        Ready ra, rb;
        ASSERT_TRUE(start_node(a, dir, 1, "sink", a_extra, &ra));
        ASSERT_TRUE(start_node(b, dir, 2, "sink", b_extra, &rb));
        b_udp = rb.udp_port;
        b_tcp = rb.tcp_port;
        b_peer = rb.peer;
    }

    // The relay in front of b's UDP port; returns the port a connects to.
    int start_relay(const std::vector<std::string> &opts) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--to",
                                         "127.0.0.1:" + std::to_string(b_udp)};
        args.insert(args.end(), opts.begin(), opts.end());
        if (!relay.launch(UDP_RELAY_PATH, args)) {
            return -1;
        }
        Event ready(relay.wait_event("ready"));
        return ready.ev != nullptr ? num(ready, "port") : -1;
    }

    // a connects by method 5 to udp_port and sends the first command;
    // returns b's name for the accepted connection.
    std::string connect(int udp_port, const std::string &first = KEEPALIVE_CMD,
                        int expect_method = 4) {
        a.command("connect c1 40 127.0.0.1 " + std::to_string(b_tcp) + " " +
                  std::to_string(udp_port) + " " + b_peer);
        Event con(a.wait_any({"connected"}, "c1", 30000));
        EXPECT_NE(nullptr, con.ev);
        EXPECT_EQ(0, num(con, "err"));
        EXPECT_EQ(5, num(con, "method"));
        EXPECT_EQ(2, num(con, "kind"));
        a.command("sendhex c1 " + first);
        Event acc(b.wait_event("accepted", 30000));
        EXPECT_NE(nullptr, acc.ev);
        EXPECT_EQ(expect_method, num(acc, "method"));
        EXPECT_EQ(first, str(acc, "first"));
        Event hs(a.wait_any({"sent"}, "c1", 30000));
        EXPECT_NE(nullptr, hs.ev);
        return str(acc, "cid");
    }

    // from sends n bytes to to (connection names on each side) and the
    // receiver's SHA-1 matches the sender's.
    void transfer(NodeHost &from, const std::string &fcid, NodeHost &to, const std::string &tcid,
                  const char *how, double n, int timeout_ms) {
        to.command("expect " + tcid + " " + std::to_string((long long)n));
        to.command("clock");  // commands run in order: the expect is in place
        Event barrier(to.wait_event("clock"));
        ASSERT_NE(nullptr, barrier.ev);
        from.command(std::string(how) + " " + fcid + " " + std::to_string((long long)n) + " 11");
        Event got(to.wait_any({"received", "error"}, tcid, timeout_ms));
        ASSERT_NE(nullptr, got.ev) << how;
        ASSERT_EQ("received", str(got, "event")) << num(got, "err");
        Event sent(from.wait_any({"sent", "error"}, fcid, 30000));
        ASSERT_NE(nullptr, sent.ev);
        ASSERT_EQ("sent", str(sent, "event"));
        EXPECT_EQ(n, dnum(sent, "bytes"));
        EXPECT_EQ(n, dnum(got, "bytes"));
        EXPECT_EQ(str(sent, "sha1"), str(got, "sha1"));
    }
};

TEST_F(Rudp, SixteenMiBEachWayBySendAndBySendData) {
    start_nodes();
    std::string bcid = connect(b_udp);
    transfer(a, "c1", b, bcid, "send", MIB16, 120000);
    transfer(b, bcid, a, "c1", "send_data", MIB16, 120000);
    EXPECT_EQ("127.0.0.1", peer_ip(a, "c1"));
    EXPECT_EQ("127.0.0.1", peer_ip(b, bcid));
}

// A node whose own address is private reports accepted connections as
// method 6.
TEST_F(Rudp, PrivateNodeAcceptsAsMethodSix) {
    start_nodes({}, {"--local-ip", "10.0.0.2"});
    std::string bcid = connect(b_udp, KEEPALIVE_CMD, 6);
    transfer(a, "c1", b, bcid, "send", 65536, 30000);
}

// A monitor query of 133 bytes as the first command: one packet, whole, to
// the monitor handler.
TEST_F(Rudp, MonitorQueryOf133BytesReachesTheMonitorHandler) {
    start_nodes();
    std::string body(125 * 2, '0');
    body.replace(0, 2, "82");  // type 130, then 124 bytes of text
    std::string first = "3e0000007d000000" + body;
    ASSERT_EQ(133u * 2, first.size());
    a.command("connect c1 40 127.0.0.1 " + std::to_string(b_tcp) + " " + std::to_string(b_udp) +
              " " + b_peer);
    Event con(a.wait_any({"connected"}, "c1", 30000));
    ASSERT_EQ(0, num(con, "err"));
    a.command("sendhex c1 " + first);
    Event acc(b.wait_event("accepted", 30000));
    ASSERT_NE(nullptr, acc.ev);
    EXPECT_EQ("monitor", str(acc, "handler"));
    EXPECT_EQ(1, num(acc, "monitor"));
    EXPECT_EQ(first, str(acc, "first"));
    EXPECT_EQ(4, num(acc, "method"));
}

// Through the relay, lossy, reordering and duplicating, byte-exact.
TEST_F(Rudp, SixteenMiBThroughALossyRelay) {
    start_nodes();
    for (const char *loss : {"1", "5"}) {
        SCOPED_TRACE(std::string("loss ") + loss);
        int port = start_relay(
            {"--loss", loss, "--dup", "1", "--reorder", "8", "--delay-ms", "1", "--seed", "3"});
        ASSERT_GT(port, 0);
        std::string bcid = connect(port);
        transfer(a, "c1", b, bcid, "send_data", MIB16, 240000);
        a.command("close c1");
        Event closed(a.wait_any({"closed"}, "c1", 10000));
        ASSERT_NE(nullptr, closed.ev);
        a.command("destroy c1");
        Event gone(a.wait_any({"destroyed"}, "c1", 10000));
        EXPECT_EQ(0, num(gone, "err"));
        relay.stop();
    }
}

// With the relay dropping everything, both sides report the silent peer
// (10243) once: a through its connected slot, b through its pending receive.
TEST_F(Rudp, SilentPeerIsReportedOnceOnBothSides) {
    start_nodes({"--clock-scale", "10"}, {"--clock-scale", "10"});
    int port = start_relay({});
    ASSERT_GT(port, 0);
    std::string bcid = connect(port);
    transfer(a, "c1", b, bcid, "send", 65536, 30000);
    relay.command("blackhole on");
    relay.command("stats");
    Event on(relay.wait_event("stats"));
    ASSERT_NE(nullptr, on.ev);
    // 60 s of node time are 6 s here.
    Event dead_a(a.wait_any({"connected"}, "c1", 30000));
    ASSERT_NE(nullptr, dead_a.ev);
    EXPECT_EQ(10243, num(dead_a, "err"));
    Event dead_b(b.wait_any({"error"}, bcid, 30000));
    ASSERT_NE(nullptr, dead_b.ev);
    EXPECT_EQ(10243, num(dead_b, "err"));
    // Once: a's pending receive fails as reset, and nothing says 10243 again.
    for (NodeHost *h : {&a, &b}) {
        for (;;) {
            Event later(h->wait_any({"connected", "error"}, h == &a ? "c1" : bcid, 2000));
            if (later.ev == nullptr) {
                break;
            }
            EXPECT_EQ(10254, num(later, "err"));
        }
    }
}

// Closing in mid-transfer: the peer's operations fail with 10254; locally
// the close is pending (11267) until one closed, and nothing follows the
// destroy.
TEST_F(Rudp, CloseInMidTransfer) {
    start_nodes();
    std::string bcid = connect(b_udp);
    b.command("expect " + bcid + " 268435456");
    a.command("send c1 268435456 5");
    for (int i = 0; i < 200; i++) {
        b.command("recv " + bcid);
        Event r(b.wait_event("recv"));
        if (r.ev != nullptr && dnum(r, "bytes") > 1e6) {
            break;
        }
        usleep(10000);
    }
    // Here the close lands between completions or on one on its way.
    a.command("close c1");
    Event closing(a.wait_any({"closing"}, "c1"));
    ASSERT_NE(nullptr, closing.ev);
    EXPECT_TRUE(num(closing, "err") == 0 || num(closing, "err") == 11267);
    Event closed(a.wait_any({"closed"}, "c1"));
    ASSERT_NE(nullptr, closed.ev);
    Event reset(b.wait_any({"error"}, bcid));
    ASSERT_NE(nullptr, reset.ev);
    EXPECT_EQ(10254, num(reset, "err"));
    a.command("destroy c1");
    Event gone(a.wait_any({"destroyed"}, "c1"));
    EXPECT_EQ(0, num(gone, "err"));
    Event late(a.wait_any({"closed", "sent", "error", "connected"}, "c1", 1000));
    EXPECT_EQ(nullptr, late.ev);
    // The host is still whole (a late callback would have ended it).
    a.command("clock");
    Event alive(a.wait_event("clock"));
    EXPECT_NE(nullptr, alive.ev);
}

// A close right after a send, whose completion is already on its way: the
// close is pending (11267), one closed follows, the send never reports.
TEST_F(Rudp, CloseWithACompletionOnItsWayIsPendingUntilClosed) {
    start_nodes();
    std::string bcid = connect(b_udp);
    a.command("sendclose c1 00112233");
    Event closing(a.wait_any({"closing"}, "c1"));
    ASSERT_NE(nullptr, closing.ev);
    EXPECT_EQ(11267, num(closing, "err"));
    Event closed(a.wait_any({"closed"}, "c1"));
    ASSERT_NE(nullptr, closed.ev);
    Event reset(b.wait_any({"error"}, bcid));
    ASSERT_NE(nullptr, reset.ev);
    EXPECT_EQ(10254, num(reset, "err"));
    Event late(a.wait_any({"closed", "sent", "error"}, "c1", 1000));
    EXPECT_EQ(nullptr, late.ev);
    a.command("destroy c1");
    Event gone(a.wait_any({"destroyed"}, "c1"));
    EXPECT_EQ(0, num(gone, "err"));
}

}  // namespace
