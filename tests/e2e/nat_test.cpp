// Two node_host processes that reach each other through localnet's super
// nodes on loopback: hole punching (7, accepted as 6), the UDP broker (9,
// accepted as 8) and the TCP broker (11, accepted as 10), a method that
// cannot be, and the NAT check. A node told it has a private address
// behaves as one behind a NAT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "localnet/lib/sn_servers.h"
#include "node_harness.h"
#include "node_transfer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const double MIB = 1024.0 * 1024;
const char *const KEEPALIVE_CMD = "3e0000000100000069";

class Nat : public ::testing::Test {
  protected:
    char dir[64] = "/tmp/zeph_nat_XXXXXX";
    localnet::sn::SnServers servers;
    NodeHost a, b;
    Ready ra, rb;

    void SetUp() override {
        ASSERT_NE(nullptr, mkdtemp(dir));
        std::string error;
        ASSERT_TRUE(servers.start(&error)) << error;
    }
    void TearDown() override {
        a.stop();
        b.stop();
        servers.stop();
        std::string cmd = std::string("rm -rf ") + dir;
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }

    std::vector<std::string> server_args(const char *local_ip) {
        return {"--local-ip",        local_ip,
                "--nat-server",      "127.0.0.1:" + std::to_string(servers.nat_port()),
                "--ping-server",     "127.0.0.1:" + std::to_string(servers.ping_port()),
                "--netcheck-server", "127.0.0.1:" + std::to_string(servers.netcheck_port())};
    }

    // Starts the node and waits until it knows its own super node.
    void start_one(NodeHost &h, int instance, const char *local_ip, Ready *r) {
        ASSERT_TRUE(start_node(h, dir, instance, "sink", server_args(local_ip), r));
        for (int i = 0; i < 200; i++) {
            h.command("sn");
            Event sn(h.wait_event("sn"));
            ASSERT_NE(nullptr, sn.ev);
            if (num(sn, "port") != 0) {
                EXPECT_EQ(servers.sn_port(), num(sn, "port"));
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "no super node";
    }

    // The node's NAT type once it is known (0 when none came in time).
    int nat_type(NodeHost &h) {
        for (int i = 0; i < 300; i++) {
            h.command("sn");
            Event sn(h.wait_event("sn"));
            if (sn.ev == nullptr) {
                return 0;
            }
            if (num(sn, "nat_type") != 0) {
                return num(sn, "nat_type");
            }
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    void start_nodes(const char *a_ip, const char *b_ip) {
        start_one(a, 1, a_ip, &ra);
        start_one(b, 2, b_ip, &rb);
    }

    // a connects to b claiming capability cap; returns b's name for the
    // accepted connection (empty when the connect failed as expected).
    std::string connect(const char *cap, int method, int accepted_method) {
        a.command(std::string("connect c1 ") + cap + " 127.0.0.1 " + std::to_string(rb.tcp_port) +
                  " " + std::to_string(rb.udp_port) + " " + rb.peer);
        Event con(a.wait_any({"connected"}, "c1", 60000));
        EXPECT_NE(nullptr, con.ev);
        if (con.ev == nullptr) {
            return {};
        }
        EXPECT_EQ(0, num(con, "err"));
        EXPECT_EQ(method, num(con, "method"));
        a.command("sendhex c1 " + std::string(KEEPALIVE_CMD));
        Event acc(b.wait_event("accepted", 30000));
        EXPECT_NE(nullptr, acc.ev);
        if (acc.ev == nullptr) {
            return {};
        }
        EXPECT_EQ(accepted_method, num(acc, "method"));
        EXPECT_EQ(KEEPALIVE_CMD, str(acc, "first"));
        Event sent(a.wait_any({"sent"}, "c1", 30000));
        EXPECT_NE(nullptr, sent.ev);
        return str(acc, "cid");
    }

    void transfer(NodeHost &from, const std::string &fcid, NodeHost &to, const std::string &tcid,
                  double n) {
        transfer_checked(from, fcid, to, tcid, n, 13, 60000, 30000);
    }

    void both_ways(const std::string &bcid) {
        transfer(a, "c1", b, bcid, MIB);
        transfer(b, bcid, a, "c1", MIB);
    }
};

TEST_F(Nat, PrivateToPrivatePunchesAHole) {
    start_nodes("10.0.0.2", "10.0.0.3");
    std::string bcid = connect("6b", 7, 6);
    ASSERT_FALSE(bcid.empty());
    both_ways(bcid);
    EXPECT_EQ(1u, servers.count("sn", 3)) << "one punch request";
}

TEST_F(Nat, PublicToPrivateByTheUdpBroker) {
    start_nodes("127.0.0.1", "10.0.0.3");
    std::string bcid = connect("6b", 9, 8);
    ASSERT_FALSE(bcid.empty());
    both_ways(bcid);
    EXPECT_EQ(1u, servers.count("sn", 134));
    // The same relay once more, with the connection up: nothing new.
    for (const auto &o : servers.observations()) {
        if (o.role == "sn" && o.type == 134) {
            std::vector<uint8_t> r;
            r.reserve(o.bytes.size() + 16);
            r.insert(r.end(), {59, 0, 0, 0, 135});
            r.insert(r.end(), o.bytes.begin() + 5, o.bytes.begin() + 9);  // sequence
            r.insert(r.end(), {127, 0, 0, 1});
            uint16_t port = (uint16_t)std::stoi(o.from.substr(o.from.find(':') + 1));
            r.push_back((uint8_t)port);
            r.push_back((uint8_t)(port >> 8));
            r.insert(r.end(), o.bytes.begin() + 35, o.bytes.end());  // the requester's id
            servers.send_from("sn", r, "127.0.0.1", (uint16_t)rb.udp_port);
        }
    }
    std::this_thread::sleep_for(500ms);
    b.command("stats");
    Event st(b.wait_event("stats"));
    ASSERT_NE(nullptr, st.ev);
    EXPECT_EQ(1, cJSON_GetArrayItem(cJSON_GetObjectItem(st.ev, "connects"), 8)->valueint)
        << "one connection for the sequence";
}

TEST_F(Nat, PublicToPrivateWithoutUdtByTheTcpBroker) {
    start_nodes("127.0.0.1", "10.0.0.3");
    std::string bcid = connect("2b", 11, 10);
    ASSERT_FALSE(bcid.empty());
    both_ways(bcid);
    EXPECT_EQ(1u, servers.count("sn", 130));
}

TEST_F(Nat, PrivateToPrivateWithoutUdpIsNoMethod) {
    start_nodes("10.0.0.2", "10.0.0.3");
    a.command("connect c1 2b 127.0.0.1 " + std::to_string(rb.tcp_port) + " " +
              std::to_string(rb.udp_port) + " " + rb.peer);
    Event con(a.wait_any({"connected"}, "c1", 10000));
    ASSERT_NE(nullptr, con.ev);
    EXPECT_EQ(-1, num(con, "err"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, servers.count("nat", 0)) << "no look-up";
}

TEST_F(Nat, NatCheckFromWhereTheNodeIsSeen) {
    // Seen at its own address: not behind a NAT. Seen elsewhere and
    // answered from a third address: a NAT that lets anyone in.
    start_nodes("127.0.0.1", "10.0.0.3");
    EXPECT_EQ(-3, nat_type(a));
    EXPECT_EQ(0x10100, nat_type(b));
    b.command("info");
    Event info(b.wait_event("info"));
    ASSERT_NE(nullptr, info.ev);
    cJSON *ptl = cJSON_GetObjectItem(info.ev, "ptl_info");
    ASSERT_NE(nullptr, ptl);
    EXPECT_EQ("127.0.0.1", str(ptl, "sn_ip"));
    EXPECT_EQ(servers.sn_port(), num(ptl, "sn_port"));
}

// Seen from outside at the private address it has: no NAT in between, so
// the node counts as public and brokers instead of punching.
TEST_F(Nat, ANodeSeenAtItsOwnAddressBrokersInsteadOfPunching) {
    localnet::sn::SnKnobs k;
    k.netcheck_external = "10.0.0.2";
    servers.set_knobs(k);
    start_nodes("10.0.0.2", "10.0.0.3");
    ASSERT_EQ(-3, nat_type(a));
    std::string bcid = connect("6b", 9, 8);
    ASSERT_FALSE(bcid.empty());
    transfer(a, "c1", b, bcid, 65536);
}

}  // namespace
