// In-process link for the reliable UDP core: two real core module records
// (two peers) joined by a seeded, impaired link per direction, driven event
// by event on a fake millisecond clock that starts 5000 ms before the u32
// clock wraps. Every run is bounded in steps and simulated time.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include "ptl/udt/udt_impl.h"
#include "ptl/udt/udt_interface.h"

namespace udt_test {

constexpr uint64_t kClockStart = (1ull << 32) - 5000;

// The 16-character peer id of p[i].
const char *peer_id(int i);

// One datagram as it left a peer (or was injected), decoded for inspection.
struct sent_record {
    uint64_t at;
    udt_wire w;
    std::vector<uint8_t> bitmap;
    bool dropped;  // by the link
};

// Impairments of one direction.
struct link_dir {
    uint32_t loss_pct = 0;
    uint32_t ack_loss_pct = 0;  // extra loss for acknowledgements only
    uint32_t dup_pct = 0;
    uint32_t reorder = 0;  // datagrams sent together may swap within this many places
    uint32_t delay_ms = 5;
    bool blackhole = false;
    // Scripted drops: gets the decoded datagram and its index in this direction.
    std::function<bool(const udt_wire &, uint32_t)> drop;
    uint32_t offered = 0;
    std::mt19937 rng{1};
};

struct owner_event {
    uint64_t at;
    udt_conn *c;
    uint32_t kind;
    int error;
    uint32_t bytes;
};

struct sim;

struct peer {
    sim *s = nullptr;
    int index = 0;
    udt_module mod = {};
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t budget_total = 1024;
    uint32_t budget_used = 0;
    int budget_override = -1;  // forces a budget answer
    bool scratch = false;      // delivering through the scratch buffer
    bool hold_data = true;     // hold data packets as the transport's queue does
    bool record = true;        // keep sent_records
    std::vector<sent_record> out;
    std::vector<owner_event> events;
    std::vector<udt_conn *> accepted;
    // The owner's reaction to events (delivered completions included).
    std::function<void(udt_conn *, uint32_t kind, int error, uint32_t bytes)> on_event;
    uint32_t now() const;
    uint32_t count_out(uint8_t type) const;
    uint32_t count_events(uint32_t kind, int error) const;
};

struct scheduled {
    uint64_t at;
    uint64_t prio;
    uint64_t seq;
    int kind;  // deliver, timer, sent, completion
    int to;
    std::vector<uint8_t> bytes;
    udt_conn *c;
    uint32_t arg;  // timer kind / msg id
    uint64_t gen;  // timer generation
    udt_packet *pkt;
    bool operator>(const scheduled &o) const {
        if (at != o.at)
            return at > o.at;
        if (prio != o.prio)
            return prio > o.prio;
        return seq > o.seq;
    }
};

struct sim {
    uint64_t t = kClockStart;
    peer p[2];
    link_dir dir[2];  // dir[i]: from p[i] to p[1 - i]
    std::priority_queue<scheduled, std::vector<scheduled>, std::greater<scheduled>> q;
    uint64_t seq = 0;
    uint64_t steps = 0;
    uint32_t next_msg = 1;
    std::map<std::pair<udt_conn *, uint32_t>, uint64_t> timer_gen;
    std::set<uint32_t> cancelled;
    std::map<uint32_t, owner_event> pending;  // posted completions by id

    explicit sim(uint32_t seed = 1);
    ~sim();
    sim(const sim &) = delete;
    sim &operator=(const sim &) = delete;

    uint32_t now() const { return (uint32_t)t; }
    // Creates p[from]'s connection to p[1 - from] and connects it.
    udt_conn *connect(int from);
    // Connects p[0] to p[1] and runs until both report connected; the
    // passive connection goes to *passive.
    udt_conn *establish(udt_conn **passive, uint64_t max_ms = 20000);
    // Runs events until done() holds; false when a bound is hit first.
    bool run(const std::function<bool()> &done, uint64_t max_ms, uint64_t max_steps = 20000000);
    // Advances the clock by ms, running what falls due.
    void advance(uint64_t ms) {
        uint64_t end = t + ms;
        run([&] { return q.empty() || q.top().at > end; }, ms + 1);
        t = end;
    }
    // Hands raw bytes to p[to] as if from the other peer.
    int inject(int to, const std::vector<uint8_t> &bytes);
    void step(const scheduled &e);
    void schedule(scheduled e);
    void send_from(int from, const uint8_t *bytes, uint32_t len, udt_packet *held);
};

// Stream bytes of peer k at offset i.
inline uint8_t stream_byte(int k, uint64_t i) {
    return (uint8_t)(i * 131 + (uint64_t)k * 77 + (i >> 11) * 13);
}

// A peer's owner moving `total` bytes out in spans cycling through span
// sizes (payload, 33 bytes of room added) and reading in chunks cycling
// through chunk sizes, checking every byte.
struct stream_app {
    udt_conn *c = nullptr;
    uint64_t total = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t expect_in = 0;  // bytes the peer sends
    std::vector<uint32_t> spans{16406, 4000, 1407, 100, 1408};
    std::vector<uint32_t> chunks{65536, 1000, 16406, 7};
    size_t span_i = 0;
    size_t chunk_i = 0;
    std::vector<uint8_t> span_buf;
    std::vector<uint8_t> recv_buf;
    bool corrupt = false;
    bool paused = false;  // reader paused
    bool reading = false;
    int failed = 0;
    void start(peer &me);
    void send_next(peer &me);
    void recv_next(peer &me);
    void on_event(peer &me, udt_conn *c, uint32_t kind, int error, uint32_t bytes);
    bool done() const { return sent == total && received == expect_in; }
};

// Makes each peer's owner start app[i] on its connection once connected.
void attach_apps(sim &s, stream_app *app);

// Valid packets of connection c as its peer would send them.
std::vector<uint8_t> encode(const udt_wire &w, const std::vector<uint8_t> &tail = {});

}  // namespace udt_test
