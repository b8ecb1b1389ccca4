// Real NATs: network namespaces made (and removed) by the test. A "wan"
// bridge carries localnet's super-node servers and a public node P; two
// routers masquerade a private node each (A behind natA, B behind natB).
// Nothing is joined to the root namespace. Needs root, iproute2 and nft.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "node_harness.h"
#include "node_transfer.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const double MIB4 = 4.0 * 1024 * 1024;
const char *const KEEPALIVE_CMD = "3e0000000100000069";
const char *const IP = "/usr/sbin/ip";

// Runs cmd through the shell with all output discarded. Success means std::system returned 0, so a
// failed command and a shell that could not start both give false.
bool sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespaces of one test, all named after this process.
class Lab {
  public:
    // The process id keeps the namespaces of test processes running side by side apart; with pid
    // 4321, name("wan") is "zt4321-wan".
    Lab() : prefix_("zt" + std::to_string(getpid()) + "-") {}
    // TearDown already calls remove(), which empties made_, so this only deletes something when
    // TearDown did not get that far.
    ~Lab() { remove(); }
    std::string name(const std::string &n) const { return prefix_ + n; }
    // A namespace is recorded only after it was created, so remove() never deletes one this Lab
    // did not make. If bringing up lo then fails, the namespace stays recorded and is still
    // deleted later.
    bool add(const std::string &n) {
        if (!sh(std::string(IP) + " netns add " + name(n))) {
            return false;
        }
        made_.push_back(name(n));
        return run(n, "ip link set lo up");
    }
    // cmd is appended unquoted, so the shell splits it into words. Callers that need one nft
    // argument with spaces or quotes wrap it in quotes themselves.
    bool run(const std::string &n, const std::string &cmd) {
        return sh(std::string(IP) + " netns exec " + name(n) + " " + cmd);
    }
    // A veth pair: end a in namespace na, end b in nb.
    bool veth(const std::string &na, const std::string &a, const std::string &nb,
              const std::string &b) {
        // Both ends are created in na and b is then moved to nb. The && chain stops at the first
        // failing step.
        return run(na, "ip link add " + a + " type veth peer name " + b) &&
               run(na, "ip link set " + b + " netns " + name(nb)) &&
               run(na, "ip link set " + a + " up") && run(nb, "ip link set " + b + " up");
    }
    // Errors from netns del are ignored. Clearing the list makes a second call do nothing.
    void remove() {
        for (const std::string &n : made_) {
            sh(std::string(IP) + " netns del " + n);
        }
        made_.clear();
    }

  private:
    std::string prefix_;
    // Full prefixed names of the namespaces created, in creation order.
    std::vector<std::string> made_;
};

// fully_random reaches both routers through build(), but lossy_a is passed as the lossy flag of
// natA only; natB always gets false.
struct NatOptions {
    bool fully_random = false;
    bool lossy_a = false;
};

class Netns : public ::testing::Test {
  protected:
    Lab lab;
    NodeHost sn, a, b, p;
    // mkdtemp in SetUp replaces the trailing X's; TearDown reads that to tell whether it ran.
    char dir[64] = "/tmp/zeph_netns_XXXXXX";
    Ready ra, rb, rp;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        if (access(IP, X_OK) != 0 || std::system("nft --version >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "iproute2 or nftables missing";
        }
        ASSERT_NE(nullptr, mkdtemp(dir));
    }

    // Nodes and the localnet servers are stopped before their namespaces are deleted.
    void TearDown() override {
        a.stop();
        b.stop();
        p.stop();
        sn.stop();
        lab.remove();
        // sizeof counts the terminating NUL, so the index is 16, the first X after the
        // 16-character prefix. It is still 'X' when SetUp skipped before mkdtemp, and then there
        // is no directory to remove.
        if (dir[sizeof "/tmp/zeph_netns_" - 1] != 'X') {
            EXPECT_EQ(0, std::system((std::string("rm -rf ") + dir).c_str()));
        }
    }

    // One router: wan side .wan_ip on the bridge, lan side 10.x.0.1, its
    // node at 10.x.0.2.
    bool router(const std::string &r, const std::string &node, const std::string &wan_ip, int x,
                const NatOptions &o, bool lossy) {
        std::string lan = "10." + std::to_string(x) + ".0.";
        // The name after its first three characters picks the interface names: "natA" gives wanA
        // and lanA, and the bridge end is wnatA.
        std::string wan_if = "wan" + r.substr(3);
        std::string lan_if = "lan" + r.substr(3);
        // Each step runs only if every earlier one succeeded. The escaped quotes reach nft as
        // plain double quotes around the interface name.
        bool ok =
            lab.add(r) && lab.add(node) && lab.veth("wan", "w" + r, r, wan_if) &&
            lab.run("wan", "ip link set w" + r + " master br0") &&
            lab.run(r, "ip addr add " + wan_ip + "/24 dev " + wan_if) &&
            lab.veth(r, lan_if, node, "eth0") &&
            lab.run(r, "ip addr add " + lan + "1/24 dev " + lan_if) &&
            lab.run(node, "ip addr add " + lan + "2/24 dev eth0") &&
            lab.run(node, "ip route add default via " + lan + "1") &&
            lab.run(r, "sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'") &&
            lab.run(r, "nft add table ip nat") &&
            lab.run(r,
                    "nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'") &&
            lab.run(r, "nft add rule ip nat post oifname \\\"" + wan_if + "\\\" masquerade" +
                           (o.fully_random ? " fully-random" : ""));
        // Unsolicited datagrams from the wan side are dropped before
        // conntrack keeps them, as a home router's firewall does: a kept
        // one would take the mapping a punch is about to use.
        ok = ok && lab.run(r, "nft add table ip filter") &&
             lab.run(
                 r,
                 "nft 'add chain ip filter pre { type filter hook prerouting priority -150 ; }'") &&
             lab.run(r,
                     "nft add rule ip filter pre iifname \\\"" + wan_if + "\\\" ct state new drop");
        // numgen random mod 100 yields 0 to 99, and lt 5 matches five of those values. About 5% of
        // the packets forwarded through this router are dropped, in both directions.
        if (ok && lossy) {
            ok = lab.run(
                     r,
                     "nft 'add chain ip filter loss { type filter hook forward priority 0 ; }'") &&
                 lab.run(r, "nft add rule ip filter loss numgen random mod 100 lt 5 drop");
        }
        return ok;
    }

    void build(const NatOptions &o = {}) {
        bool ok = lab.add("wan") && lab.run("wan", "ip link add br0 type bridge") &&
                  lab.run("wan", "ip link set br0 up");
        for (int i = 1; ok && i <= 6; i++) {
            ok = lab.run("wan", "ip addr add 198.51.100." + std::to_string(i) + "/24 dev br0");
        }
        ok = ok && lab.add("p") && lab.veth("wan", "wp", "p", "eth0") &&
             lab.run("wan", "ip link set wp master br0") &&
             lab.run("p", "ip addr add 198.51.100.20/24 dev eth0");
        ok = ok && router("natA", "a", "198.51.100.11", 1, o, o.lossy_a) &&
             router("natB", "b", "198.51.100.12", 2, o, false);
        // GTEST_SKIP inside a helper only returns from build(), so every caller checks IsSkipped()
        // before going on.
        if (!ok) {
            GTEST_SKIP() << "could not build the namespaces (no netns or nft support here)";
        }
        // The six server addresses and port 8000 passed here must match those given to each node
        // in start() and the port start() waits for.
        ASSERT_TRUE(sn.launch(
            IP, {"netns", "exec", lab.name("wan"), LOCALNET_PATH, "sn", "--nat", "198.51.100.1",
                 "--sn", "198.51.100.2", "--ping", "198.51.100.3", "--netcheck", "198.51.100.4",
                 "--netcheck2", "198.51.100.5", "--netcheck3", "198.51.100.6", "--port", "8000"}));
        Event ready(sn.wait_event("ready", 10000));
        ASSERT_NE(nullptr, ready.ev);
    }

    // The node is started inside its namespace through ip netns exec. Its ready event fills r with
    // its ports and peer id, then the helper polls until the node reports the super node.
    void start(NodeHost &h, const char *ns, int instance, const char *local_ip, Ready *r,
               const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"netns",
                                         "exec",
                                         lab.name(ns),
                                         NODE_HOST_PATH,
                                         "--cfg-dir",
                                         dir,
                                         "--instance",
                                         std::to_string(instance),
                                         "--accept",
                                         "sink",
                                         "--local-ip",
                                         local_ip,
                                         "--nat-server",
                                         "198.51.100.1:8000",
                                         "--ping-server",
                                         "198.51.100.3:8000",
                                         "--netcheck-server",
                                         "198.51.100.4:8000"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(h.launch(IP, args));
        Event ready(h.wait_event("ready", 20000));
        ASSERT_NE(nullptr, ready.ev);
        *r = {num(ready, "tcp_port"), num(ready, "udp_port"), str(ready, "peerid")};
        // A lost request to the NAT server is asked again after 15 s (at a
        // lossy NAT that happens), so allow for three attempts.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
        while (std::chrono::steady_clock::now() < deadline) {
            h.command("sn");
            Event s(h.wait_event("sn"));
            ASSERT_NE(nullptr, s.ev);
            // 8000 is the port given to localnet in build(); until it shows up, the node has not
            // yet learned its super node.
            if (num(s, "port") == 8000) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << ns << ": no super node";
    }

    // Polls timeout_s * 10 times with 100 ms pauses, so roughly timeout_s seconds plus the time
    // spent waiting for replies. It returns 0 when a reply is missing or no type arrived.
    int nat_type(NodeHost &h, int timeout_s) {
        for (int i = 0; i < timeout_s * 10; i++) {
            h.command("sn");
            Event s(h.wait_event("sn"));
            if (s.ev == nullptr) {
                return 0;
            }
            if (num(s, "nat_type") != 0) {
                return num(s, "nat_type");
            }
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }

    // from connects to (to_ip, ports of r) claiming cap; the accepted side's
    // connection name, or empty.
    std::string connect(NodeHost &from, NodeHost &to, const char *cap, const std::string &to_ip,
                        const Ready &r, int method, int accepted_method) {
        from.command(std::string("connect c1 ") + cap + " " + to_ip + " " +
                     std::to_string(r.tcp_port) + " " + std::to_string(r.udp_port) + " " + r.peer);
        // 90 s allows for the retries a connect through real NATs may need.
        Event con(from.wait_any({"connected"}, "c1", 90000));
        EXPECT_NE(nullptr, con.ev);
        // Any non-zero err fails the test here and yields an empty name, which the callers'
        // ASSERT_FALSE turns into a stop.
        if (con.ev == nullptr || num(con, "err") != 0) {
            ADD_FAILURE() << "connect failed: " << num(con, "err");
            return {};
        }
        EXPECT_EQ(method, num(con, "method"));
        // The accepting side is awaited only after data has been sent on c1.
        from.command("sendhex c1 " + std::string(KEEPALIVE_CMD));
        Event acc(to.wait_event("accepted", 30000));
        EXPECT_NE(nullptr, acc.ev);
        if (acc.ev == nullptr) {
            return {};
        }
        EXPECT_EQ(accepted_method, num(acc, "method"));
        Event sent(from.wait_any({"sent"}, "c1", 30000));
        EXPECT_NE(nullptr, sent.ev);
        return str(acc, "cid");
    }

    void transfer(NodeHost &from, const std::string &fcid, NodeHost &to, const std::string &tcid,
                  double n) {
        transfer_checked(from, fcid, to, tcid, n, 17, 180000, 60000);
    }

    void punch_and_move(const NatOptions &o) {
        build(o);
        if (IsSkipped()) {
            return;
        }
        start(a, "a", 1, "10.1.0.2", &ra);
        start(b, "b", 2, "10.2.0.2", &rb);
        // The target is natB's wan address, not b's lan address, so traffic crosses both NATs.
        std::string bcid = connect(a, b, "6b", "198.51.100.12", rb, 7, 6);
        ASSERT_FALSE(bcid.empty());
        transfer(a, "c1", b, bcid, MIB4);
        transfer(b, bcid, a, "c1", MIB4);
    }
};

TEST_F(Netns, PunchThroughTwoNatsMovesFourMiBEachWay) {
    punch_and_move({});
}

TEST_F(Netns, PunchSurvivesLossAtOneNat) {
    NatOptions o;
    o.lossy_a = true;
    punch_and_move(o);
}

// With fully-random masquerading, the attempt must end with err 10241. Exactly one failure must be
// counted at index 7, the number this file's punch test expects as the connecting side's method.
TEST_F(Netns, FullyRandomNatsDefeatThePunch) {
    NatOptions o;
    o.fully_random = true;
    build(o);
    if (IsSkipped()) {
        return;
    }
    // Both nodes run with --clock-scale, as in the NAT check test below.
    start(a, "a", 1, "10.1.0.2", &ra, {"--clock-scale", "5"});
    start(b, "b", 2, "10.2.0.2", &rb, {"--clock-scale", "5"});
    a.command("connect c1 6b 198.51.100.12 " + std::to_string(rb.tcp_port) + " " +
              std::to_string(rb.udp_port) + " " + rb.peer);
    Event con(a.wait_any({"connected"}, "c1", 60000));
    ASSERT_NE(nullptr, con.ev);
    EXPECT_EQ(10241, num(con, "err"));
    a.command("stats");
    Event st(a.wait_event("stats"));
    ASSERT_NE(nullptr, st.ev);
    cJSON *f = cJSON_GetObjectItem(st.ev, "failures");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, cJSON_GetArrayItem(f, 7)->valueint);
}

// P is reached at natA's wan address: first with cap 6b expecting methods 9/8, then with cap 2b
// expecting 11/10.
TEST_F(Netns, PublicNodeReachesAPrivateOneByBothBrokers) {
    build();
    if (IsSkipped()) {
        return;
    }
    start(a, "a", 1, "10.1.0.2", &ra);
    start(p, "p", 3, "198.51.100.20", &rp);
    std::string acid = connect(p, a, "6b", "198.51.100.11", ra, 9, 8);
    ASSERT_FALSE(acid.empty());
    transfer(p, "c1", a, acid, MIB4);
    transfer(a, acid, p, "c1", MIB4);
    // c1 is closed and destroyed, waiting for each event, before the second connect uses the name
    // c1 again.
    p.command("close c1");
    Event closed(p.wait_any({"closed"}, "c1", 30000));
    ASSERT_NE(nullptr, closed.ev);
    p.command("destroy c1");
    Event destroyed(p.wait_any({"destroyed"}, "c1", 30000));
    ASSERT_NE(nullptr, destroyed.ev);
    std::string acid2 = connect(p, a, "2b", "198.51.100.11", ra, 11, 10);
    ASSERT_FALSE(acid2.empty());
    transfer(p, "c1", a, acid2, MIB4);
    transfer(a, acid2, p, "c1", MIB4);
}

TEST_F(Netns, NatCheckTellsFilteringNatFromNone) {
    build();
    if (IsSkipped()) {
        return;
    }
    // A's router drops the third address's answer: 10 sends of 15 s each,
    // ten times faster on the scaled clock.
    start(a, "a", 1, "10.1.0.2", &ra, {"--clock-scale", "10"});
    start(p, "p", 3, "198.51.100.20", &rp);
    // P sits on the wan with its own address, so it expects -3. A, behind natA's drop rule, needs
    // the longer 60 s to settle on 0x20200.
    EXPECT_EQ(-3, nat_type(p, 20));
    EXPECT_EQ(0x20200, nat_type(a, 60));
}

}  // namespace
