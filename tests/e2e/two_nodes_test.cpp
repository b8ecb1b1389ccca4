// Two node_host processes: connects by methods 1 and 3, 8 MiB each way
// byte-exact, and a close seen as 2249 on the other side; the host's expect,
// peerip and scaled clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "node_harness.h"

using namespace e2e;

namespace {

// Each test starts two hosts in a fresh temp directory: a as instance 1 in sink mode, and b as
// instance 2 with the mode b_accept() gives, which subclasses replace. Only b's TCP and UDP ports
// and peer string are kept for a to connect with; a's TCP port is kept only to check that it
// differs from b's.
class TwoNodes : public ::testing::Test {
  protected:
    // This is called from SetUp rather than the constructor, so the virtual call reaches the
    // subclass override ("echo" or "refuse").
    virtual const char *b_accept() const { return "sink"; }
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array, not a
    // string literal.
    char dir[64] = "/tmp/zeph_e2e_XXXXXX";
    NodeHost a, b;
    int a_tcp = 0, b_tcp = 0, b_udp = 0;
    std::string b_peer;

    void SetUp() override {
        ASSERT_NE(nullptr, mkdtemp(dir));
        Ready ra, rb;
        ASSERT_TRUE(start_node(a, dir, 1, "sink", {}, &ra));
        ASSERT_TRUE(start_node(b, dir, 2, b_accept(), {}, &rb));
        a_tcp = ra.tcp_port;
        b_tcp = rb.tcp_port;
        b_udp = rb.udp_port;
        b_peer = rb.peer;
        ASSERT_NE(a_tcp, b_tcp);
    }
    void TearDown() override {
        a.stop();
        b.stop();
        std::string cmd = std::string("rm -rf ") + dir;
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }

    // Polls host h until connection cid has received n bytes; the last recv event.
    cJSON *received(NodeHost &h, const std::string &cid, double n) {
        for (int i = 0; i < 600; i++) {
            h.command("recv " + cid);
            cJSON *ev = h.wait_event("recv");
            if (ev == nullptr || dnum(ev, "bytes") >= n || num(ev, "err") != 0) {
                return ev;
            }
            cJSON_Delete(ev);
            usleep(50000);
        }
        return nullptr;
    }
};

TEST_F(TwoNodes, MethodsOneAndThreeMoveEightMiBBothWays) {
    const double size = 8.0 * 1024 * 1024;
    struct Case {
        const char *cap;
        int method;
    } cases[] = {{"04", 1}, {"10", 3}};
    int accepted = 0;
    for (const Case &c : cases) {
        std::string cid = std::string("c") + c.cap;
        a.command("connect " + cid + " " + c.cap + " 127.0.0.1 " + std::to_string(b_tcp) + " " +
                  std::to_string(b_udp) + " " + b_peer);
        Event con(a.wait_event("connected"));
        ASSERT_NE(nullptr, con.ev);
        ASSERT_EQ(0, num(con, "err")) << c.cap;
        EXPECT_EQ(c.method, num(con, "method"));
        EXPECT_EQ(1, num(con, "kind"));

        // A keep-alive as the first command: the upload side takes it.
        a.command("sendhex " + cid + " 3e0000000100000069");
        Event acc(b.wait_event("accepted"));
        ASSERT_NE(nullptr, acc.ev);
        std::string bcid = str(acc, "cid");
        // b names accepted connections a1, a2, … in order, so the counter confirms that each case
        // produced a new accepted connection.
        EXPECT_EQ("a" + std::to_string(++accepted), bcid);
        EXPECT_EQ(2, num(acc, "method"));
        EXPECT_EQ("upload", str(acc, "handler"));
        EXPECT_EQ("3e0000000100000069", str(acc, "first"));
        // This consumes a's sent event for the keep-alive, so that the next wait for "sent"
        // matches the 8 MiB send and not this one.
        Event hs(a.wait_event("sent"));

        a.command("send " + cid + " 8388608 7");
        Event sa(a.wait_event("sent", 60000));
        ASSERT_NE(nullptr, sa.ev);
        EXPECT_EQ(size, dnum(sa, "bytes"));
        Event rb(received(b, bcid, size));
        ASSERT_NE(nullptr, rb.ev);
        EXPECT_EQ(size, dnum(rb, "bytes"));
        EXPECT_EQ(str(sa, "sha1"), str(rb, "sha1"));

        b.command("send_data " + bcid + " 8388608 9");
        Event sb(b.wait_event("sent", 60000));
        ASSERT_NE(nullptr, sb.ev);
        Event ra(received(a, cid, size));
        ASSERT_NE(nullptr, ra.ev);
        EXPECT_EQ(size, dnum(ra, "bytes"));
        EXPECT_EQ(str(sb, "sha1"), str(ra, "sha1"));
        // The seeds differ (7 and 9), so equal hashes in both directions could not come from the
        // same payload being reflected back.
        EXPECT_NE(str(sa, "sha1"), str(sb, "sha1"));

        a.command("close " + cid);
        Event closed(a.wait_event("closed"));
        EXPECT_NE(nullptr, closed.ev);
        Event err(b.wait_event("error"));
        ASSERT_NE(nullptr, err.ev);
        EXPECT_EQ(bcid, str(err, "cid"));
        EXPECT_EQ(2249, num(err, "err"));
        a.command("destroy " + cid);
        Event da(a.wait_event("destroyed"));
        EXPECT_EQ(0, num(da, "err"));
    }
}

class EchoNode : public TwoNodes {
  protected:
    const char *b_accept() const override { return "echo"; }
};

class RefusingNode : public TwoNodes {
  protected:
    const char *b_accept() const override { return "refuse"; }
};

// Because this is a free helper, a failing ASSERT here returns only from this function; the
// calling test carries on with a missing connection.
void connect_a_to_b(NodeHost &a, int b_tcp, int b_udp, const std::string &peer) {
    a.command("connect c1 04 127.0.0.1 " + std::to_string(b_tcp) + " " + std::to_string(b_udp) +
              " " + peer);
    Event con(a.wait_event("connected"));
    ASSERT_NE(nullptr, con.ev);
    ASSERT_EQ(0, num(con, "err"));
}

TEST_F(EchoNode, MonitorQueryReachesTheMonitorHandlerAndBytesComeBack) {
    connect_a_to_b(a, b_tcp, b_udp, b_peer);
    // A monitor query with an empty text.
    a.command("sendhex c1 3e000000050000008200000000");
    Event acc(b.wait_event("accepted"));
    ASSERT_NE(nullptr, acc.ev);
    EXPECT_EQ("monitor", str(acc, "handler"));
    EXPECT_EQ(1, num(acc, "monitor"));
    // Drains the sent event for the monitor query before the 65536-byte send, so the following
    // wait picks up the right one.
    Event hs(a.wait_event("sent"));
    a.command("send c1 65536 3");
    Event sent(a.wait_event("sent"));
    ASSERT_NE(nullptr, sent.ev);
    Event back(received(a, "c1", 65536));
    ASSERT_NE(nullptr, back.ev);
    EXPECT_EQ(65536, dnum(back, "bytes"));
    EXPECT_EQ(str(sent, "sha1"), str(back, "sha1"));
}

TEST_F(TwoNodes, ExpectAnswersOnArrivalAndOnFailure) {
    connect_a_to_b(a, b_tcp, b_udp, b_peer);
    a.command("sendhex c1 3e0000000100000069");
    Event acc(b.wait_event("accepted"));
    ASSERT_NE(nullptr, acc.ev);
    std::string bcid = str(acc, "cid");
    Event hs(a.wait_event("sent"));

    // Asked before the bytes come, then again once they are all there.
    b.command("expect " + bcid + " 1000000");
    // Commands run in order: the clock's answer means the expect is in place.
    b.command("clock");
    Event barrier(b.wait_event("clock"));
    ASSERT_NE(nullptr, barrier.ev);
    a.command("send_data c1 1000000 5");
    Event sent(a.wait_event("sent", 60000));
    ASSERT_NE(nullptr, sent.ev);
    EXPECT_EQ(1000000, dnum(sent, "bytes"));
    // wait_any filters by b's connection name and stops on either outcome, so a failed receive
    // shows up as an error event instead of a timeout.
    Event got(b.wait_any({"received", "error"}, bcid, 60000));
    ASSERT_NE(nullptr, got.ev);
    ASSERT_EQ("received", str(got, "event"));
    EXPECT_EQ(1000000, dnum(got, "bytes"));
    EXPECT_EQ(str(sent, "sha1"), str(got, "sha1"));
    // The bytes have already all arrived, so this second expect is answered straight from them,
    // with the same hash.
    b.command("expect " + bcid + " 1000000");
    Event again(b.wait_any({"received", "error"}, bcid));
    ASSERT_NE(nullptr, again.ev);
    EXPECT_EQ("received", str(again, "event"));
    EXPECT_EQ(str(sent, "sha1"), str(again, "sha1"));

    EXPECT_EQ("127.0.0.1", peer_ip(a, "c1"));
    EXPECT_EQ("127.0.0.1", peer_ip(b, bcid));

    // Pending when the peer closes, and asked after the failure.
    b.command("expect " + bcid + " 2000000");
    a.command("close c1");
    Event failed(b.wait_any({"received", "error"}, bcid));
    ASSERT_NE(nullptr, failed.ev);
    EXPECT_EQ("error", str(failed, "event"));
    EXPECT_EQ(2249, num(failed, "err"));
    // Asked after the failure, expect again reports 2249. The received field keeps the 1000000
    // bytes that arrived before the close.
    b.command("expect " + bcid + " 2000000");
    Event late(b.wait_any({"received", "error"}, bcid));
    ASSERT_NE(nullptr, late.ev);
    EXPECT_EQ("error", str(late, "event"));
    EXPECT_EQ(2249, num(late, "err"));
    EXPECT_EQ(1000000, dnum(late, "received"));
}

// The node's clock moves at least scale times the real time that passed
// between two readings.
double clock_advance(NodeHost &h) {
    h.command("clock");
    Event first(h.wait_event("clock"));
    usleep(200000);
    h.command("clock");
    Event second(h.wait_event("clock"));
    if (first.ev == nullptr || second.ev == nullptr) {
        return -1;
    }
    return dnum(second, "ms") - dnum(first, "ms");
}

TEST_F(TwoNodes, ClockScaleSpeedsUpTheNodeClock) {
    NodeHost fast;
    // Uses instance 3 in the same config directory so that it does not collide with a and b
    // (instances 1 and 2).
    ASSERT_TRUE(fast.start({"--cfg-dir", dir, "--instance", "3", "--clock-scale", "1000"}));
    Event ready(fast.wait_event("ready"));
    ASSERT_NE(nullptr, ready.ev);
    EXPECT_GE(clock_advance(fast), 200.0 * 1000);
    double plain = clock_advance(a);
    EXPECT_GE(plain, 200.0);
    // Reaching the scaled figure unscaled would take 200 s between readings.
    EXPECT_LT(plain, 200.0 * 1000);
    fast.stop();
}

TEST_F(RefusingNode, RefusedConnectionIsClosed) {
    connect_a_to_b(a, b_tcp, b_udp, b_peer);
    a.command("sendhex c1 3e0000000100000069");
    // b runs in refuse mode, so after a's first command a sees the connection fail with 2249, the
    // same code a peer close gives.
    Event err(a.wait_event("error"));
    ASSERT_NE(nullptr, err.ev);
    EXPECT_EQ(2249, num(err, "err"));
}

}  // namespace
