// The resource hub query: the request as the hub reads it, the answer's
// decoding and framing, and the query's life against localnet's hub.
#include <cstring>

#include "common/aes.h"
#include "common/mempool.h"
#include "tests/node/zeph_deploy/deploy_fixture.h"

namespace deploy_test {
namespace {

namespace hub = localnet::phub;

// The task id that every query passes in and every recorded answer must carry back.
constexpr uint64_t kTask = 4242;

// Answers the node's query callback saw, kernel thread to test thread.
struct Answer {
    uint64_t task;
    int32_t error;
    uint8_t result;
    std::vector<p2p_peer_info> peers;
};
// The answer callback runs on the kernel thread while the tests read on the test thread, so this
// lock guards g_answers.
std::mutex g_answers_lock;
std::vector<Answer> g_answers;

// Copies the peers into the Answer's own vector. The fourth argument is ignored.
void record_answer(uint64_t task, int32_t error, uint8_t result, uint32_t,
                   const p2p_peer_info *peers, uint32_t count) {
    std::lock_guard<std::mutex> g(g_answers_lock);
    g_answers.push_back({task, error, result, std::vector<p2p_peer_info>(peers, peers + count)});
}
// Returns a copy, so callers can look at the answers without holding the lock.
std::vector<Answer> answers() {
    std::lock_guard<std::mutex> g(g_answers_lock);
    return g_answers;
}

class HubQuery : public DeployTest {
  protected:
    // The answers are global and outlive a test, so they are cleared first. The endpoint and the
    // callback are installed on the kernel thread once the node is running.
    void SetUp() override {
        DeployTest::SetUp();
        {
            std::lock_guard<std::mutex> g(g_answers_lock);
            g_answers.clear();
        }
        start_node();
        const uint16_t port = hub.port();
        on_kernel([port] {
            phub_set_endpoint("127.0.0.1", port);
            phub_set_answer_fn(record_answer);
        });
    }

    // Returns the query id from phub_query_start. If the start fails, the id stays 0 and the
    // EXPECT fails.
    uint32_t query(const Bytes &gcid, const Bytes &cid, uint64_t size) {
        uint32_t id = 0;
        int rc = -1;
        on_kernel([&] { rc = phub_query_start(kTask, cid.data(), gcid.data(), size, &id); });
        EXPECT_EQ(rc, 0);
        return id;
    }

    uint32_t queries_left() {
        // This starts at 99, not 0, so that a value never filled in cannot satisfy a check for 0.
        uint32_t n = 99;
        on_kernel([&] { n = phub_query_count(); });
        return n;
    }
};

// The request as the hub reads it: the text byte for byte, every field,
// and the lengths with and without a cid.
TEST_F(HubQuery, RequestsAsTheHubReadsThem) {
    // The first case uses an all-zero cid and the second a real one. The real cid adds 20 bytes to
    // the plain length (106 to 126) and 16 bytes to the sent length (124 to 140).
    struct Case {
        Bytes cid;
        uint32_t plain, sent;
    } cases[] = {{Bytes(20, 0), 106, 124}, {gcid_of(9), 126, 140}};
    size_t n = 0;
    for (const Case &c : cases) {
        query(gcid_of(1), c.cid, 123456789);
        // n counts up with each query, so this waits for the hub to have seen the nth request.
        ASSERT_TRUE(hub.wait_requests(++n, 5000ms));
        hub::Request r = hub.requests().back();
        EXPECT_TRUE(r.fields_ok) << r.error;
        EXPECT_EQ(r.plain_length, c.plain);
        EXPECT_EQ(r.content_length, c.sent);
        EXPECT_EQ(r.gcid, gcid_of(1));
        // An all-zero cid reaches the hub as no cid at all.
        EXPECT_EQ(r.cid, c.cid == Bytes(20, 0) ? Bytes() : c.cid);
        EXPECT_EQ(r.file_size, 123456789u);
        // The lowest capability bit is masked off, and the rest must equal 0x6A.
        EXPECT_EQ(r.capability & 0xFE, 0x6Au);
        const std::string head =
            "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(hub.port()) +
            "\r\nContent-Length: " + std::to_string(c.sent) +
            "\r\nContent-Type: application/octet-stream\r\nConnection: "
            "Close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n";
        EXPECT_EQ(r.http_head, head);
    }
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Each query takes the next sequence number.
    EXPECT_EQ(reqs[1].sequence, reqs[0].sequence + 1);
    ASSERT_TRUE(wait_for([] { return answers().size() == 2; }));
    for (const Answer &a : answers()) {
        EXPECT_EQ(a.task, kTask);
        EXPECT_EQ(a.error, 0);
        // No peers were set for gcid_of(1), so both answers succeed with result 0 and no peers.
        EXPECT_EQ(a.result, 0);
        EXPECT_TRUE(a.peers.empty());
    }
    // Answered queries must be freed from the node's list.
    EXPECT_TRUE(wait_for([&] { return queries_left() == 0; }));
}

// The peers of an answer, over every way the hub can send it.
TEST_F(HubQuery, PeersArriveWhateverTheFraming) {
    // Peer a fills every field. Peer b uses the short form, and its UDP port must come back as 0.
    hub::Peer a;
    a.peer_id = "PEERAAAAAAAAAAAA";
    a.tcp_port = 4001;
    a.udp_port = 4002;
    a.a = 7;
    a.b = 9;
    a.capability = 0x04;
    hub::Peer b;
    b.peer_id = "PEERBBBBBBBBBBBB";
    b.tcp_port = 5001;
    b.capability = 0x6B;
    b.short_form = true;
    hub.set_peers(gcid_of(2), {a, b});
    // The hub delivers the same two-peer answer normally, split into single-byte pieces, and with
    // extra bytes. Each delivery must decode identically.
    const hub::Variant variants[] = {hub::Variant::Normal, hub::Variant::ByteFragments,
                                     hub::Variant::ExtraBytes};
    size_t n = 0;
    for (hub::Variant v : variants) {
        hub.set_variant(v);
        query(gcid_of(2), Bytes(20, 0), 1 << 20);
        ASSERT_TRUE(wait_for([&] { return answers().size() == n + 1; }, 10000ms));
        Answer got = answers()[n++];
        EXPECT_EQ(got.error, 0);
        ASSERT_EQ(got.peers.size(), 2u);
        EXPECT_EQ(std::string(got.peers[0].peer_id), a.peer_id);
        EXPECT_EQ(got.peers[0].external_ip, 0x0100007Fu);
        EXPECT_EQ(got.peers[0].tcp_port, 4001);
        EXPECT_EQ(got.peers[0].udp_port, 4002);
        EXPECT_EQ(got.peers[0].info_a, 7);
        EXPECT_EQ(got.peers[0].info_b, 9);
        EXPECT_EQ(got.peers[0].capability, 0x04u);
        // The peers come back with come_from 2.
        EXPECT_EQ(got.peers[0].come_from, 2);
        EXPECT_EQ(got.peers[1].udp_port, 0);
        EXPECT_EQ(got.peers[1].capability, 0x6Bu);
    }
}

// Answers that fail every attempt: three connections, then one -1.
TEST_F(HubQuery, ThreeFailedAttemptsGiveOneFailure) {
    // Each of these variants makes every attempt fail. Each query must open exactly three
    // connections and produce exactly one answer, with error -1 and no peers.
    const hub::Variant variants[] = {hub::Variant::CloseAtOnce, hub::Variant::HugeLength,
                                     hub::Variant::LongHeader};
    int connections = 0;
    size_t n = 0;
    for (hub::Variant v : variants) {
        hub.set_variant(v);
        query(gcid_of(3), Bytes(20, 0), 100);
        ASSERT_TRUE(wait_for([&] { return answers().size() == n + 1; }, 10000ms));
        EXPECT_EQ(answers()[n].error, -1);
        EXPECT_TRUE(answers()[n].peers.empty());
        n++;
        EXPECT_EQ(hub.connections() - connections, 3);
        connections = hub.connections();
    }
    // The pause gives any extra callback time to arrive before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(answers().size(), n);
    EXPECT_TRUE(wait_for([&] { return queries_left() == 0; }));
}

// A query abandoned while the hub is silent calls nothing back.
TEST_F(HubQuery, AbandonedQueryCallsNothingBack) {
    // The hub never answers here. Freeing the query after its request arrives removes it from the
    // list, and no callback may follow.
    hub.set_variant(hub::Variant::Silence);
    uint32_t id = query(gcid_of(4), Bytes(20, 0), 100);
    ASSERT_TRUE(hub.wait_requests(1, 5000ms));
    on_kernel([&] { phub_query_free(id); });
    EXPECT_TRUE(wait_for([&] { return queries_left() == 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(answers().empty());
}

// ---- the answer's body, deciphered ----

Bytes plain_answer(uint32_t seq, uint8_t result, const std::vector<hub::Peer> &peers) {
    // Builds an answer with the given sequence and result, an empty cid, size 1000, gcid_of(5) and
    // the given peers.
    return hub::answer_packet(seq, result, Bytes(), 1000, gcid_of(5), peers);
}

hub::Peer peer(const std::string &id) {
    hub::Peer p;
    p.peer_id = id;
    p.tcp_port = 80;
    return p;
}

// Writes v little-endian, with its low byte at position at.
void set_u32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}

// Copies the parsed peers out before freeing the node's array, so the caller owns only the vector.
int parse(const Bytes &plain, uint32_t seq, uint8_t *result, std::vector<p2p_peer_info> *out) {
    p2p_peer_info *peers = nullptr;
    uint32_t count = 0;
    int rc = phub_parse_plain(plain.data(), (uint32_t)plain.size(), seq, result, &peers, &count);
    out->assign(peers, peers + count);
    vx_free(peers);
    return rc;
}

TEST(HubAnswer, BodiesGoodAndBad) {
    const Bytes two = plain_answer(7, 0, {peer("AAAAAAAAAAAAAAAA"), peer("BBBBBBBBBBBBBBBB")});
    // The first record's length field sits after the fixed fields.
    const size_t first_record = 12 + 1 + 1 + 4 + 8 + 4 + 20 + 1 + 4;
    // rc 0 means the body was accepted, and 8193 means it was rejected. The result is checked only
    // when rc is 0, but the peer count is checked in every case.
    struct Case {
        const char *name;
        Bytes plain;
        int rc;
        uint8_t result;
        size_t peers;
    };
    // Result 1 followed by one stray byte must be rejected.
    Bytes with_bytes = plain_answer(7, 1, {});
    with_bytes.push_back(0);
    // A 15-character peer id must be rejected.
    Bytes short_id = plain_answer(7, 0, {peer("AAAAAAAAAAAAAAA")});
    Bytes overlong = two;
    // The offset is 55 + 4 + 40 = 99, where 55 is first_record. The test expects the first peer to
    // survive and the body still to be accepted.
    set_u32(overlong, first_record + 4 + 40, 0xFFFF);  // the second record runs past the end
    // A count far beyond the records: the list ends with the bytes.
    Bytes huge_count(two.begin(), two.end() - 6);
    set_u32(huge_count, first_record - 4, 0xFFFFFFF0u);
    Bytes wrong_cmd = two;
    // Byte 12 holds the command, and 61 must be refused.
    wrong_cmd[12] = 61;
    // Both packets must be rejected: one carries a 19-byte cid, the other an empty gcid.
    Bytes cid_19 = hub::answer_packet(7, 0, Bytes(19, 1), 1000, gcid_of(5), {});
    Bytes gcid_0 = hub::answer_packet(7, 0, Bytes(), 1000, Bytes(), {});
    const Case cases[] = {
        {"two peers", two, 0, 0, 2},
        {"result 1, nothing after", plain_answer(7, 1, {}), 0, 1, 0},
        {"result 1 with bytes", with_bytes, 8193, 1, 0},
        {"15-byte peer id", short_id, 8193, 0, 0},
        {"overlong record keeps the earlier", overlong, 0, 0, 1},
        {"count beyond the bytes", huge_count, 0, 0, 2},
        {"wrong command", wrong_cmd, 8193, 0, 0},
        {"cid of 19", cid_19, 8193, 0, 0},
        {"gcid of 0", gcid_0, 8193, 0, 0},
        {"wrong sequence", plain_answer(8, 0, {}), 8193, 0, 0},
        {"truncated", Bytes(two.begin(), two.begin() + 20), 8193, 0, 0},
    };
    for (const Case &c : cases) {
        // 0xEE is not a result any case expects, so it shows a result the parse never wrote.
        uint8_t result = 0xEE;
        std::vector<p2p_peer_info> peers;
        EXPECT_EQ(parse(c.plain, 7, &result, &peers), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(result, c.result) << c.name;
        }
        EXPECT_EQ(peers.size(), c.peers) << c.name;
    }
}

// The enciphered answer through the node's decipher and parse.
TEST(HubAnswer, EncipheredByTheHubsCodec) {
    // The node decodes with sequence 3, the same number the hub enciphered with. Flipping one bit
    // of the last byte must make decoding fail with 8193.
    Bytes packet = hub::encipher(plain_answer(3, 0, {peer("CCCCCCCCCCCCCCCC")}));
    p2p_peer_info *peers = nullptr;
    uint32_t count = 0;
    uint8_t result = 9;
    ASSERT_EQ(
        phub_decode_answer(packet.data(), (uint32_t)packet.size(), 3, &result, &peers, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(peers[0].peer_id), "CCCCCCCCCCCCCCCC");
    vx_free(peers);
    Bytes bad = hub::encipher(plain_answer(3, 0, {}));
    bad.back() ^= 1;
    EXPECT_EQ(phub_decode_answer(bad.data(), (uint32_t)bad.size(), 3, &result, &peers, &count),
              8193);
}

// The request packet deciphered by OpenSSL, field by field.
TEST(HubAnswer, RequestPacketDecipheredByOpenSsl) {
    // The arguments are sequence 5, the peer id, the cid, size 99, the gcid and capability 0x6B.
    // With a cid, the result is 12 + 126 bytes before aes_encrypt_packet and 140 bytes after, the
    // same lengths the hub test expects for a request with a cid.
    uint8_t buf[PHUB_REQUEST_MAX];
    uint32_t len = 0;
    const Bytes gcid = gcid_of(6), cid = gcid_of(7);
    ASSERT_EQ(phub_build_packet(5, (const uint8_t *)"PEERPEERPEERPEER", cid.data(), 99, gcid.data(),
                                0x6B, 0x0100007F, buf, &len),
              0);
    EXPECT_EQ(len, 12u + 126u);
    ASSERT_EQ(aes_encrypt_packet(buf, &len), 0);
    EXPECT_EQ(len, 140u);
    Bytes plain = hub::decipher(Bytes(buf, buf + len));
    ASSERT_EQ(plain.size(), 12u + 126u);
    EXPECT_EQ(plain[0], 65);
    // Byte 4 carries the sequence number (5), and bytes 17 to 32 carry the 16-byte peer id.
    EXPECT_EQ(plain[4], 5);
    EXPECT_EQ(plain[12], 59);
    EXPECT_EQ(Bytes(plain.begin() + 17, plain.begin() + 33),
              Bytes((const uint8_t *)"PEERPEERPEERPEER", (const uint8_t *)"PEERPEERPEERPEER" + 16));
}

// Framing: every prefix of a good answer asks for more, the whole completes;
// oversize and endless headers fail.
TEST(HubFraming, EverySplitAndTheLimits) {
    Bytes packet = hub::encipher(plain_answer(1, 0, {peer("DDDDDDDDDDDDDDDD")}));
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(packet.size()) + "\r\n\r\n";
    Bytes all(head.begin(), head.end());
    all.insert(all.end(), packet.begin(), packet.end());
    const uint64_t total = all.size();
    // Every strict prefix must return 1, meaning more bytes are needed. Once the header and the
    // packet's first 12 bytes are in, the wanted total must already be exact.
    for (size_t k = 0; k < all.size(); k++) {
        phub_frame f = {0, 0};
        uint64_t want = 0;
        ASSERT_EQ(phub_frame_scan(all.data(), (uint32_t)k, 4096, &f, &want), 1) << k;
        if (k >= head.size() + 12) {
            EXPECT_EQ(want, total) << k;
        }
    }
    phub_frame f = {0, 0};
    uint64_t want = 0;
    // The complete answer returns 0, with the body starting right after the HTTP head.
    ASSERT_EQ(phub_frame_scan(all.data(), (uint32_t)total, 4096, &f, &want), 0);
    EXPECT_EQ(f.body_start, head.size());
    EXPECT_EQ(f.total, total);
    // Bytes past the announced length are not the answer's.
    Bytes extra = all;
    extra.insert(extra.end(), 50, 0xAB);
    ASSERT_EQ(phub_frame_scan(extra.data(), (uint32_t)extra.size(), 8192, &f, &want), 0);
    EXPECT_EQ(f.total, total);

    Bytes big = all;
    // The value is chosen so that the head, the 12-byte packet start and it sum to 0x100002 bytes,
    // which phub_frame_scan must refuse with 8196.
    set_u32(big, head.size() + 8, 0x100001 - 12 - (uint32_t)head.size() + 1);
    EXPECT_EQ(phub_frame_scan(big.data(), (uint32_t)big.size(), 4096, &f, &want), 8196);
    Bytes endless(4096, 'h');
    // A header with no end is still waiting at 4095 bytes and fails with 8193 on reaching the
    // 4096-byte limit.
    EXPECT_EQ(phub_frame_scan(endless.data(), 4095, 4096, &f, &want), 1);
    EXPECT_EQ(phub_frame_scan(endless.data(), 4096, 4096, &f, &want), 8193);
}

}  // namespace
}  // namespace deploy_test
