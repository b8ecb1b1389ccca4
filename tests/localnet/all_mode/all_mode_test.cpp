// The `localnet all` program as a real child: its service lines, and its
// control channel driven as a road driver would, against real sockets (the
// test plays the node's gateway side and an HTTP client by hand).
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "localnet/lib/fixture_bytes.h"
#include "localnet/lib/key_wire.h"
#include "localnet/lib/le_bytes.h"
#include "localnet/lib/mgr_json.h"
#include "localnet/lib/mgr_wire.h"
#include "localnet/lib/net.h"
#include "localnet/lib/phub_server.h"
#include "tests/support/json_line_process.h"

namespace {

namespace mgr = localnet::mgr;
namespace net = localnet::net;
using Bytes = std::vector<uint8_t>;
using Json = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// Ties a parsed document to cJSON_Delete. own(nullptr) is the empty result every reader here
// returns on timeout or end of output.
Json own(cJSON *j) {
    return Json(j, cJSON_Delete);
}

std::string hex(const Bytes &b) {
    return mgr::hex(b.data(), b.size());
}

const cJSON *item(const cJSON *o, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(o, name);
}
// A missing or non-string member reads as an empty string, so callers can compare without checking
// that it is there.
std::string text(const cJSON *o, const char *name) {
    const cJSON *v = item(o, name);
    return cJSON_IsString(v) ? v->valuestring : "";
}
// A missing or non-number member reads as -1 rather than failing.
double number(const cJSON *o, const char *name) {
    const cJSON *v = item(o, name);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}
// Only a JSON true counts as success; a missing ok or any other value reads as refused.
bool ok(const cJSON *o) {
    return cJSON_IsTrue(item(o, "ok"));
}

// The child and its lines: service lines at start, replies to commands,
// events kept as they pass for later checks.
class AllMode {
  public:
    // Lines that arrive while waiting for something else are kept here in arrival order, so
    // event() can search them later.
    std::vector<Json> events;

    // Asks it to quit and reads it out, so it never waits on a full pipe.
    ~AllMode() {
        // If start failed or the child has ended, there is nothing to ask or drain.
        if (!proc_.running()) {
            return;  // ended already
        }
        // After quit, lines are read and dropped until none comes before the shared 10-second
        // deadline. This way the child never blocks writing to a full pipe before it can exit.
        proc_.command("{\"cmd\":\"quit\"}");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (next_line(left(end))) {
        }
        proc_.wait_exit(left(end));
    }

    bool start(const std::vector<std::string> &args = {}) {
        std::vector<std::string> all = {"all"};
        all.insert(all.end(), args.begin(), args.end());
        if (!proc_.start(LOCALNET_PROGRAM, all)) {
            return false;
        }
        // At most 64 lines, each given up to 20 seconds, are read before the ready event. A line
        // that is neither a service nor ready is dropped, and running out of lines or time returns
        // false.
        for (int i = 0; i < 64; i++) {
            Json l = next_line(20000);
            if (!l) {
                return false;
            }
            if (text(l.get(), "event") == "ready") {
                return true;
            }
            std::string s = text(l.get(), "service");
            if (!s.empty()) {
                // The port is cast to 16 bits and stored under the service name. A repeated name
                // overwrites the earlier port, but both lines stay in services_.
                ports_[s] = (uint16_t)number(l.get(), "port");
                services_.push_back(std::move(l));
            }
        }
        return false;
    }

    uint16_t port(const std::string &service) const {
        auto it = ports_.find(service);
        // An unknown service gives 0, which the tests' greater-than-zero checks reject.
        return it == ports_.end() ? 0 : it->second;
    }
    const std::vector<Json> &services() const { return services_; }

    // Sends one command line; its reply (null when none came in time).
    Json call(const std::string &line, int timeout_ms = 30000) {
        proc_.command(line);
        // Every line read shares one deadline. The first line with a cmd member is taken as the
        // reply; lines before it are kept as events, not thrown away.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            Json l = next_line(left(end));
            if (!l) {
                break;
            }
            if (item(l.get(), "cmd") != nullptr) {
                return l;
            }
            events.push_back(std::move(l));
        }
        // A null result means no reply came in time, so callers test it before reading it.
        return own(nullptr);
    }

    // The first event named so for which pred holds, among those kept and
    // those still to come within timeout_ms.
    template <typename Pred>
    const cJSON *event(const std::string &name, Pred pred, int timeout_ms = 10000) {
        // looked survives between reads, so each kept event is tested once. A newly read line is
        // appended and tested on the next pass, and replies read here also end up in events.
        size_t looked = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            for (; looked < events.size(); looked++) {
                const cJSON *e = events[looked].get();
                if (text(e, "event") == name && pred(e)) {
                    // The returned pointer stays valid after later pushes, because growing the
                    // vector moves only the owning pointers, not the documents.
                    return e;
                }
            }
            if (std::chrono::steady_clock::now() >= end) {
                return nullptr;
            }
            Json l = next_line(left(end));
            if (!l) {
                return nullptr;
            }
            events.push_back(std::move(l));
        }
    }

    void send_raw(const std::string &line) { proc_.command(line); }
    void close_input() { proc_.close_input(); }
    int wait_exit(int timeout_ms) { return proc_.wait_exit(timeout_ms); }

  private:
    // Milliseconds until end, clamped at zero, so a passed deadline means "do not wait" instead of
    // a negative wait.
    static int left(std::chrono::steady_clock::time_point end) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
        return ms > 0 ? (int)ms : 0;
    }

    Json next_line(int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Whole lines already in the pending buffer are used first, and more is read only when no
        // newline is there. The 100000 passes bound the loop even if reads keep bringing partial
        // lines.
        for (int reads = 0; reads < 100000; reads++) {
            size_t nl = proc_.pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = proc_.pending.substr(0, nl);
                proc_.pending.erase(0, nl + 1);
                cJSON *j = cJSON_Parse(line.c_str());
                // A line that is not JSON fails the test but is skipped, and reading goes on with
                // the next line.
                EXPECT_NE(j, nullptr) << "not JSON: " << line;
                if (j != nullptr) {
                    return own(j);
                }
                continue;
            }
            int ms = left(end);
            // A read that brings nothing before the deadline ends the search with a null result.
            if (ms <= 0 || !proc_.read_more(ms)) {
                return own(nullptr);
            }
        }
        return own(nullptr);
    }

    zeph_test::JsonLineProcess proc_;
    std::map<std::string, uint16_t> ports_;
    std::vector<Json> services_;
};

Bytes sha1(const Bytes &b) {
    // SHA_DIGEST_LENGTH is 20, the size of the digest SHA1 writes into d.
    Bytes d(SHA_DIGEST_LENGTH);
    SHA1(b.data(), b.size(), d.data());
    return d;
}

// Plays the node's side of one gateway connection.
struct NodeSide {
    net::Fd fd;
    // The key is 0 until login. connect_and_login reads the plain reply with 0 because that reply
    // comes before the key is known.
    uint64_t key = 0;

    bool connect_and_login(uint16_t port, uint32_t product) {
        fd = net::connect_loopback(SOCK_STREAM, port);
        // The login goes out as a plain frame, id 1: the product as a u32 in tag 1 and the user
        // name string in tag 2.
        Bytes login = mgr::frame_plain(1, {mgr::u32(1, product), mgr::str(2, "user-7")});
        if (!fd || !net::write_all(fd.get(), login.data(), login.size())) {
            return false;
        }
        auto resp = read(0);
        // The reply must be id 2, unencrypted, and carry tag 2. Its integer becomes the key for
        // every later encrypted frame, and a key of 0 counts as a failed login.
        if (!resp || resp->id != 2 || resp->encrypted || resp->find(2) == nullptr) {
            return false;
        }
        key = mgr::as_uint(*resp->find(2)).value_or(0);
        return key != 0;
    }
    std::optional<mgr::Message> read(uint64_t with_key, int timeout_ms = 10000) {
        // read_frame waits until the deadline, and no frame gives nullopt. Decoding uses the key
        // the caller passes: 0 for plain frames, the login key for encrypted ones.
        auto frame =
            net::read_frame(fd.get(), net::Clock::now() + std::chrono::milliseconds(timeout_ms));
        if (!frame) {
            return std::nullopt;
        }
        return mgr::decode_frame(*frame, with_key);
    }
    bool send(uint32_t id, const std::vector<mgr::Field> &fields) {
        // Every frame sent here is encrypted with the login key, so send must follow a successful
        // connect_and_login.
        Bytes f = mgr::frame_encrypted(id, fields, key);
        return net::write_all(fd.get(), f.data(), f.size());
    }
};

// One HTTP request on a fresh connection; the whole answer (the server
// closes or the time runs out).
std::string http(uint16_t port, const std::string &request) {
    net::Fd fd = net::connect_loopback(SOCK_STREAM, port);
    if (!fd || !net::write_all(fd.get(), (const uint8_t *)request.data(), request.size())) {
        return "";
    }
    std::string answer;
    auto end = net::Clock::now() + std::chrono::seconds(5);
    // Reading stops when the server closes, on an error, or when 5 seconds pass without data.
    while (net::wait_readable(fd.get(), end)) {
        char buf[4096];
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buf, (size_t)n);
        // Once both the header end and a Content-Length are in, reading stops as soon as the body
        // is complete. stoull takes the digits after the 16-character "Content-Length: ". For
        // example, headers ending at 60 with length 10 need 74 bytes. Without a length, reading
        // waits for close or the deadline.
        size_t head = answer.find("\r\n\r\n");
        size_t len_at = answer.find("Content-Length: ");
        if (head != std::string::npos && len_at != std::string::npos &&
            answer.size() >= head + 4 + std::stoull(answer.substr(len_at + 16))) {
            break;
        }
    }
    return answer;
}

constexpr uint64_t kSeed = 77;
// 0x40000 is 262144 bytes, so the content is 787432 bytes: three full blocks and a fourth of 1000
// bytes.
constexpr uint64_t kSize = 3 * 0x40000 + 1000;  // three blocks and a short one

std::string declare(const std::string &name, uint64_t size, uint64_t seed) {
    return "{\"cmd\":\"content\",\"name\":\"" + name + "\",\"size\":" + std::to_string(size) +
           ",\"seed\":" + std::to_string(seed) + "}";
}

TEST(LocalnetAll, StartsEveryServiceAndDeclaresContents) {
    AllMode all;
    ASSERT_TRUE(all.start());
    std::set<uint16_t> tcp_ports;
    for (const char *s : {"naming", "gateway", "log", "hub", "seed1", "seed2", "origin", "keys"}) {
        EXPECT_GT(all.port(s), 0) << s;
        tcp_ports.insert(all.port(s));
    }
    // Eight distinct values in the set show that no two of these services share a port. The four
    // services below are only checked for having a port.
    EXPECT_EQ(tcp_ports.size(), 8u) << "each TCP service on its own port";
    for (const char *s : {"nat", "super_node", "ping", "netcheck"}) {
        EXPECT_GT(all.port(s), 0) << s;
    }
    for (const Json &s : all.services()) {
        EXPECT_EQ(text(s.get(), "address"), "127.0.0.1");
    }

    Json a = all.call(declare("A", kSize, kSeed));
    ASSERT_TRUE(a && ok(a.get()));
    // The ids computed here on their own: SHA-1 per 256 KiB block, the gcid
    // over the block ids, the cid over three 20 KiB samples.
    Bytes joined;
    const cJSON *bcids = item(a.get(), "bcids");
    // 787432 bytes in 262144-byte blocks give four block ids.
    ASSERT_EQ(cJSON_GetArraySize(bcids), 4);
    for (int i = 0; i < 4; i++) {
        // off runs 0, 262144, 524288, 786432, and min caps the last block at 787432 - 786432 =
        // 1000 bytes.
        uint64_t off = (uint64_t)i * 0x40000;
        Bytes id =
            sha1(localnet::fixture_range(kSeed, off, std::min<uint64_t>(0x40000, kSize - off)));
        EXPECT_EQ(cJSON_GetArrayItem(bcids, i)->valuestring, hex(id)) << "block " << i;
        joined.insert(joined.end(), id.begin(), id.end());
    }
    // The gcid is SHA-1 over the four 20-byte block ids laid end to end, 80 bytes.
    EXPECT_EQ(text(a.get(), "gcid"), hex(sha1(joined)));
    Bytes samples = localnet::fixture_range(kSeed, 0, 0x5000);
    // Samples of 0x5000 (20480) bytes are taken at 0, at kSize/3 = 262477 and at kSize - 20480 =
    // 766952, then joined into 61440 bytes and hashed.
    for (uint64_t at : {kSize / 3, kSize - 0x5000}) {
        Bytes s = localnet::fixture_range(kSeed, at, 0x5000);
        samples.insert(samples.end(), s.begin(), s.end());
    }
    EXPECT_EQ(text(a.get(), "cid"), hex(sha1(samples)));
    Json small = all.call(declare("tiny", 100, 3));
    ASSERT_TRUE(small && ok(small.get()));
    // At 100 bytes, shorter than one sample, the cid is SHA-1 of the whole content.
    EXPECT_EQ(text(small.get(), "cid"), hex(sha1(localnet::fixture_range(3, 0, 100))));

    // Declaring again: the same answer; with another seed or a bad name: refused.
    Json again = all.call(declare("A", kSize, kSeed));
    ASSERT_TRUE(again && ok(again.get()));
    // Declaring again with the same size and seed is accepted and gives the same gcid.
    EXPECT_EQ(text(again.get(), "gcid"), text(a.get(), "gcid"));
    const struct {
        std::string line;
        const char *why;
    } refused[] = {
        {declare("A", kSize, kSeed + 1), "another seed"},
        {declare("a/b", 10, 1), "a name with a slash"},
        {declare("Z", 0, 1), "size 0"},
        {"{\"cmd\":\"content\",\"name\":\"Z\",\"size\":-5,\"seed\":1}", "a negative size"},
        {"{\"cmd\":\"fetch\",\"content\":\"nope\",\"port\":1}", "an undeclared content"},
        {"{\"cmd\":\"fetch\",\"content\":\"A\",\"port\":1,\"offset\":" + std::to_string(kSize) +
             "}",
         "a range past the end"},
        {"{\"cmd\":\"gateway_send\",\"id\":18,\"fields\":[{\"tag\":1,\"u8\":256}]}", "a u8 of 256"},
        {"{\"cmd\":\"gateway_send\",\"id\":18,\"fields\":[{\"tag\":1,\"blocks\":\"nope\"}]}",
         "blocks of an undeclared content"},
        {"{\"cmd\":\"gateway_send\",\"id\":18}", "no node connected"},
        {"{\"cmd\":\"monitor\",\"port\":9,\"query\":\"index_info\"}", "no node on that port"},
        {"{\"cmd\":\"launch\"}", "an unknown command"},
        {"[1,2]", "not an object"},
        {"{\"cmd\":\"content\"", "cut short"},
    };
    // Each bad line must still get a reply, marked not ok and with an error text. Even "[1,2]" and
    // the cut-short line must be answered with a cmd member, or call would file the answer as an
    // event and time out.
    for (const auto &r : refused) {
        Json reply = all.call(r.line);
        ASSERT_TRUE(reply) << r.why;
        EXPECT_FALSE(ok(reply.get())) << r.why;
        EXPECT_FALSE(text(reply.get(), "error").empty()) << r.why;
    }
    // gateway_forget sends its seq array back as given: a string, then a number.
    Json seq = all.call("{\"cmd\":\"gateway_forget\",\"seq\":[\"x\",4]}");
    ASSERT_TRUE(seq && ok(seq.get()));
    ASSERT_TRUE(cJSON_IsString(cJSON_GetArrayItem(item(seq.get(), "seq"), 0)));
    EXPECT_STREQ(cJSON_GetArrayItem(item(seq.get(), "seq"), 0)->valuestring, "x");
    EXPECT_EQ(cJSON_GetArrayItem(item(seq.get(), "seq"), 1)->valueint, 4);

    Json quit = all.call("{\"cmd\":\"quit\"}");
    ASSERT_TRUE(quit && ok(quit.get()));
    // wait_exit gives -1 when the child is still running at the bound.
    int status = all.wait_exit(10000);
    ASSERT_NE(status, -1) << "still running after quit";
    EXPECT_EQ(status, 0);
}

TEST(LocalnetAll, ServesDeclaredContentsFromSeedsOriginAndKeys) {
    AllMode all;
    ASSERT_TRUE(all.start());
    Json a = all.call(declare("A", kSize, kSeed));
    ASSERT_TRUE(a && ok(a.get()));
    const std::string gcid = text(a.get(), "gcid");

    // The downloader against each seed: every piece equals the fixture.
    for (const char *seed : {"seed1", "seed2"}) {
        // times 2 runs the download twice. The reply therefore counts 2 handshakes, 2 matches and
        // twice the content: 2 × 787432 = 1574864 bytes.
        Json r = all.call("{\"cmd\":\"fetch\",\"content\":\"A\",\"host\":\"127.0.0.1\",\"port\":" +
                          std::to_string(all.port(seed)) + ",\"times\":2,\"encrypted\":false}");
        ASSERT_TRUE(r) << seed;
        EXPECT_TRUE(ok(r.get())) << cJSON_PrintUnformatted(r.get());
        EXPECT_EQ(number(r.get(), "handshakes"), 2);
        EXPECT_EQ(number(r.get(), "matched"), 2);
        EXPECT_EQ(number(r.get(), "mismatches"), 0);
        EXPECT_EQ(number(r.get(), "bytes"), 2.0 * kSize);
        // Each seed reports serving the content as a seed event that carries its own name and the
        // gcid.
        EXPECT_NE(all.event("seed",
                            [&](const cJSON *e) {
                                return text(e, "seed") == seed && text(e, "gcid") == gcid;
                            }),
                  nullptr)
            << seed;
    }
    // A range, given by gcid, size and seed.
    Json range = all.call(
        "{\"cmd\":\"fetch\",\"gcid\":\"" + gcid + "\",\"size\":" + std::to_string(kSize) +
        ",\"seed\":" + std::to_string(kSeed) + ",\"port\":" + std::to_string(all.port("seed1")) +
        ",\"offset\":300000,\"length\":70000}");
    // Offset 300000 plus length 70000 stays inside the 787432-byte content, so exactly 70000 bytes
    // come back.
    ASSERT_TRUE(range && ok(range.get()));
    EXPECT_EQ(number(range.get(), "bytes"), 70000);
    // The same gcid under a wrong seed: the bytes do not match, and it says so.
    Json wrong =
        all.call("{\"cmd\":\"fetch\",\"gcid\":\"" + gcid + "\",\"size\":" + std::to_string(kSize) +
                 ",\"seed\":" + std::to_string(kSeed + 1) +
                 ",\"port\":" + std::to_string(all.port("seed1")) + "}");
    // The seed serves the declared bytes, but they are checked against seed 78's fixture. The
    // first run therefore fails, with an error that starts "mismatch at".
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(ok(wrong.get()));
    EXPECT_EQ(number(wrong.get(), "mismatches"), 1);
    EXPECT_EQ(
        text(cJSON_GetArrayItem(item(wrong.get(), "runs"), 0), "error").rfind("mismatch at", 0),
        0u);
    // A content the seed does not hold: answered 102.
    Json unknown =
        all.call("{\"cmd\":\"fetch\",\"gcid\":\"" + std::string(40, '0') +
                 "\",\"size\":1000,\"seed\":1,\"port\":" + std::to_string(all.port("seed2")) + "}");
    // Forty zero hex digits make a 20-byte gcid that no declared content has. One handshake
    // happens, and the run's result is 102.
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(ok(unknown.get()));
    EXPECT_EQ(number(unknown.get(), "handshakes"), 1);
    EXPECT_EQ(number(cJSON_GetArrayItem(item(unknown.get(), "runs"), 0), "result"), 102);

    // The hub: a query for the content lists seed 2, capability 0x04.
    Bytes query;
    // Fields are written little-endian in order. The length field is left 0 here because encipher
    // sets it.
    localnet::le::put_u32(query, 65);
    localnet::le::put_u32(query, 9);  // sequence
    localnet::le::put_u32(query, 0);  // the length, set by encipher
    localnet::le::put_u8(query, 60);
    localnet::le::put_bytes(query, "PEER000000000001", 16);
    localnet::le::put_bytes(query, Bytes(20, 0).data(), 20);
    localnet::le::put_u64(query, kSize);
    Bytes gcid_bytes;
    ASSERT_TRUE(mgr::from_hex(gcid, &gcid_bytes));
    localnet::le::put_bytes(query, gcid_bytes.data(), gcid_bytes.size());
    // The enciphered packet is sent as the POST body, and Content-Length gives its enciphered
    // size.
    Bytes packet = localnet::phub::encipher(query);
    std::string hub_answer = http(
        all.port("hub"),
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(packet.size()) +
            "\r\n\r\n" + std::string(packet.begin(), packet.end()));
    size_t body_at = hub_answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    // The body after the blank line is deciphered back into the plain reply.
    Bytes plain =
        localnet::phub::decipher(Bytes(hub_answer.begin() + (long)body_at + 4, hub_answer.end()));
    localnet::le::Reader rd(plain);
    // The reply is walked in order. take(n) reads an n-byte integer, and here it also skips fields
    // not checked; lenbytes reads a length-prefixed byte string.
    rd.take(12);
    rd.take(1);
    EXPECT_EQ(rd.take(1), 0u) << "result";
    rd.lenbytes();
    EXPECT_EQ(rd.take(8), kSize);
    EXPECT_EQ(hex(rd.lenbytes()), gcid);
    rd.take(1);
    // Exactly one peer is listed: seed 2's length-prefixed record.
    ASSERT_EQ(rd.take(4), 1u) << "one peer";
    const Bytes record = rd.lenbytes();
    localnet::le::Reader peer(record);
    Bytes peer_id = peer.lenbytes();
    EXPECT_EQ(std::string(peer_id.begin(), peer_id.end()), "LOCALNETSEED0002");
    peer.take(4);
    // The address bytes 127, 0, 0, 1 read as a little-endian u32 give 0x0100007F.
    EXPECT_EQ(peer.take(4), 0x0100007Fu);
    EXPECT_EQ(peer.take(2), all.port("seed2"));
    peer.take(4);
    EXPECT_EQ(peer.take(4), 0x04u) << "capability";
    // The ok flags are checked only after every field has been taken, so a reply shorter than this
    // layout fails here.
    EXPECT_TRUE(rd.ok && peer.ok);
    EXPECT_NE(all.event("hub", [&](const cJSON *e) { return text(e, "gcid") == gcid; }), nullptr);

    // The origin: a range of the content by its name.
    std::string answer = http(all.port("origin"),
                              "GET /A HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=262140-262239\r\n"
                              "Connection: close\r\n\r\n");
    // bytes=262140-262239 is 100 bytes, both ends included, crossing the first block boundary at
    // 262144. The origin answers 206 with exactly those fixture bytes.
    ASSERT_EQ(answer.rfind("HTTP/1.1 206", 0), 0u) << answer.substr(0, 200);
    Bytes want = localnet::fixture_range(kSeed, 262140, 100);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::string(want.begin(), want.end()));
    EXPECT_NE(all.event("origin", [](const cJSON *e) { return text(e, "target") == "/A"; }),
              nullptr);

    // The key server: a good request is checked and reported.
    std::string error;
    // The key request carries the content's size and gcid bytes. On failure, error holds the text
    // shown by the assertion.
    auto keys = localnet::keys::fetch(all.port("keys"), 7, kSize, gcid_bytes, &error);
    ASSERT_TRUE(keys.has_value()) << error;
    EXPECT_NE(all.event("keys",
                        [&](const cJSON *e) {
                            return cJSON_IsTrue(item(e, "ok")) && text(e, "gcid") == gcid;
                        }),
              nullptr);

    // The log server: a POST and its body.
    std::string post =
        "POST /log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nnode=Y-\xC3\xA9!";
    // The body "node=Y-", a two-byte UTF-8 é and "!" is 10 bytes, matching its Content-Length.
    EXPECT_EQ(http(all.port("log"), post).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(all.event("log",
                        [](const cJSON *e) {
                            return text(e, "request").rfind("POST /log", 0) == 0 &&
                                   text(e, "body").rfind("node=Y-", 0) == 0;
                        }),
              nullptr);

    // The end of stdin stops it as quit does.
    all.close_input();
    // Closing stdin ends the child with status 0, the same as quit.
    int status = all.wait_exit(10000);
    ASSERT_NE(status, -1);
    EXPECT_EQ(status, 0);
}

TEST(LocalnetAll, DrivesTheGatewayScript) {
    AllMode all;
    ASSERT_TRUE(all.start({"--login-result", "0"}));
    Json a = all.call(declare("A", kSize, kSeed));
    ASSERT_TRUE(a && ok(a.get()));

    NodeSide node;
    ASSERT_TRUE(node.connect_and_login(all.port("gateway"), 210));
    // The node's login waits for the driver. gateway_expect takes it and reports the connection
    // number (1 for the first) with the decoded fields.
    Json login = all.call("{\"cmd\":\"gateway_expect\",\"id\":1,\"timeout_ms\":5000}");
    ASSERT_TRUE(login && ok(login.get()));
    const cJSON *m = item(login.get(), "message");
    EXPECT_EQ(number(m, "conn"), 1);
    EXPECT_FALSE(cJSON_IsTrue(item(m, "encrypted")));
    EXPECT_EQ(number(cJSON_GetArrayItem(item(m, "fields"), 0), "uint"), 210);
    EXPECT_EQ(text(cJSON_GetArrayItem(item(m, "fields"), 1), "str"), "user-7");

    // An assign_task as the driver writes it, with the content's helpers.
    Json sent = all.call(
        "{\"cmd\":\"gateway_send\",\"id\":18,\"fields\":[{\"tag\":1,\"hex\":\"5900\"},"
        "{\"tag\":2,\"u64\":\"18446744073709551615\"},{\"tag\":3,\"record\":[{\"tag\":1,"
        "\"gcid\":\"A\"},{\"tag\":3,\"cid\":\"A\"},{\"tag\":5,\"str\":\"\"}]},"
        "{\"tag\":4,\"blocks\":\"A\"},{\"tag\":5,\"peers\":[\"seed1\"]},{\"tag\":6,\"array\":[]}]"
        "}");
    // The helpers expand by content name: gcid and cid become raw ids, blocks one record per
    // block, peers one record per named seed. The u64 is given as a string because a JSON number
    // cannot hold 2^64-1 exactly.
    ASSERT_TRUE(sent && ok(sent.get())) << cJSON_PrintUnformatted(sent.get());
    auto job = node.read(node.key);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(job->encrypted);
    EXPECT_EQ(job->id, 18u);
    EXPECT_EQ(mgr::as_uint(*job->find(2)).value_or(0), UINT64_MAX);
    auto content = mgr::as_record(*job->find(3));
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(hex((*content)[0].raw), text(a.get(), "gcid"));
    EXPECT_EQ(hex((*content)[1].raw), text(a.get(), "cid"));
    auto blocks = mgr::as_array(*job->find(4));
    ASSERT_TRUE(blocks.has_value());
    ASSERT_EQ(blocks->size(), 4u);
    // Each block record holds offset, length and block id. The last one is at 3 × 262144 = 786432
    // and has 1000 bytes.
    auto last = mgr::parse_fields(blocks->back().data(), blocks->back().size());
    ASSERT_TRUE(last.has_value() && last->size() == 3u);
    EXPECT_EQ(mgr::as_uint((*last)[0]).value_or(0), 3u * 0x40000);
    EXPECT_EQ(mgr::as_uint((*last)[1]).value_or(0), 1000u);
    EXPECT_EQ(hex((*last)[2].raw), cJSON_GetArrayItem(item(a.get(), "bcids"), 3)->valuestring);
    auto peers = mgr::as_array(*job->find(5));
    ASSERT_TRUE(peers.has_value() && peers->size() == 1u);
    auto peer = mgr::parse_fields((*peers)[0].data(), (*peers)[0].size());
    // A peer record has 9 fields: the seed's id first, capability 0x04 at index 2 and the seed's
    // port at index 4.
    ASSERT_TRUE(peer.has_value() && peer->size() == 9u);
    EXPECT_EQ(mgr::as_str((*peer)[0]).value_or(""), "LOCALNETSEED0001");
    EXPECT_EQ(mgr::as_uint((*peer)[2]).value_or(0), 0x04u);
    EXPECT_EQ(mgr::as_uint((*peer)[4]).value_or(0), all.port("seed1"));
    auto none_yet = mgr::as_array(*job->find(6));
    ASSERT_TRUE(none_yet.has_value());
    EXPECT_TRUE(none_yet->empty());

    // The node's answers: a ping is answered by the gateway itself; the
    // others wait for the driver, in order, and read back as sent.
    ASSERT_TRUE(node.send(3, {}));
    // The gateway answers a ping, id 3, with id 4 on its own, without the driver asking.
    auto pong = node.read(node.key);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->id, 4u);
    // The node sends a 19, then two 17s; only the second 17 carries tag 2 with the value 9.
    ASSERT_TRUE(node.send(19, {mgr::u64(1, 1), mgr::u16(3, 0)}));
    ASSERT_TRUE(
        node.send(17, {mgr::u64(1, 1), mgr::u8(3, 2),
                       mgr::array(5, {mgr::record_value({mgr::u64(1, 0), mgr::u64(2, 4096)})})}));
    ASSERT_TRUE(node.send(17, {mgr::u64(2, 9), mgr::u8(3, 0)}));
    // where picks the first 17 whose tag 2 holds 9, so the later message is taken and the earlier
    // 17 stays queued.
    Json job9 =
        all.call("{\"cmd\":\"gateway_expect\",\"id\":17,\"where\":[{\"tag\":2,\"u64\":9}]}");
    ASSERT_TRUE(job9 && ok(job9.get()));
    EXPECT_EQ(number(cJSON_GetArrayItem(item(item(job9.get(), "message"), "fields"), 0), "uint"), 9)
        << "the later message that matches, the earlier one left";
    // The earlier 17 is still queued: u8 2 at index 1 and one range record whose length field is
    // 4096.
    Json r17 = all.call("{\"cmd\":\"gateway_expect\",\"id\":17,\"timeout_ms\":5000}");
    ASSERT_TRUE(r17 && ok(r17.get()));
    const cJSON *fields = item(item(r17.get(), "message"), "fields");
    EXPECT_EQ(number(cJSON_GetArrayItem(fields, 1), "uint"), 2);
    const cJSON *ranges = item(cJSON_GetArrayItem(fields, 2), "array");
    ASSERT_EQ(cJSON_GetArraySize(ranges), 1);
    const cJSON *range = item(cJSON_GetArrayItem(ranges, 0), "record");
    EXPECT_EQ(number(cJSON_GetArrayItem(range, 1), "uint"), 4096);
    Json r19 = all.call("{\"cmd\":\"gateway_expect\",\"id\":19,\"timeout_ms\":5000}");
    ASSERT_TRUE(r19 && ok(r19.get()));
    EXPECT_TRUE(cJSON_IsTrue(item(item(r19.get(), "message"), "encrypted")));
    auto t0 = std::chrono::steady_clock::now();
    // Each message is handed out once, so a second expect for 19 finds nothing and waits its full
    // 300 ms. The 250 ms check leaves room for timer slack.
    Json none = all.call("{\"cmd\":\"gateway_expect\",\"id\":19,\"timeout_ms\":300}");
    ASSERT_TRUE(none);
    EXPECT_FALSE(ok(none.get())) << "each message is taken once";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

    // Drop: the node sees its connection end; a new one becomes the current.
    Json dropped = all.call("{\"cmd\":\"gateway_drop\"}");
    // gateway_drop closes the current connection from the gateway's side. The node then reads no
    // frame within 3 s, and a gateway_closed event names connection 1, closed by drop.
    ASSERT_TRUE(dropped && ok(dropped.get()));
    EXPECT_FALSE(node.read(node.key, 3000).has_value());
    EXPECT_NE(
        all.event("gateway_closed",
                  [](const cJSON *e) { return number(e, "conn") == 1 && text(e, "by") == "drop"; }),
        nullptr);
    // With no current connection, a send is refused.
    Json nowhere = all.call("{\"cmd\":\"gateway_send\",\"id\":5}");
    ASSERT_TRUE(nowhere);
    EXPECT_FALSE(ok(nowhere.get()));
    NodeSide again;
    ASSERT_TRUE(again.connect_and_login(all.port("gateway"), 210));
    Json relogin = all.call("{\"cmd\":\"gateway_expect\",\"id\":1,\"timeout_ms\":5000}");
    ASSERT_TRUE(relogin && ok(relogin.get()));
    EXPECT_EQ(number(item(relogin.get(), "message"), "conn"), 2);
    // plain true sends the frame unencrypted on the current connection, 2, so the new node reads
    // it with key 0.
    Json plain = all.call(
        "{\"cmd\":\"gateway_send\",\"id\":30,\"plain\":true,\"fields\":[{\"tag\":"
        "1,\"u32\":7}]}");
    ASSERT_TRUE(plain && ok(plain.get()));
    EXPECT_EQ(number(plain.get(), "conn"), 2);
    auto got = again.read(0);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->encrypted);
    EXPECT_EQ(got->id, 30u);
    // A node that closes: seen as closed by the node.
    again.fd.reset();
    // Resetting the descriptor closes the node's socket, and the gateway reports connection 2 as
    // closed by the node.
    EXPECT_NE(
        all.event("gateway_closed",
                  [](const cJSON *e) { return number(e, "conn") == 2 && text(e, "by") == "node"; }),
        nullptr);
}

}  // namespace
