// The own super node, the report to the ping server and the look-up of a
// peer's super node, against localnet's servers on the injected clock.
#include "sn_fixture.h"

namespace sn_test {
namespace {

// One callback result; tag is the user pointer given to lookup, so tests can tell which request
// was answered.
struct Answer {
    int32_t err;
    uint32_t ip;
    uint16_t port;
    int tag;
};
std::vector<Answer> g_answers;  // kernel thread only

// Appends in completion order, so an index in g_answers is the order in which answers arrived.
void on_peersn(int32_t err, uint32_t ip, uint16_t port, void *user) {
    g_answers.push_back({err, ip, port, (int)(intptr_t)user});
}

// Reads the vector on the kernel thread, where on_peersn writes it.
size_t answers() {
    size_t n = 0;
    on_kernel([&] { n = g_answers.size(); });
    return n;
}

std::vector<Answer> answers_copy() {
    std::vector<Answer> a;
    on_kernel([&] { a = g_answers; });
    return a;
}

// Returns the request id from ptl_get_peersn, which a test passes to ptl_get_peersn_cancel.
uint32_t lookup(int tag, const char *peer = PEER_ID) {
    uint32_t id = 0;
    on_kernel([&] {
        EXPECT_EQ(0, ptl_get_peersn((const uint8_t *)peer, on_peersn, (void *)(intptr_t)tag, &id));
    });
    return id;
}

// A ping period: the clock's wrap may cost the timer wheel a step or two.
bool about_45s(uint32_t took) {
    // Accepts 40000 < took <= 52000 ms: 45000 passes, 40000 and 52001 fail.
    return took > 40000 && took <= 52000;
}

// g_answers is global, so it is cleared after the base SetUp to start each test empty.
class OwnSn : public SnTest {
  protected:
    void SetUp() override {
        SnTest::SetUp();
        g_answers.clear();
    }
};

// With the NAT server silent, it is asked again every 15 s of the injected clock: after 14 s the
// count is unchanged, and one more second brings the next query.
TEST_F(OwnSn, SilentNatServerIsAskedEvery15s) {
    SnOptions o;
    o.knobs.nat_silent = true;
    start(o);
    ASSERT_TRUE(wait_seen("nat", 1, 1));
    for (size_t n = 2; n <= 3; n++) {
        step(14000);
        // Real time for the kernel to act on the clock step before checking that nothing was sent
        // early.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(n - 1, seen("nat", 1)) << "not before 15 s";
        step(1000);
        ASSERT_TRUE(wait_seen("nat", 1, n));
    }
    EXPECT_EQ(0u, seen("sn", 2)) << "no super node to ping";
}

// Three answered pings come about 45 s apart, then 19 unanswered pings, and the 20th tick goes
// back to the NAT server instead of pinging.
TEST_F(OwnSn, PingsKeepItAndTwentyUnansweredLoseIt) {
    start();
    wait_own_sn();
    EXPECT_EQ(1u, seen("nat", 1));
    // Answered pings every 45 s: the super node stays.
    for (size_t n = 2; n <= 4; n++) {
        ASSERT_TRUE(about_45s(step_until("sn", 2, n, 52000))) << n;
    }
    // An answered ping leaves no unanswered count behind.
    ASSERT_TRUE(kernel_wait_for([] { return g_sn.unanswered == 0; }));
    // Silent from now on: 19 more pings, then the 20th tick without an
    // answer asks the NAT server again, about 15 minutes later. The NAT
    // server stays silent too: its answer would name a super node that the
    // node pings at once, racing the count below.
    localnet::sn::SnKnobs k;
    k.sn_silent = true;
    k.nat_silent = true;
    servers->set_knobs(k);
    std::this_thread::sleep_for(100ms);
    for (size_t n = 5; n <= 4 + 19; n++) {
        ASSERT_TRUE(about_45s(step_until("sn", 2, n, 52000))) << n;
    }
    EXPECT_EQ(1u, seen("nat", 1));
    // The NAT query follows about one ping period after the 19th silent ping.
    EXPECT_TRUE(about_45s(step_until("nat", 1, 2, 52000)));
    EXPECT_EQ(4u + 19u, seen("sn", 2)) << "the 20th tick sends no ping";
}

// Only an answer carrying the own super node's id resets the unanswered count, even when it
// arrives out of turn.
TEST_F(OwnSn, OnlyItsOwnAnswerResetsTheCount) {
    start();
    wait_own_sn();
    ASSERT_TRUE(kernel_wait_for([] { return g_sn.unanswered == 0; }));
    localnet::sn::SnKnobs k;
    k.sn_silent = true;
    servers->set_knobs(k);
    std::this_thread::sleep_for(100ms);
    for (size_t n = 2; n <= 20; n++) {
        ASSERT_TRUE(about_45s(step_until("sn", 2, n, 52000))) << n;
    }
    // Pings 2 to 20 went unanswered: 19.
    on_kernel([] { EXPECT_EQ(19u, g_sn.unanswered); });
    uint16_t udp = 0;
    on_kernel([&] { ptl_get_udp_port(&udp); });
    // Another super node's answer changes nothing ...
    servers->send_from("sn", Cmd(253).id("SUPERNODE0000009").b, "127.0.0.1", udp);
    std::this_thread::sleep_for(200ms);
    on_kernel([] { EXPECT_EQ(19u, g_sn.unanswered); });
    // ... its own resets the count.
    servers->send_from("sn", Cmd(253).id(localnet::sn::SnServers::sn_peer_id()).b, "127.0.0.1",
                       udp);
    ASSERT_TRUE(kernel_wait_for([] { return g_sn.unanswered == 0; }));
    // After the reset, pinging continues with the 21st ping on the normal period.
    ASSERT_TRUE(about_45s(step_until("sn", 2, 21, 52000)));
    EXPECT_EQ(1u, seen("nat", 1));
}

// A 90-byte report of type 12 goes to the ping server at start and again after 60 s, and stop
// sends exactly one type 10 to the super node and one type 13 to the ping server.
TEST_F(OwnSn, ReportAtStartAndPerIntervalStopDatagrams) {
    start();
    wait_own_sn();
    ASSERT_TRUE(wait_seen("ping", 12, 1));
    auto obs = servers->observations();
    for (const auto &ob : obs) {
        if (ob.role == "ping" && ob.type == 12) {
            EXPECT_EQ(90u, ob.len);
            EXPECT_EQ(OWN_ID, ob.peer);
        }
    }
    step(60000);
    ASSERT_TRUE(wait_seen("ping", 12, 2));
    stop();
    ASSERT_TRUE(wait_seen("sn", 10, 1));
    ASSERT_TRUE(wait_seen("ping", 13, 1));
    // The extra wait makes sure stop's datagrams are sent once, not repeated.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1u, seen("sn", 10));
    EXPECT_EQ(1u, seen("ping", 13));
}

// The ping server under a host name, as deployed: one name the resolver knows.
const char *const PING_NAME = "ping.localnet.test";
// Counts only lookups of PING_NAME; other names go to the default resolver.
std::atomic<int> g_ping_lookups{0};

// PING_NAME resolves to loopback, where the ping server listens.
int ping_name_resolver(const char *name, uint32_t *addrs, uint32_t capacity, uint32_t *count) {
    if (std::strcmp(name, PING_NAME) != 0) {
        return vx_default_resolver(name, addrs, capacity, count);
    }
    g_ping_lookups.fetch_add(1);
    addrs[0] = inet_addr("127.0.0.1");
    *count = capacity > 0 ? 1 : 0;
    return 0;
}

// Restores the default resolver even when an ASSERT leaves the test early.
struct ResolverGuard {
    ResolverGuard() { vx_hook_set_resolver(ping_name_resolver); }
    ~ResolverGuard() { vx_hook_set_resolver(nullptr); }
};

// The stop report reuses the address resolved at start: no lookup happens at stop, and the report
// is 29 bytes with the node's own id.
TEST_F(OwnSn, StopReportGoesToThePingServerNamedByHost) {
    ResolverGuard guard;
    SnOptions o;
    o.ping_host = PING_NAME;
    start(o);
    ASSERT_TRUE(wait_seen("ping", 12, 1));
    int lookups = g_ping_lookups.load();
    EXPECT_GE(lookups, 1);
    stop();
    ASSERT_TRUE(wait_seen("ping", 13, 1));
    EXPECT_EQ(lookups, g_ping_lookups.load());  // none at stop
    for (const auto &ob : servers->observations()) {
        if (ob.role == "ping" && ob.type == 13) {
            EXPECT_EQ(29u, ob.len);
            EXPECT_EQ(OWN_ID, ob.peer);
        }
    }
}

// The info object gives the super node's address as the "sn_ip" string and the "sn_port" number.
TEST_F(OwnSn, InfoShowsTheSuperNode) {
    start();
    wait_own_sn();
    std::string ip;
    double port = 0;
    on_kernel([&] {
        cJSON *o = cJSON_CreateObject();
        ptl_fill_info(o);
        ip = cJSON_GetObjectItem(o, "sn_ip")->valuestring;
        port = cJSON_GetObjectItem(o, "sn_port")->valuedouble;
        cJSON_Delete(o);
    });
    EXPECT_EQ("127.0.0.1", ip);
    EXPECT_EQ(servers->sn_port(), (uint16_t)port);
}

// Same setup as OwnSn, grouped under its own name for the peer look-up tests.
class Lookup : public OwnSn {};

// A found answer is reused for 120 s: at 60 s the answer comes from the cache without a NAT query,
// and at 120001 ms a second query is sent.
TEST_F(Lookup, FoundAnswersAreCachedFor120s) {
    start();
    wait_own_sn();
    transport_test::UdpPeer peer;
    register_peer(peer);
    lookup(1);
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 1; }));
    Answer a = answers_copy()[0];
    EXPECT_EQ(0, a.err);
    EXPECT_EQ(inet_addr("127.0.0.1"), a.ip);
    EXPECT_EQ(servers->sn_port(), a.port);
    // Within 120 s: from the cache, later and without a datagram.
    step(60000);
    lookup(2);
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 2; }));
    EXPECT_EQ(0, answers_copy()[1].err);
    EXPECT_EQ(servers->sn_port(), answers_copy()[1].port);
    EXPECT_EQ(1u, seen("nat", 0));
    step(60001);
    lookup(3);
    ASSERT_TRUE(wait_seen("nat", 0, 2));
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 3; }));
}

// A silent NAT server gets five queries 10 s apart; after 10 s more the request fails with -1 and
// no sixth query is sent.
TEST_F(Lookup, FiveSendsThenTimedOut) {
    SnOptions o;
    start(o);
    wait_own_sn();
    localnet::sn::SnKnobs k;
    k.nat_silent = true;
    servers->set_knobs(k);
    std::this_thread::sleep_for(100ms);
    lookup(1);
    ASSERT_TRUE(wait_seen("nat", 0, 1));
    for (size_t n = 2; n <= 5; n++) {
        step(10000);
        ASSERT_TRUE(wait_seen("nat", 0, n));
    }
    EXPECT_EQ(0u, answers());
    step(10000);
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 1; }));
    EXPECT_EQ(-1, answers_copy()[0].err);
    EXPECT_EQ(5u, seen("nat", 0));
}

// The not-found error reaches the callback, and the next lookup queries the server again instead
// of using a cache.
TEST_F(Lookup, NotFoundIsNotCached) {
    SnOptions o;
    o.knobs.lookup_not_found = true;
    start(o);
    wait_own_sn();
    lookup(1);
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 1; }));
    EXPECT_EQ(10247, answers_copy()[0].err);
    lookup(2);
    ASSERT_TRUE(wait_seen("nat", 0, 2)) << "asked again";
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 2; }));
}

// Three lookups for one peer: cancelling the second completes it at once with -2 and its own tag,
// and a single found answer then completes the other two.
TEST_F(Lookup, OneAnswerServesBothAndCancelIsPerRequest) {
    SnOptions o;
    start(o);
    wait_own_sn();
    transport_test::UdpPeer peer;
    register_peer(peer);
    localnet::sn::SnKnobs k;
    k.nat_drop_first = 1000;  // hold the answers back
    servers->set_knobs(k);
    std::this_thread::sleep_for(100ms);
    lookup(1);
    uint32_t second = lookup(2);
    lookup(3);
    on_kernel([&] { EXPECT_EQ(0, ptl_get_peersn_cancel((const uint8_t *)PEER_ID, second)); });
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 1; }));
    EXPECT_EQ(-2, answers_copy()[0].err);
    EXPECT_EQ(2, answers_copy()[0].tag);
    // One found answer for the peer completes both others.
    uint16_t udp = 0;
    on_kernel([&] { ptl_get_udp_port(&udp); });
    Cmd ans(255);
    // A found answer that names PEER_ID and port 4242, sent from the NAT server's role to the
    // node's UDP port.
    ans.u8(1).u32(1).id("SUPERNODE0000001").addr("127.0.0.1", 4242).id(PEER_ID).u32(0);
    servers->send_from("nat", ans.b, "127.0.0.1", udp);
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 3; }));
    for (size_t i = 1; i < 3; i++) {
        EXPECT_EQ(0, answers_copy()[i].err);
        EXPECT_EQ(4242, answers_copy()[i].port);
    }
}

// An answer with no pending request is counted as unsolicited and leaves no cache entry, so a
// later lookup still queries.
TEST_F(Lookup, UnsolicitedAnswerCachesNothing) {
    SnOptions o;
    start(o);
    wait_own_sn();
    uint16_t udp = 0;
    on_kernel([&] { ptl_get_udp_port(&udp); });
    Cmd ans(255);
    ans.u8(1).u32(1).id("SUPERNODE0000001").addr("127.0.0.1", 4242).id(PEER_ID).u32(0);
    servers->send_from("nat", ans.b, "127.0.0.1", udp);
    ASSERT_TRUE(kernel_wait_for([] { return g_sn.stats.unsolicited > 0; }));
    lookup(1);
    ASSERT_TRUE(wait_seen("nat", 0, 1)) << "nothing was cached";
}

// A version-50 answer that does not name its peer is ignored while two requests are pending, and
// is accepted once only one request is left.
TEST_F(Lookup, AnOldAnswerServesOnlyALoneQuestion) {
    SnOptions o;
    o.knobs.nat_drop_first = 1000;  // the test answers
    start(o);
    uint16_t udp = 0;
    on_kernel([&] { ptl_get_udp_port(&udp); });
    // Version 50 does not say whom it answers.
    Cmd old(255, 50);
    old.u8(1).u32(1).id("SUPERNODE0000001").addr("127.0.0.1", 4242);
    lookup(1, PEER_ID);
    lookup(2, "OTHERPEER000003W");
    servers->send_from("nat", old.b, "127.0.0.1", udp);
    ASSERT_TRUE(kernel_wait_for([] { return g_sn.stats.unsolicited > 0; }));
    EXPECT_EQ(0u, answers()) << "two questions: it could be either";
    uint32_t second = 0;
    on_kernel([&] { second = g_sn.next_request_id; });
    on_kernel([&] { ptl_get_peersn_cancel((const uint8_t *)"OTHERPEER000003W", second); });
    // The cancel itself delivers the first answer; the second send of the old answer delivers the
    // second one, for tag 1.
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 1; }));
    servers->send_from("nat", old.b, "127.0.0.1", udp);
    ASSERT_TRUE(kernel_wait_for([] { return g_answers.size() == 2; }));
    EXPECT_EQ(1, answers_copy()[1].tag);
    EXPECT_EQ(0, answers_copy()[1].err);
    EXPECT_EQ(4242, answers_copy()[1].port);
}

// stop completes every pending request with -2 before it returns, so the vector is read without
// waiting.
TEST_F(Lookup, StopAnswersEveryRequest) {
    SnOptions o;
    o.knobs.nat_drop_first = 1000;
    start(o);
    lookup(1);
    lookup(2);
    stop();
    ASSERT_EQ(2u, g_answers.size());
    EXPECT_EQ(-2, g_answers[0].err);
    EXPECT_EQ(-2, g_answers[1].err);
}

}  // namespace
}  // namespace sn_test
