// Punches and brokers on the injected clock: how each attempt fails, what a
// close in the middle leaves behind, the passive halves against crafted
// relays, and the NAT check's second phase.
#include <climits>
#include <set>

#include "ptl/ptl_udp_cmd.h"
#include "sn_fixture.h"

namespace sn_test {
namespace {

using transport_test::Listener;
using transport_test::UdpPeer;
using zeph_test::close_socket;

// err starts at INT_MIN so that any real result, 0 included, differs from "not called".
struct Outcome {
    int calls = 0;
    int32_t err = INT_MIN;
};
Outcome g_out;  // kernel thread only
// The connection under test. connect() creates it, and it is destroyed in TearDown or at the end
// of each case while the node still runs.
ptl_connection *g_conn = nullptr;

void on_connected(ptl_connection *, int32_t err, uint32_t) {
    g_out.calls++;
    g_out.err = err;
}

Outcome outcome() {
    Outcome o;
    on_kernel([&] { o = g_out; });
    return o;
}

// Reads the per-method connect failure counter through ptl_get_stats on the kernel thread.
uint32_t failures(uint32_t method) {
    ptl_stats s;
    on_kernel([&] { ptl_get_stats(&s); });
    return s.connect_failures[method];
}

// Type-6 connect requests that reached the socket within ms.
std::vector<std::vector<uint8_t>> requests(UdpPeer &p, int ms) {
    std::vector<std::vector<uint8_t>> got;
    for (int i = 0; i < 64; i++) {
        std::vector<uint8_t> d = p.receive(ms);
        if (d.empty()) {
            break;
        }
        // Matches only datagrams of at least 9 bytes with type 6 in byte 4 and 0 in byte 5. Others
        // are read and dropped. The loop stops at 64 datagrams or at the first receive that times
        // out after ms.
        if (d.size() >= 9 && d[4] == 6 && d[5] == 0) {
            got.push_back(d);
        }
    }
    return got;
}

std::vector<std::vector<uint8_t>> of_type(UdpPeer &p, uint8_t type, int ms) {
    std::vector<std::vector<uint8_t>> got;
    for (int i = 0; i < 128; i++) {
        std::vector<uint8_t> d = p.receive(ms);
        if (d.empty()) {
            break;
        }
        // Matches any datagram of at least 5 bytes whose byte 4 is the type, reading at most 128.
        if (d.size() >= 5 && d[4] == type) {
            got.push_back(d);
        }
    }
    return got;
}

class Attempt : public SnTest {
  protected:
    void SetUp() override {
        SnTest::SetUp();
        g_out = Outcome();
        g_conn = nullptr;
    }
    void TearDown() override {
        // ptl_connection_destroy runs on the kernel thread, so it is called only while the node is
        // running.
        if (running && g_conn != nullptr) {
            on_kernel([] { ptl_connection_destroy(g_conn); });
            g_conn = nullptr;
        }
        SnTest::TearDown();
    }
    // Creates a connection, hooks on_connected, and aims it at PEER_ID on 127.0.0.1. It returns
    // ptl_connect's synchronous code, and the outcome arrives later in g_out.
    int connect(uint8_t cap) {
        int rc = 0;
        on_kernel([&] {
            ptl_connection_create(&g_conn);
            g_conn->slots.connected = on_connected;
            p2p_pipe_peer peer = {};
            std::memcpy(peer.peer_id, PEER_ID, 16);
            rc = ptl_connect(cap, g_conn, &peer, inet_addr("127.0.0.1"), 1, 1);
        });
        return rc;
    }
    // Starts the node with the given local address, waits for its own super node, registers the
    // peer, and then sets the knobs. The servers get 50 ms before the test connects.
    void start_with_peer(const char *local_ip, UdpPeer &peer, localnet::sn::SnKnobs k = {}) {
        SnOptions o;
        o.local_ip = local_ip;
        start(o);
        wait_own_sn();
        register_peer(peer);
        servers->set_knobs(k);
        std::this_thread::sleep_for(50ms);
    }
    // Steps the clock ms at a time; sees n datagrams of the type at the role
    // after each step and no outcome until the last one.
    void expect_rounds(const char *role, uint8_t type, uint32_t ms) {
        // With ms of 10000 the first datagram comes at the start and the second and third after
        // one and two steps, with no outcome yet. The third step ends the attempt with
        // PTL_ERR_CONNECT_FAILED and a single callback.
        ASSERT_TRUE(wait_seen(role, type, 1));
        for (size_t n = 2; n <= 3; n++) {
            step(ms);
            ASSERT_TRUE(wait_seen(role, type, n)) << n;
            EXPECT_EQ(0, outcome().calls);
        }
        step(ms);
        ASSERT_TRUE(kernel_wait_for([] { return g_out.calls > 0; }));
        EXPECT_EQ(3u, seen(role, type)) << "three sends in all";
        EXPECT_EQ(PTL_ERR_CONNECT_FAILED, outcome().err);
        EXPECT_EQ(1, outcome().calls);
    }
};

TEST_F(Attempt, PunchWithASilentSuperNodeFailsAfterThreeRequests) {
    UdpPeer peer;
    localnet::sn::SnKnobs k;
    k.sn_silent = true;
    start_with_peer("10.0.0.2", peer, k);
    ASSERT_EQ(0, connect(0x6B));
    on_kernel([] {
        EXPECT_EQ((uint32_t)PTL_METHOD_PUNCH, g_conn->method);
        EXPECT_EQ((uint32_t)PTL_KIND_UDT, g_conn->kind);
    });
    // Three type-3 requests, 10 s apart.
    expect_rounds("sn", 3, 10000);
    EXPECT_EQ(1u, failures(PTL_METHOD_PUNCH));
}

TEST_F(Attempt, PunchToAnUnreachablePeerFails) {
    UdpPeer peer;
    localnet::sn::SnKnobs k;
    // The attempt fails after a single type-3 request, with no retries.
    k.punch_flag_clear = true;
    start_with_peer("10.0.0.2", peer, k);
    ASSERT_EQ(0, connect(0x6B));
    ASSERT_TRUE(kernel_wait_for([] { return g_out.calls > 0; }));
    EXPECT_EQ(PTL_ERR_CONNECT_FAILED, outcome().err);
    EXPECT_EQ(1u, seen("sn", 3));
    EXPECT_EQ(1u, failures(PTL_METHOD_PUNCH));
}

TEST_F(Attempt, PunchProbesEachDistinctPortThreeRounds) {
    UdpPeer p, q;
    localnet::sn::SnKnobs k;
    // p appears twice, so each distinct port gets exactly one type-6 request per round. After
    // three rounds 5 s apart the attempt fails, and no fourth request reaches p.
    k.punch_ports = {p.port, q.port, p.port};
    start_with_peer("10.0.0.2", p, k);
    ASSERT_EQ(0, connect(0x6B));
    for (int round = 1; round <= 3; round++) {
        EXPECT_EQ(1u, requests(p, 300).size()) << "round " << round;
        EXPECT_EQ(1u, requests(q, 300).size()) << "round " << round;
        EXPECT_EQ(0, outcome().calls);
        step(5000);
    }
    ASSERT_TRUE(kernel_wait_for([] { return g_out.calls > 0; }));
    EXPECT_EQ(PTL_ERR_CONNECT_FAILED, outcome().err);
    EXPECT_TRUE(requests(p, 100).empty());
    EXPECT_EQ(1u, failures(PTL_METHOD_PUNCH));
}

TEST_F(Attempt, SilentBrokersFailAfterThreeRequests) {
    struct Case {
        uint8_t cap;
        uint8_t type;
        uint32_t method;
    } cases[] = {{0x6B, 134, PTL_METHOD_UDP_BROKER}, {0x2B, 130, PTL_METHOD_TCP_BROKER}};
    UdpPeer peer;  // the target: told, and silent
    start_with_peer("127.0.0.1", peer);
    for (const Case &c : cases) {
        g_out = Outcome();
        ASSERT_EQ(0, connect(c.cap));
        on_kernel([&] { EXPECT_EQ(c.method, g_conn->method); });
        expect_rounds("sn", c.type, 6000);
        EXPECT_EQ(1u, failures(c.method));
        // Destroyed before the next case creates a new g_conn.
        on_kernel([] { ptl_connection_destroy(g_conn); });
        g_conn = nullptr;
    }
}

TEST_F(Attempt, LookupNotFoundFailsTheConnect) {
    UdpPeer peer;
    localnet::sn::SnKnobs k;
    // The look-up fails before any type-3 request is sent, and it is still counted as a punch
    // failure.
    k.lookup_not_found = true;
    start_with_peer("10.0.0.2", peer, k);
    ASSERT_EQ(0, connect(0x6B));
    ASSERT_TRUE(kernel_wait_for([] { return g_out.calls > 0; }));
    EXPECT_EQ(PTL_ERR_CONNECT_FAILED, outcome().err);
    EXPECT_EQ(0u, seen("sn", 3));
    EXPECT_EQ(1u, failures(PTL_METHOD_PUNCH));
}

TEST_F(Attempt, ClosedMidAttemptHearsNothingMore) {
    struct Case {
        uint8_t cap;
        const char *local_ip;
        bool in_lookup;
        uint8_t type;
    } cases[] = {{0x6B, "10.0.0.2", true, 3},    {0x6B, "10.0.0.2", false, 3},
                 {0x6B, "127.0.0.1", true, 134}, {0x6B, "127.0.0.1", false, 134},
                 {0x2B, "127.0.0.1", true, 130}, {0x2B, "127.0.0.1", false, 130}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.local_ip) + (c.in_lookup ? " in look-up" : " in retries") +
                     " type " + std::to_string(c.type));
        UdpPeer peer;
        localnet::sn::SnKnobs k;
        k.nat_silent = c.in_lookup;
        k.sn_silent = true;
        start_with_peer(c.local_ip, peer, k);
        g_out = Outcome();
        ASSERT_EQ(0, connect(c.cap));
        if (c.in_lookup) {
            ASSERT_TRUE(wait_seen("nat", 0, 1));
        } else {
            ASSERT_TRUE(wait_seen("sn", c.type, 1));
        }
        on_kernel([] {
            // The close may finish at once or report pending; both are accepted.
            int rc = ptl_close(g_conn);
            EXPECT_TRUE(rc == 0 || rc == PTL_ERR_CLOSE_PENDING);
        });
        // The clock moves far enough for every retry to fire if the attempt were still live. None
        // fires, and no callback arrives.
        step(10000, 7);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(0, outcome().calls);
        // A close during the look-up leaves no request sent; a close during the retries leaves
        // only the first.
        EXPECT_EQ(c.in_lookup ? 0u : 1u, seen("sn", c.type));
        EXPECT_EQ(1u, seen("nat", 0)) << "the look-up was cancelled";
        on_kernel([] { ptl_connection_destroy(g_conn); });
        g_conn = nullptr;
        // Each case starts its own node and servers, so both are stopped before the next case.
        stop();
        servers->stop();
    }
}

TEST_F(Attempt, PrivateNodeHasNoMethodForAPeerWithoutUdp) {
    UdpPeer peer;
    start_with_peer("10.0.0.2", peer);
    // A private node and a peer without UDP: connect fails at once with -1, and no look-up reaches
    // the nat server.
    EXPECT_EQ(-1, connect(0x2B));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(0u, seen("nat", 0));
    EXPECT_EQ(0, outcome().calls);
}

class Passive : public Attempt {
  protected:
    // Filled by begin() on the kernel thread.
    uint16_t udp = 0;
    uint16_t tcp = 0;
    void begin(const char *local_ip = "10.0.0.3") {
        SnOptions o;
        o.local_ip = local_ip;
        start(o);
        wait_own_sn();
        on_kernel([&] {
            ptl_get_udp_port(&udp);
            ptl_get_tcp_port(&tcp);
        });
    }
    // Sends as the "sn" server to the node's UDP port, the only source from which relays are
    // taken.
    void relay(const std::vector<uint8_t> &b) { servers->send_from("sn", b, "127.0.0.1", udp); }
};

// A type-4 relay naming PEER_ID, the requester's address and port, and udt_id.
std::vector<uint8_t> punch_relay(uint16_t udt_id, uint16_t port) {
    return Cmd(4).id(PEER_ID).addr("127.0.0.1", port).u16(udt_id).u32(0).u16(0).u16(0).b;
}

TEST_F(Passive, RepeatedPunchRelayAnswersThreeTimes) {
    begin();
    UdpPeer requester;
    // The same relay twice must still give one series of answers: three type-5 answers 5 s apart.
    relay(punch_relay(77, requester.port));
    relay(punch_relay(77, requester.port));
    for (int n = 1; n <= 3; n++) {
        auto fives = of_type(requester, 5, 300);
        ASSERT_EQ(1u, fives.size()) << n;
        ptl_cmd_punch_answer a;
        ASSERT_EQ(0, ptl_cmd_decode_punch_answer(fives[0].data(), (uint32_t)fives[0].size(), &a));
        EXPECT_EQ(0, std::memcmp(a.sender, OWN_ID, 16));
        EXPECT_EQ(0, a.remote_id);
        // The answer echoes the relayed udt_id 77.
        EXPECT_EQ(77, a.own_udt_id);
        step(5000);
    }
    // One more step shows that no fourth answer follows.
    step(5000);
    EXPECT_TRUE(of_type(requester, 5, 300).empty());
}

TEST_F(Passive, PunchRelaysAreBoundedAndTakenOnlyFromTheOwnSuperNode) {
    begin();
    UdpPeer requester;
    std::vector<uint8_t> r = punch_relay(5, requester.port);
    // From another address: dropped. (Wine sends from 127.0.0.1 whatever
    // loopback address a socket is bound to, so there is no other sender.)
    if (!zeph_test::kWindows || zeph_test::second_loopback_address_usable()) {
        uint16_t other_port = 0;
        int other = transport_test::bound_socket(SOCK_DGRAM, inet_addr("127.0.0.2"), &other_port);
        ASSERT_NE(other_port, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(udp);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        sendto(other, (const char *)r.data(), r.size(), 0, (sockaddr *)&to, sizeof to);
        close_socket(other);
        EXPECT_TRUE(of_type(requester, 5, 300).empty());
    }
    // 65 distinct requesters: 64 are answered.
    for (uint16_t id = 1; id <= 65; id++) {
        relay(punch_relay(id, requester.port));
    }
    // All 65 relays share one port and differ only in udt id; the 65th is not answered.
    EXPECT_EQ(64u, of_type(requester, 5, 300).size());
}

TEST_F(Passive, RepeatedUdpBrokerRelayMakesOneConnection) {
    begin();
    UdpPeer requester;
    // A type-135 relay carrying sequence 0x1234 and the requester's address.
    std::vector<uint8_t> r = Cmd(135).u32(0x1234).addr("127.0.0.1", requester.port).id(PEER_ID).b;
    relay(r);
    relay(r);
    std::set<uint16_t> senders;
    auto first = requests(requester, 300);
    for (int i = 0; i < 2; i++) {
        step(4000);
        auto more = requests(requester, 300);
        first.insert(first.end(), more.begin(), more.end());
    }
    for (const auto &d : first) {
        uint16_t sender = 0, receiver = 0;
        // Bytes 9–10 and 11–12 of each request hold the sender and receiver ids. A single sender
        // id across the request and its retries, 4 s apart, shows that the second relay started no
        // second connection.
        std::memcpy(&sender, d.data() + 9, 2);
        std::memcpy(&receiver, d.data() + 11, 2);
        senders.insert(sender);
        EXPECT_EQ(0x1234, receiver);
    }
    EXPECT_GE(first.size(), 2u) << "the request and its retries";
    EXPECT_EQ(1u, senders.size());
}

TEST_F(Passive, RepeatedTcpBrokerRelayConnectsBackOnce) {
    begin();
    Listener l;
    std::vector<uint8_t> r = Cmd(131).u32(55).addr("127.0.0.1", l.port).b;
    relay(r);
    relay(r);
    ASSERT_EQ(1, zeph_test::wait_readable(l.fd, 5000));
    int c = (int)accept(l.fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    zeph_test::set_recv_timeout(c, 5000);
    uint8_t hello[PTL_TCP_HELLO_SIZE];
    // MSG_WAITALL waits for the whole hello, which must decode to the relayed sequence 55.
    ASSERT_EQ((long)sizeof hello, (long)recv(c, (char *)hello, sizeof hello, MSG_WAITALL));
    uint32_t seq = 0;
    ASSERT_EQ(0, ptl_cmd_decode_tcp_hello(hello, sizeof hello, &seq));
    EXPECT_EQ(55u, seq);
    // A second connect-back would make the listener readable again within 500 ms.
    EXPECT_EQ(0, zeph_test::wait_readable(l.fd, 500)) << "no second connect-back";
    // Anything but an acceptance closes it.
    uint8_t ack[PTL_TCP_ACK_SIZE];
    ptl_cmd_encode_tcp_ack(ack, 0);
    send(c, (const char *)ack, sizeof ack, zeph_test::kNoSigPipe);
    EXPECT_TRUE(transport_test::raw_peer_closed(c));
    close_socket(c);
}

TEST_F(Passive, SilentRequesterFreesTheConnectBackSlot) {
    begin();
    Listener l;
    listen(l.fd, 64);  // room for every connect-back at once
    for (uint32_t seq = 1; seq <= 17; seq++) {
        relay(Cmd(131).u32(seq).addr("127.0.0.1", l.port).b);
    }
    // Sixteen connect-backs at most; each waits 15 s for its answer.
    std::vector<int> fds;
    // Accepts until 17 connections are taken or 1.5 s pass without a new one.
    while (fds.size() < 17 && zeph_test::wait_readable(l.fd, 1500) == 1) {
        fds.push_back((int)accept(l.fd, nullptr, nullptr));
    }
    EXPECT_EQ(16u, fds.size());
    // One 15-s step expires the wait of every pending connect-back.
    step(15000);
    for (int fd : fds) {
        zeph_test::set_recv_timeout(fd, 5000);
        uint8_t hello[PTL_TCP_HELLO_SIZE];
        // Each connect-back sent its hello before being closed.
        EXPECT_EQ((long)sizeof hello, (long)recv(fd, (char *)hello, sizeof hello, MSG_WAITALL));
        EXPECT_TRUE(transport_test::raw_peer_closed(fd));
        close_socket(fd);
    }
    // The slots are free again.
    relay(Cmd(131).u32(99).addr("127.0.0.1", l.port).b);
    EXPECT_EQ(1, zeph_test::wait_readable(l.fd, 5000));
    int again = (int)accept(l.fd, nullptr, nullptr);
    EXPECT_GE(again, 0);
    close_socket(again);
}

TEST_F(Passive, UnknownOrForgedTcpBrokerAnswerIsClosedUnanswered) {
    begin("127.0.0.1");
    uint8_t hello[PTL_TCP_HELLO_SIZE];
    // One hello carries sequence 999, which was never relayed; the other carries sequence 1 with
    // its last byte altered.
    ptl_cmd_encode_tcp_hello(hello, 999);
    uint8_t forged[PTL_TCP_HELLO_SIZE];
    ptl_cmd_encode_tcp_hello(forged, 1);
    forged[PTL_TCP_HELLO_SIZE - 1] ^= 0x40;
    for (const uint8_t *h : {hello, forged}) {
        int fd = transport_test::raw_connect(tcp);
        ASSERT_GE(fd, 0);
        transport_test::raw_send(fd, std::vector<uint8_t>(h, h + PTL_TCP_HELLO_SIZE));
        uint8_t b[16];
        // recv returns 0 on an orderly close, so no reply byte may come first.
        EXPECT_EQ(0, recv(fd, (char *)b, sizeof b, 0)) << "closed without a byte";
        close_socket(fd);
    }
}

TEST_F(Attempt, NatCheckBehindAFilteringNat) {
    SnOptions o;
    o.local_ip = "10.0.0.2";
    o.knobs.netcheck_third_silent = true;
    start(o);
    // The first request reaches both netcheck servers. Only netcheck2 then repeats every 15 s, ten
    // times in all.
    ASSERT_TRUE(wait_seen("netcheck", 19, 1));
    ASSERT_TRUE(wait_seen("netcheck2", 19, 1));
    for (size_t n = 2; n <= 10; n++) {
        step(15000);
        ASSERT_TRUE(wait_seen("netcheck2", 19, n)) << n;
    }
    int32_t nat = 0;
    on_kernel([&] { ptl_get_nat_type(&nat); });
    // After nine steps the second phase has not ended, and the NAT type is still 0.
    EXPECT_EQ(0, nat);
    // The tenth step ends it as PTL_NAT_FILTERING, and the node stays private.
    step(15000);
    ASSERT_TRUE(kernel_wait_for([&] {
        ptl_get_nat_type(&nat);
        return nat == PTL_NAT_FILTERING;
    }));
    EXPECT_EQ(10u, seen("netcheck2", 19));
    EXPECT_EQ(1u, seen("netcheck", 19));
    EXPECT_EQ(1, env_is_private_address()) << "still behind a NAT";
}

// Seen from outside at its own private address: the check clears the private
// flag, and the capability told to the manager and the hub follows it even
// when it was asked for before the answer came.
TEST_F(Attempt, NatCheckThatClearsThePrivateFlagMakesTheCapabilityPublic) {
    SnOptions o;
    o.local_ip = "10.0.0.2";
    // The netcheck server is silent at first and reports the node's own local address as its
    // outside address.
    o.knobs.netcheck_silent = true;
    o.knobs.netcheck_external = "10.0.0.2";
    start(o);
    ASSERT_TRUE(wait_seen("netcheck", 19, 1));
    EXPECT_EQ(1, env_is_private_address());
    // The capability is 0x6b while private and must become 0x6a once the check answers.
    EXPECT_EQ(0x6b, env_get_peer_capability());
    localnet::sn::SnKnobs answering = o.knobs;
    answering.netcheck_silent = false;
    // Only the retry after the next 15-s step gets an answer.
    servers->set_knobs(answering);
    step(15000);
    ASSERT_TRUE(wait_seen("netcheck", 19, 2));
    int32_t nat = 0;
    ASSERT_TRUE(kernel_wait_for([&] {
        ptl_get_nat_type(&nat);
        return nat == PTL_NAT_NONE;
    }));
    EXPECT_EQ(0, env_is_private_address());
    EXPECT_EQ(0x6a, env_get_peer_capability());
}

TEST_F(Attempt, NatCheckIgnoresForeignAnswers) {
    struct Case {
        bool bad_check;
        bool bad_status;
    } cases[] = {{true, false}, {false, true}};
    for (const Case &c : cases) {
        SnOptions o;
        o.local_ip = "127.0.0.1";
        o.knobs.netcheck_bad_check = c.bad_check;
        o.knobs.netcheck_bad_status = c.bad_status;
        start(o);
        ASSERT_TRUE(wait_seen("netcheck", 19, 1));
        step(15000);
        ASSERT_TRUE(wait_seen("netcheck", 19, 2)) << "still asking";
        // Starts at 1 so that a read which writes nothing fails the check.
        int32_t nat = 1;
        on_kernel([&] { ptl_get_nat_type(&nat); });
        EXPECT_EQ(0, nat);
        stop();
        servers->stop();
    }
}

}  // namespace
}  // namespace sn_test
