/*
 * Simulates a two-peer link by turning each transport module's callbacks into entries on one
 * time-ordered queue and feeding those entries back into the module. Outgoing datagrams pass
 * through send_from's per-direction impairments, and each one that survives is scheduled as a
 * delivery to the other peer. run pops entries in order of time, priority and sequence, sets t to
 * each entry's time, and hands it to step. A per-(connection, kind) generation count lets a new
 * timer request invalidate earlier ones. Each peer's budget counts the malloc'd receive buffers
 * that inject hands to its module. stream_app moves checkable byte streams over connections, and
 * encode builds raw packets for inject.
 */
#include "udt_link.h"

#include <cstdlib>
#include <cstring>

namespace udt_test {

namespace {

// kCompletion has no case of its own in step and is handled by its default branch.
enum { kDeliver, kTimer, kSent, kCompletion };

const char *const kPeerIds[2] = {"0A1B2C3D4E5FXYZW",
                                 "\xE9\xA0"
                                 "99887766554QRSW"};

peer *self(void *user) {
    return static_cast<peer *>(user);
}

// Every outgoing datagram goes through send_from. When the module passes a held packet and
// hold_data is set, a zero-delay kSent entry makes udt_on_sent run after any entries already
// queued for the same time.
int sink_datagram(void *user, const uint8_t *bytes, uint32_t len, uint32_t, uint16_t,
                  udt_packet *held) {
    peer *me = self(user);
    me->s->send_from(me->index, bytes, len, held);
    if (held && me->hold_data) {
        scheduled e{};
        e.at = me->s->t;
        e.kind = kSent;
        e.to = me->index;
        e.pkt = held;
        me->s->schedule(std::move(e));
        return UDT_HELD;
    }
    return 0;
}

// Every call bumps the generation, so an entry scheduled earlier for the same pair no longer
// matches in step and is skipped. For example, a pending entry with gen 3 is dropped once a call
// with period 0 raises gen to 4.
int sink_timer(void *user, udt_conn *c, uint32_t kind, uint32_t period) {
    peer *me = self(user);
    uint64_t &gen = me->s->timer_gen[{c, kind}];
    gen++;
    if (period > 0) {
        scheduled e{};
        e.at = me->s->t + period;
        e.kind = kTimer;
        e.to = me->index;
        e.c = c;
        e.arg = kind;
        e.gen = gen;
        me->s->schedule(std::move(e));
    }
    return 0;
}

// SENT and RECEIVED are deferred under an id from next_msg, which starts at 1, and are reported by
// step. All other kinds are recorded and passed to on_event at once.
int sink_event(void *user, udt_conn *c, void *, uint32_t kind, int error, uint32_t bytes,
               uint32_t *msg_id) {
    peer *me = self(user);
    sim *s = me->s;
    owner_event ev{s->t, c, kind, error, bytes};
    if (kind == UDT_EV_SENT || kind == UDT_EV_RECEIVED) {
        // Posted as a zero-time message, as the transport does.
        *msg_id = s->next_msg++;
        s->pending[*msg_id] = ev;
        scheduled e{};
        e.at = s->t;
        e.kind = kCompletion;
        e.to = me->index;
        e.c = c;
        e.arg = *msg_id;
        s->schedule(std::move(e));
        return 0;
    }
    me->events.push_back(ev);
    if (me->on_event) {
        me->on_event(c, kind, error, bytes);
    }
    return 0;
}

// step's completion branch checks this set, so a cancelled id still reaches udt_on_event_done but
// is never recorded.
int sink_cancel(void *user, uint32_t msg_id) {
    self(user)->s->cancelled.insert(msg_id);
    return 0;
}

int sink_accept(void *user, udt_conn *c, uint32_t, uint16_t, uint16_t, void **owner) {
    peer *me = self(user);
    me->accepted.push_back(c);
    *owner = me;
    return 0;
}

// Undoes the budget_used++ done in inject for a buffer the module kept, and frees it with the
// matching allocator.
int sink_release(void *user, uint8_t *buffer) {
    peer *me = self(user);
    me->budget_used--;
    free(buffer);
    return 0;
}

// An override wins over everything else, and scratch delivery reports UDT_BUDGET_OUT. Otherwise
// fewer than 10 free buffers means UDT_BUDGET_LOW: with a total of 1024 and 1015 used, 9 remain,
// so the answer is LOW.
int sink_budget(void *user) {
    peer *me = self(user);
    if (me->budget_override >= 0) {
        return me->budget_override;
    }
    if (me->scratch) {
        return UDT_BUDGET_OUT;
    }
    return me->budget_total - me->budget_used < 10 ? UDT_BUDGET_LOW : UDT_BUDGET_OK;
}

}  // namespace

uint32_t peer::now() const {
    return s->now();
}

// Counts datagrams the link dropped as well, since send_from records before applying loss.
uint32_t peer::count_out(uint8_t type) const {
    uint32_t n = 0;
    for (const sent_record &r : out) {
        n += r.w.type == type;
    }
    return n;
}

uint32_t peer::count_events(uint32_t kind, int error) const {
    uint32_t n = 0;
    for (const owner_event &e : events) {
        n += e.kind == kind && e.error == error;
    }
    return n;
}

sim::sim(uint32_t seed) {
    for (int i = 0; i < 2; i++) {
        peer &me = p[i];
        me.s = this;
        me.index = i;
        // Gives p[0] the address 0x0100000A on port 4693 and p[1] the address 0x0200000A on port
        // 4694.
        me.ip = 0x0100000Au + (uint32_t)i * 0x01000000u;
        me.port = (uint16_t)(4693 + i);
        udt_sink sink = {&me,         sink_datagram, sink_timer,   sink_event,
                         sink_cancel, sink_accept,   sink_release, sink_budget};
        // The sink holds &me, which is why sim cannot be copied.
        udt_init(&me.mod, kPeerIds[i], seed * 2 + (uint32_t)i, &sink);
        dir[i].rng.seed(seed * 7919u + (uint32_t)i);
    }
}

sim::~sim() {
    for (peer &me : p) {
        udt_uninit(&me.mod);
    }
}

void sim::schedule(scheduled e) {
    // seq breaks ties in first-in, first-out order among entries equal in both at and prio.
    e.seq = seq++;
    q.push(std::move(e));
}

void sim::send_from(int from, const uint8_t *bytes, uint32_t len, udt_packet *) {
    link_dir &d = dir[from];
    uint32_t index = d.offered++;
    sent_record rec{t, {}, {}, false};
    udt_wire_decode(bytes, len, &rec.w);
    std::uniform_int_distribution<uint32_t> pct(0, 99);
    // The checks short-circuit, and the random generator is drawn only for a non-zero percentage.
    // The scripted drop is consulted only when no earlier check has dropped the datagram, so
    // reordering these checks changes the random stream.
    bool lost = d.blackhole || (d.loss_pct > 0 && pct(d.rng) < d.loss_pct) ||
                (rec.w.type == UDT_TYPE_ACK && d.ack_loss_pct > 0 && pct(d.rng) < d.ack_loss_pct) ||
                (d.drop && d.drop(rec.w, index));
    rec.dropped = lost;
    if (p[from].record) {
        if (rec.w.type == UDT_TYPE_ACK) {
            // Copies (bit_count + 7) / 8 bytes; for example, 2 bits copy 1 byte. The pointers are
            // then cleared so the record keeps no pointer into the caller's bytes.
            rec.bitmap.assign(rec.w.bitmap, rec.w.bitmap + (rec.w.bit_count + 7) / 8);
        }
        rec.w.payload = nullptr;
        rec.w.bitmap = nullptr;
        p[from].out.push_back(std::move(rec));
    }
    if (lost) {
        return;
    }
    uint32_t copies = d.dup_pct > 0 && pct(d.rng) < d.dup_pct ? 2 : 1;
    for (uint32_t i = 0; i < copies; i++) {
        scheduled e{};
        // Each copy draws its own 0 to 2 ms of jitter. Its prio lies up to reorder - 1 past the
        // current seq, so an entry scheduled later can overtake it. With reorder at 0, prio is 0
        // and entries keep seq order.
        e.at = t + d.delay_ms + (d.reorder > 0 ? d.rng() % 3 : 0);
        e.prio = d.reorder > 0 ? seq + d.rng() % d.reorder : 0;
        e.kind = kDeliver;
        e.to = 1 - from;
        e.bytes.assign(bytes, bytes + len);
        schedule(std::move(e));
    }
}

int sim::inject(int to, const std::vector<uint8_t> &bytes) {
    peer &me = p[to];
    // Allocating size + 1 bytes keeps the allocation non-empty even for an empty vector.
    uint8_t *buf = static_cast<uint8_t *>(malloc(bytes.size() + 1));
    memcpy(buf, bytes.data(), bytes.size());
    me.budget_used++;
    int rc =
        udt_on_datagram(&me.mod, buf, (uint32_t)bytes.size(), p[1 - to].ip, p[1 - to].port, now());
    // Only UDT_KEPT leaves the buffer with the module, which later returns it through
    // sink_release. For any other result the buffer is freed here.
    if (rc != UDT_KEPT) {
        me.budget_used--;
        free(buf);
    }
    return rc;
}

void sim::step(const scheduled &e) {
    peer &me = p[e.to];
    switch (e.kind) {
        case kDeliver:
            // The static buffer is shared by every sim and peer. The scratch flag makes
            // sink_budget answer UDT_BUDGET_OUT for the duration of this call.
            if (me.budget_used >= me.budget_total) {
                // Out of budget: the transport reads into its one scratch buffer.
                static uint8_t scratch[1600];
                memcpy(scratch, e.bytes.data(), e.bytes.size());
                me.scratch = true;
                udt_on_datagram(&me.mod, scratch, (uint32_t)e.bytes.size(), p[1 - e.to].ip,
                                p[1 - e.to].port, now());
                me.scratch = false;
            } else {
                inject(e.to, e.bytes);
            }
            break;
        case kTimer:
            if (timer_gen[{e.c, e.arg}] == e.gen) {
                // The entry re-arms before the module runs. If the module calls sink_timer during
                // the callback, the generation rises and this new entry is skipped.
                scheduled again = e;
                again.at = t + (e.arg == UDT_TIMER_RETRY ? UDT_RETRY_MS : UDT_TICK_MS);
                schedule(std::move(again));
                if (e.arg == UDT_TIMER_RETRY) {
                    udt_on_retry(&me.mod, e.c, now());
                } else {
                    udt_on_tick(&me.mod, e.c, now());
                }
            }
            break;
        case kSent:
            udt_on_sent(&me.mod, e.pkt);
            break;
        default: {
            owner_event ev = pending[e.arg];
            pending.erase(e.arg);
            bool was_cancelled = cancelled.erase(e.arg) > 0;
            // Runs even for a cancelled id, so the module sees every posted id finished.
            udt_on_event_done(&me.mod, e.c, e.arg);
            if (!was_cancelled) {
                me.events.push_back(ev);
                if (me.on_event) {
                    me.on_event(ev.c, ev.kind, ev.error, ev.bytes);
                }
            }
            break;
        }
    }
}

bool sim::run(const std::function<bool()> &done, uint64_t max_ms, uint64_t max_steps) {
    uint64_t end = t + max_ms;
    uint64_t step_end = steps + max_steps;
    // done is checked before each step, so a condition that already holds returns true without
    // stepping. An entry due exactly at end still runs.
    while (!done()) {
        if (q.empty() || q.top().at > end || steps >= step_end) {
            return false;
        }
        scheduled e = q.top();
        q.pop();
        t = e.at;
        steps++;
        step(e);
    }
    return true;
}

const char *peer_id(int i) {
    return kPeerIds[i];
}

udt_conn *sim::connect(int from) {
    udt_conn *c = nullptr;
    udt_create(&p[from].mod, &p[from], kPeerIds[1 - from], 0, &c);
    udt_connect(&p[from].mod, c, p[1 - from].ip, p[1 - from].port, now());
    return c;
}

udt_conn *sim::establish(udt_conn **passive, uint64_t max_ms) {
    udt_conn *c = connect(0);
    run(
        [&] {
            return p[0].count_events(UDT_EV_CONNECTED, 0) > 0 &&
                   p[1].count_events(UDT_EV_CONNECTED, 0) > 0;
        },
        max_ms);
    *passive = p[1].accepted.empty() ? nullptr : p[1].accepted.back();
    return c;
}

std::vector<uint8_t> encode(const udt_wire &w, const std::vector<uint8_t> &tail) {
    std::vector<uint8_t> out(UDT_PACKET_BUFFER + 200);
    uint32_t len = 0;
    udt_wire copy = w;
    switch (w.type) {
        case UDT_TYPE_DATA:
            udt_wire_encode_data(&copy, out.data(), (uint32_t)out.size(), &len);
            // For DATA only the header is kept, and the payload comes from tail.
            len = UDT_DATA_HEADER;
            break;
        case UDT_TYPE_CONTROL:
            udt_wire_encode_control(&copy, out.data(), (uint32_t)out.size(), &len);
            break;
        case UDT_TYPE_ACK:
            copy.bit_count = 0;
            udt_wire_encode_ack(&copy, out.data(), (uint32_t)out.size(), &len);
            // The ACK is encoded with no bits, then the caller's bit_count is copied raw into the
            // 4 bytes at offset 33, so the bitmap bytes can come from tail.
            memcpy(out.data() + 33, &w.bit_count, 4);
            break;
        default:
            udt_wire_encode_short(&copy, out.data(), (uint32_t)out.size(), &len);
            break;
    }
    out.resize(len);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

void attach_apps(sim &s, stream_app *app) {
    for (int i = 0; i < 2; i++) {
        peer &me = s.p[i];
        stream_app &mine = app[i];
        // The handler holds references to the peer and to app[i], so the app array must outlive
        // every event the sim delivers. Only a successful CONNECTED starts the app.
        me.on_event = [&me, &mine](udt_conn *c, uint32_t kind, int error, uint32_t n) {
            if (kind == UDT_EV_CONNECTED && error == 0) {
                mine.c = c;
                mine.start(me);
                return;
            }
            mine.on_event(me, c, kind, error, n);
        };
    }
}

void stream_app::start(peer &me) {
    span_buf.resize(UDT_HEADER_ROOM + 65536);
    recv_buf.resize(65536);
    send_next(me);
    recv_next(me);
}

void stream_app::send_next(peer &me) {
    if (sent == total) {
        return;
    }
    // Sends one span at a time; the next goes out on UDT_EV_SENT. With total 20000, the first span
    // is 16406 and the second is min(4000, 3594) = 3594.
    uint32_t n = (uint32_t)std::min<uint64_t>(spans[span_i++ % spans.size()], total - sent);
    for (uint32_t i = 0; i < n; i++) {
        span_buf[UDT_HEADER_ROOM + i] = stream_byte(me.index, sent + i);
    }
    int rc = udt_send(&me.mod, c, span_buf.data(), n + UDT_HEADER_ROOM, me.now());
    if (rc != 0) {
        failed = rc;
        return;
    }
    sent += n;
}

void stream_app::recv_next(peer &me) {
    // At most one read is outstanding, and a paused reader issues none until resume calls this
    // again.
    if (paused || reading || received == expect_in) {
        return;
    }
    uint32_t n =
        (uint32_t)std::min<uint64_t>(chunks[chunk_i++ % chunks.size()], expect_in - received);
    int rc = udt_recv(&me.mod, c, recv_buf.data(), n, me.now());
    if (rc != 0) {
        failed = rc;
        return;
    }
    reading = true;
}

void stream_app::on_event(peer &me, udt_conn *conn, uint32_t kind, int error, uint32_t bytes) {
    if (conn != c) {
        return;
    }
    if (error != 0) {
        failed = error;
        return;
    }
    if (kind == UDT_EV_SENT) {
        send_next(me);
    } else if (kind == UDT_EV_RECEIVED) {
        for (uint32_t i = 0; i < bytes; i++) {
            // Checks each byte against the other peer's stream at the running offset. The flag
            // stays set once any byte mismatches.
            corrupt |= recv_buf[i] != stream_byte(1 - me.index, received + i);
        }
        received += bytes;
        reading = false;
        recv_next(me);
    }
}

}  // namespace udt_test
