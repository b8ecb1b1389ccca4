// The real udp_relay program between two loopback UDP sockets: a "target"
// (the --to address) and a "client". Every exchange is checked against both
// what the sockets saw and the relay's own stats.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../json_line_process.h"

namespace {

using zeph_test::num;
using Event = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A loopback UDP socket on a port the OS picks.
int udp_socket(uint16_t *port) {
    // SOCK_CLOEXEC closes this socket across exec, so a spawned relay does not hold a copy of the
    // test's sockets.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for a 4 MiB receive buffer (4 << 20 = 4194304 bytes). A pump batch of 64 datagrams of
    // at most 1400 bytes is about 90 KB, far below that.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The zeroed address leaves port 0, so bind picks a free port; getsockname then reads the
    // chosen port back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // On any failure fd ends as -1 and the fixture's ASSERT_GE stops the test. If socket or bind
    // failed, a is still zeroed, so the port read below is 0.
    if (fd >= 0 &&
        (bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0)) {
        close(fd);
        fd = -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Owns one bound loopback socket for a test's lifetime; fd is -1 when setup failed, which the
// fixture's start() checks.
struct Socket {
    int fd = -1;
    uint16_t port = 0;
    Socket() { fd = udp_socket(&port); }
    ~Socket() { close(fd); }
};

// Datagram i: its index, then bytes derived from it, of a size that varies
// with i up to a full 1400-byte payload.
std::string payload(uint32_t i) {
    // Size is 4 + (i * 37) % 1397, so from 4 to 1400 bytes: i = 1 gives 41, and i = 40 gives 4 +
    // 1480 % 1397 = 87. Byte k is the low 8 bits of i * 7 + k * 13, so one wrong or swapped byte
    // fails the comparison in pump.
    std::string p(4 + (i * 37) % 1397, '\0');
    // The index is stored in host byte order. pump reads it back with the same memcpy and rebuilds
    // the expected bytes from it.
    std::memcpy(p.data(), &i, 4);
    for (size_t k = 4; k < p.size(); k++) {
        p[k] = (char)(i * 7 + k * 13);
    }
    return p;
}

void send_to(int fd, uint16_t port, const std::string &bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Because send_to returns void, a failed ASSERT_EQ returns from send_to only. The check also
    // requires the whole datagram to go out in one sendto.
    ASSERT_EQ((ssize_t)bytes.size(),
              sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&a, sizeof a));
}

// One datagram within timeout_ms: its bytes and the sender's port.
bool recv_one(int fd, int timeout_ms, std::string *bytes, uint16_t *from_port) {
    pollfd p = {fd, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error; only 1 means the single fd is readable.
    if (poll(&p, 1, timeout_ms) != 1) {
        return false;
    }
    // 65536 bytes holds any UDP payload, so recvfrom never truncates; these tests send at most
    // 1400.
    char buf[65536];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&a, &len);
    if (n < 0) {
        return false;
    }
    bytes->assign(buf, (size_t)n);
    *from_port = ntohs(a.sin_port);
    return true;
}

// Counters from the relay's stats event, each -1 until read_stats fills it. settled() subtracts
// duplicated because every extra copy also counts in forwarded. For example, 10 datagrams in, 1
// dropped and 2 doubled give forwarded 11, so settled is 11 + 1 + 0 - 2 = 10.
struct Stats {
    int forwarded = -1, dropped = -1, duplicated = -1, reordered = -1, blackholed = -1;
    int to_target = -1, from_target = -1;
    // Datagrams the relay has taken in and fully dealt with.
    int settled() const { return forwarded + dropped + blackholed - duplicated; }
};

// Positional aggregate initialization, so the keys must stay in Stats' field order, from forwarded
// through from_target.
Stats read_stats(cJSON *ev) {
    return {num(ev, "forwarded"),  num(ev, "dropped"),    num(ev, "duplicated"),
            num(ev, "reordered"),  num(ev, "blackholed"), num(ev, "to_target"),
            num(ev, "from_target")};
}

// Table cases carry a name: it names the ctest test and prints in failures.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    // The name becomes the test name suffix, so each must be unique and contain only letters,
    // digits and underscores.
    return info.param.name;
}

// Runs udp_relay as a child process speaking JSON lines; port holds the relay's listening port
// once start() has seen its ready event.
class RelayProcess : public zeph_test::JsonLineProcess {
  public:
    uint16_t port = 0;

    bool start(uint16_t target_port, const std::vector<std::string> &options) {
        // Listening on port 0 lets the relay pick its own port, which it reports in the ready
        // event.
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--to",
                                         "127.0.0.1:" + std::to_string(target_port)};
        args.insert(args.end(), options.begin(), options.end());
        if (!JsonLineProcess::start(UDP_RELAY_PATH, args)) {
            return false;
        }
        Event ready(wait_event("ready", 10000), cJSON_Delete);
        port = (uint16_t)num(ready.get(), "port");
        // Fails when no ready event came or when it reported port 0.
        return ready != nullptr && port > 0;
    }

    // Stdin lines are handled in order, so the answer also means every
    // command written before it has taken effect.
    Stats stats() {
        command("stats");
        Event ev(wait_event("stats", 10000), cJSON_Delete);
        return read_stats(ev.get());
    }

    // Stats once the relay has dealt with `arrived` datagrams in all (the
    // reorder window flushes on its own when traffic stops).
    Stats settled(int arrived) {
        // Polls at most 1000 times with 2 ms sleeps, so it sleeps at least 2 s before giving up.
        // The last reading is returned either way, which lets pump's EXPECT_EQ report a relay that
        // never caught up.
        Stats s;
        for (int i = 0; i < 1000; i++) {
            s = stats();
            if (s.settled() >= arrived || s.forwarded < 0) {
                break;
            }
            usleep(2000);
        }
        return s;
    }
};

class UdpRelayFixture : public ::testing::Test {
  protected:
    Socket target, client;
    RelayProcess relay;
    int sent = 0;  // datagrams given to the relay so far

    void start(const std::vector<std::string> &options) {
        ASSERT_GE(target.fd, 0);
        ASSERT_GE(client.fd, 0);
        sent = 0;
        ASSERT_TRUE(relay.start(target.port, options));
    }

    // Sends datagrams first..first+count-1 from `from` through the relay and
    // returns the indices `to` received, in order. Batches keep every socket
    // buffer far from full, so only the relay decides what is lost; each
    // batch's deliveries must match the relay's count for that direction.
    std::vector<uint32_t> pump(Socket &from, Socket &to, uint32_t first, uint32_t count) {
        // The direction is chosen by object identity: only the fixture's own target member counts
        // as toward the target.
        bool toward_target = &to == &target;
        std::vector<uint32_t> got;
        // Takes a baseline reading so that each batch's delivery count is the difference in the
        // direction counter between readings.
        Stats before = relay.stats();
        // Batches hold at most 64 datagrams: a count of 200 sends 64, 64, 64, then 8.
        for (uint32_t i = first; i < first + count;) {
            uint32_t end = std::min(first + count, i + 64);
            for (; i < end; i++) {
                send_to(from.fd, relay.port, payload(i));
                sent++;
            }
            // sent is cumulative since start(), so this waits until the relay has dealt with every
            // datagram from earlier calls too. Only then is the direction counter final for this
            // batch.
            Stats now = relay.settled(sent);
            EXPECT_EQ(sent, now.settled());
            // Each delivered copy is counted, so a duplicated datagram produces two receives here.
            int delivered = toward_target ? now.to_target - before.to_target
                                          : now.from_target - before.from_target;
            before = now;
            for (int k = 0; k < delivered; k++) {
                std::string bytes;
                uint16_t from_port = 0;
                // If a datagram is missing, the loop stops early and returns what came, so the
                // test's own comparison fails too.
                if (!recv_one(to.fd, 5000, &bytes, &from_port)) {
                    ADD_FAILURE() << "the relay counted " << delivered << ", " << k << " came";
                    return got;
                }
                uint32_t index = 0;
                // min keeps the copy inside a datagram shorter than 4 bytes; index then stays 0.
                std::memcpy(&index, bytes.data(), std::min<size_t>(4, bytes.size()));
                // The expected bytes are rebuilt from the index, so size and content are checked
                // together.
                EXPECT_EQ(payload(index), bytes) << "datagram " << index;
                EXPECT_EQ(relay.port, from_port);
                got.push_back(index);
            }
        }
        // Loopback delivery is done when sendto returns: nothing may be left.
        std::string extra;
        uint16_t from_port = 0;
        // 20 ms is enough because every counted datagram was already received above; anything
        // still queued was delivered without being counted.
        EXPECT_FALSE(recv_one(to.fd, 20, &extra, &from_port)) << "more came than counted";
        return got;
    }

    static std::vector<uint32_t> range(uint32_t first, uint32_t count) {
        std::vector<uint32_t> v(count);
        for (uint32_t i = 0; i < count; i++) {
            v[i] = first + i;
        }
        return v;
    }
};

// Test names start with the program's name so `ctest -R udp_relay` finds them.
using udp_relay = UdpRelayFixture;

// Return traffic uses indices from 1000 so the two directions' payloads differ. forwarded counts
// both ways: 300 + 300 = 600.
TEST_F(udp_relay, ForwardsBothWaysInOrderWithPayloadIntact) {
    start({});
    EXPECT_EQ(range(0, 300), pump(client, target, 0, 300));
    EXPECT_EQ(range(1000, 300), pump(target, client, 1000, 300));
    Stats s = relay.stats();
    EXPECT_EQ(600, s.forwarded);
    EXPECT_EQ(300, s.to_target);
    EXPECT_EQ(300, s.from_target);
    EXPECT_EQ(0, s.dropped);
    EXPECT_EQ(0, s.duplicated);
    EXPECT_EQ(0, s.reordered);
    EXPECT_EQ(0, s.blackholed);
}

// Once other sends index 1, it is the latest non-target sender, so replies 2 to 6 go to it. After
// client sends 7, replies 8 to 12 go back to client, and other must receive nothing more.
TEST_F(udp_relay, RepliesGoToTheLastOtherSender) {
    Socket other;
    ASSERT_GE(other.fd, 0);
    start({});
    EXPECT_EQ(range(0, 1), pump(client, target, 0, 1));
    EXPECT_EQ(range(1, 1), pump(other, target, 1, 1));
    EXPECT_EQ(range(2, 5), pump(target, other, 2, 5));
    EXPECT_EQ(range(7, 1), pump(client, target, 7, 1));
    EXPECT_EQ(range(8, 5), pump(target, client, 8, 5));
    std::string stray;
    uint16_t from_port = 0;
    EXPECT_FALSE(recv_one(other.fd, 20, &stray, &from_port));
}

// With no client yet, from_target does not move, so pump expects no receives and all three
// datagrams count as dropped. A client datagram then opens the return path.
TEST_F(udp_relay, TargetDatagramsBeforeAnyClientAreDropped) {
    start({});
    EXPECT_TRUE(pump(target, client, 0, 3).empty());
    EXPECT_EQ(3, relay.stats().dropped);
    EXPECT_EQ(range(3, 2), pump(client, target, 3, 2));
    EXPECT_EQ(range(5, 2), pump(target, client, 5, 2));
}

// One fixed outcome per case. copies is how often each datagram arrives; dropped_each and
// duplicated_each are the per-datagram, per-direction counts the relay must report.
struct FateCase {
    const char *name;
    std::vector<std::string> options;
    int copies;  // of each datagram, each way
    int dropped_each;
    int duplicated_each;
};

void PrintTo(const FateCase &c, std::ostream *os) {
    *os << c.name;
}

class FixedFates : public UdpRelayFixture, public ::testing::WithParamInterface<FateCase> {};

// The return direction uses indices n to 2n - 1, so a single map can count both directions without
// collisions.
TEST_P(FixedFates, EveryDatagramMeetsTheSameFate) {
    const FateCase &c = GetParam();
    const uint32_t n = 200;
    start(c.options);
    std::vector<uint32_t> there = pump(client, target, 0, n);
    std::vector<uint32_t> back = pump(target, client, n, n);
    std::map<uint32_t, int> seen;
    for (uint32_t i : there) {
        seen[i]++;
    }
    for (uint32_t i : back) {
        seen[i]++;
    }
    // Total deliveries are 2 * 200 * 2 = 800 for AllDoubled and 0 for AllLost.
    EXPECT_EQ(size_t(2 * n * c.copies), there.size() + back.size());
    // Only indices that arrived are in the map, so with zero copies this loop is empty and the
    // size check above carries the case.
    for (const auto &[index, times] : seen) {
        EXPECT_EQ(c.copies, times) << "datagram " << index;
    }
    Stats s = relay.stats();
    EXPECT_EQ((int)n * c.copies, s.to_target);
    EXPECT_EQ((int)n * c.copies, s.from_target);
    // Both directions add to one counter: AllLost gives 2 * 200 * 1 = 400.
    EXPECT_EQ(2 * (int)n * c.dropped_each, s.dropped);
    EXPECT_EQ(2 * (int)n * c.duplicated_each, s.duplicated);
}

// LossBeatsDup expects a lost datagram never to be duplicated as well: 0 copies, one drop and no
// duplicate per datagram.
INSTANTIATE_TEST_SUITE_P(
    udp_relay, FixedFates,
    ::testing::Values(FateCase{"NoLoss", {"--loss", "0", "--seed", "3"}, 1, 0, 0},
                      FateCase{"AllLost", {"--loss", "100"}, 0, 1, 0},
                      FateCase{"AllDoubled", {"--dup", "100"}, 2, 0, 1},
                      FateCase{"LossBeatsDup", {"--loss", "100", "--dup", "100"}, 0, 1, 0},
                      FateCase{"DelayedButAllThere", {"--delay-ms", "5"}, 1, 0, 0}),
    case_name<FateCase>);

TEST_F(udp_relay, ThirtyPercentLossIsSeededAndPerDirection) {
    const uint32_t n = 2000;
    // Each call starts a fresh relay on the same sockets; start() resets sent, and stop() ends
    // that relay before the next run.
    auto run = [&](const char *seed) {
        start({"--loss", "30", "--seed", seed});
        std::vector<uint32_t> there = pump(client, target, 0, n);
        std::vector<uint32_t> back = pump(target, client, 0, n);
        Stats s = relay.stats();
        // Every datagram not received in either direction must show up in dropped.
        EXPECT_EQ(int(2 * n - there.size() - back.size()), s.dropped);
        relay.stop();
        return std::make_pair(there, back);
    };
    auto first = run("7");
    auto again = run("7");
    auto other = run("8");
    for (const auto &delivered : {first.first, first.second, other.first}) {
        // 30% of 2000 lost: 600 expected, sd about 20.
        EXPECT_GT(delivered.size(), 1250u);
        EXPECT_LT(delivered.size(), 1550u);
    }
    // The same seed must reproduce both directions' delivered sequences exactly.
    EXPECT_EQ(first, again);
    EXPECT_NE(first.first, other.first);
    // Each direction draws its own fates.
    EXPECT_NE(first.first, first.second);
}

// A window of 8 must reorder each direction at least once yet lose nothing: sorting gives the full
// index range but differs from the received order.
TEST_F(udp_relay, ReorderWindowShufflesButDeliversAll) {
    const uint32_t n = 500;
    start({"--reorder", "8", "--seed", "11"});
    std::vector<uint32_t> there = pump(client, target, 0, n);
    std::vector<uint32_t> back = pump(target, client, n, n);
    for (auto *got : {&there, &back}) {
        std::vector<uint32_t> sorted = *got;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_NE(sorted, *got);
        // The vector's address picks the start of the range: 0 for there, n for back.
        EXPECT_EQ(range(got == &there ? 0 : n, n), sorted);
    }
    Stats s = relay.stats();
    EXPECT_GT(s.reordered, 0);
    EXPECT_EQ(2 * (int)n, s.forwarded);
}

// Three datagrams never fill a window of 8. pump's settled wait covers the flush once traffic
// stops, and sorting ignores the release order.
TEST_F(udp_relay, FewerDatagramsThanTheWindowAreStillReleased) {
    start({"--reorder", "8"});
    std::vector<uint32_t> got = pump(client, target, 0, 3);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(range(0, 3), got);
}

// Sent directly rather than through pump, so the timing covers one datagram from sendto to
// receive, which the relay must hold for at least 80 ms.
TEST_F(udp_relay, DelayHoldsEachDatagramAtLeastThatLong) {
    start({"--delay-ms", "80"});
    auto t0 = std::chrono::steady_clock::now();
    send_to(client.fd, relay.port, payload(42));
    std::string bytes;
    uint16_t from_port = 0;
    ASSERT_TRUE(recv_one(target.fd, 5000, &bytes, &from_port));
    auto held = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(held, std::chrono::milliseconds(80));
    EXPECT_EQ(payload(42), bytes);
}

// counter points to the Stats field that the toggle must raise; the test reads it through .*.
struct ToggleCase {
    const char *name;
    const char *on;
    const char *off;
    int Stats::*counter;
};

void PrintTo(const ToggleCase &c, std::ostream *os) {
    *os << c.name;
}

class RuntimeToggle : public UdpRelayFixture, public ::testing::WithParamInterface<ToggleCase> {};

// Three phases of 20 datagrams per direction: before the toggle, while it is on, and after it is
// off. All 40 datagrams of the on phase count in the chosen counter, and forwarded ends at 20 + 20
// + 20 + 20 = 80.
TEST_P(RuntimeToggle, DropsBothWaysOnlyWhileOn) {
    const ToggleCase &c = GetParam();
    start({});
    EXPECT_EQ(range(0, 20), pump(client, target, 0, 20));
    EXPECT_EQ(range(20, 20), pump(target, client, 20, 20));
    relay.command(c.on);
    // pump reads stats first, and stdin lines are handled in order, so the command above has taken
    // effect before any datagram is sent.
    EXPECT_TRUE(pump(client, target, 40, 20).empty());
    EXPECT_TRUE(pump(target, client, 60, 20).empty());
    EXPECT_EQ(40, relay.stats().*c.counter);
    relay.command(c.off);
    EXPECT_EQ(range(80, 20), pump(client, target, 80, 20));
    EXPECT_EQ(range(100, 20), pump(target, client, 100, 20));
    Stats s = relay.stats();
    // The counter must not grow once the toggle is off.
    EXPECT_EQ(40, s.*c.counter);
    EXPECT_EQ(80, s.forwarded);
}

INSTANTIATE_TEST_SUITE_P(
    udp_relay, RuntimeToggle,
    ::testing::Values(ToggleCase{"Blackhole", "blackhole on", "blackhole off", &Stats::blackholed},
                      ToggleCase{"Loss", "loss 100", "loss 0", &Stats::dropped}),
    case_name<ToggleCase>);

struct EndCase {
    const char *name;
    bool by_eof;
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

class Ending : public UdpRelayFixture, public ::testing::WithParamInterface<EndCase> {};

// Ending by closing stdin or by the quit command must print a final stats event holding the 10
// forwarded datagrams, then exit with status 0.
TEST_P(Ending, PrintsFinalStatsAndExitsCleanly) {
    start({});
    EXPECT_EQ(range(0, 10), pump(client, target, 0, 10));
    if (GetParam().by_eof) {
        relay.close_input();
    } else {
        relay.command("quit");
    }
    Event ev(relay.wait_event("stats", 10000), cJSON_Delete);
    ASSERT_NE(nullptr, ev);
    EXPECT_EQ(10, read_stats(ev.get()).forwarded);
    EXPECT_EQ(0, relay.wait_exit(10000));
}

INSTANTIATE_TEST_SUITE_P(udp_relay, Ending,
                         ::testing::Values(EndCase{"StdinEof", true}, EndCase{"Quit", false}),
                         case_name<EndCase>);

struct BadArgsCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const BadArgsCase &c, std::ostream *os) {
    *os << c.name;
}

// Uses no fixture: the relay gets only the case's arguments, and a successful start() only means
// the process launched.
class BadArguments : public ::testing::TestWithParam<BadArgsCase> {};

TEST_P(BadArguments, ExitWithoutBinding) {
    zeph_test::JsonLineProcess relay;
    ASSERT_TRUE(relay.start(UDP_RELAY_PATH, GetParam().args));
    Event ready(relay.wait_event("ready", 10000), cJSON_Delete);
    EXPECT_EQ(nullptr, ready);
    EXPECT_EQ(2, relay.wait_exit(10000));
}

// A valid listen and target pair, so each with() case differs from a working command line only in
// the option under test.
const std::vector<std::string> kListenTo = {"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9"};

// extra is taken by value and returned with the base pair in front.
std::vector<std::string> with(std::vector<std::string> extra) {
    extra.insert(extra.begin(), kListenTo.begin(), kListenTo.end());
    return extra;
}

INSTANTIATE_TEST_SUITE_P(
    udp_relay, BadArguments,
    ::testing::Values(BadArgsCase{"NoTarget", {"--listen", "127.0.0.1:0"}},
                      BadArgsCase{"TargetPortZero",
                                  {"--listen", "127.0.0.1:0", "--to", "127.0.0.1:0"}},
                      BadArgsCase{"NoPort", {"--listen", "localhost", "--to", "127.0.0.1:9"}},
                      BadArgsCase{"LossAboveHundred", with({"--loss", "101"})},
                      BadArgsCase{"ReorderNotANumber", with({"--reorder", "x"})},
                      BadArgsCase{"OptionMissingValue", with({"--seed"})},
                      BadArgsCase{"UnknownOption", with({"--jitter", "1"})}),
    case_name<BadArgsCase>);

}  // namespace
