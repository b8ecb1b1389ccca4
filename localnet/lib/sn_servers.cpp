/*
 * Runs the super-node family of UDP services on one background thread. start binds a datagram
 * socket per role, and run polls them all plus a wake signal, passing each datagram to handle.
 * handle records an Observation under mu_, wakes waiters and calls the callback, then dispatches
 * by role to nat, super_node or netcheck. Those build replies with Out and send them from a role's
 * socket. nodes_ is filled by registrations at the NAT server (type 1) and the super node (type
 * 2), and the lookups and relays read it. Knobs are copied under the lock for each datagram, so a
 * change applies from the next datagram on.
 */
#include "localnet/lib/sn_servers.h"

#include <cstdio>
#include <cstring>

namespace localnet::sn {

namespace {

// Version written into every reply except the 255 lookup answer, which uses k.lookup_version
// instead.
constexpr uint32_t kVersion = 59;
// Indexed by the role enum NAT..RELAY, so the order must match it. It names Observation.role,
// prefixes start errors and is what send_from matches role strings against.
const char *const kRoleNames[] = {"nat",       "sn",        "ping", "netcheck",
                                  "netcheck2", "netcheck3", "relay"};

// Little-endian reads; the caller must have checked that enough bytes remain.
uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t get16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

// A peer id field at off: u32 16 then 16 bytes; empty when it is not one.
std::string peer_at(const uint8_t *p, size_t n, size_t off) {
    // A valid field needs off + 20 bytes: a 4-byte length that must equal 16, then the 16 id
    // bytes. With off 9, a 28-byte datagram gives an empty id and a 29-byte one gives an id.
    if (n < off + 20 || get32(p + off) != 16) {
        return {};
    }
    return std::string(reinterpret_cast<const char *>(p + off + 4), 16);
}

// Reply builder whose constructor writes the same 5-byte header that handle parses: a
// little-endian u32 version, then the type byte.
struct Out {
    Bytes b;
    Out(uint32_t version, uint8_t type) {
        u32(version);
        u8(type);
    }
    void u8(uint8_t v) { b.push_back(v); }
    void u16(uint16_t v) {
        u8((uint8_t)v);
        u8((uint8_t)(v >> 8));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; i++) {
            u8((uint8_t)(v >> (8 * i)));
        }
    }
    // Copies the four bytes as they sit in memory, so an address held in network order goes out in
    // network order, unlike the little-endian integers.
    void ip(uint32_t net_order) {
        const uint8_t *q = reinterpret_cast<const uint8_t *>(&net_order);
        b.insert(b.end(), q, q + 4);
    }
    // Always writes length 16 and exactly 16 bytes: shorter ids are padded with '0' characters and
    // longer ones cut, e.g. "abc" becomes "abc0000000000000".
    void id(const std::string &s) {
        u32(16);
        std::string t = s;
        t.resize(16, '0');
        b.insert(b.end(), t.begin(), t.end());
    }
};

std::string addr_text(uint32_t ip, uint16_t port) {
    return net::ipv4_text(ip) + ":" + std::to_string(port);
}

// Turns control bytes, non-ASCII bytes, quotes and backslashes into '?' so the peer id can sit
// inside a JSON string without escaping.
std::string printable(const std::string &s) {
    std::string o;
    for (char c : s) {
        o += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? c : '?';
    }
    return o;
}

}  // namespace

std::string Observation::json() const {
    char head[256];
    // The raw bytes are not part of the JSON line, only their length.
    snprintf(head, sizeof head,
             "{\"role\":\"%s\",\"type\":%u,\"version\":%u,\"from\":\"%s\",\"peer\":\"%s\","
             "\"len\":%u,\"at\":%.3f}",
             role.c_str(), type, version, from.c_str(), printable(peer).c_str(), len, at);
    return head;
}

SnServers::SnServers(SnAddresses addrs) : addrs_(std::move(addrs)) {}

SnServers::~SnServers() {
    stop();
}

bool SnServers::start(std::string *error) {
    const std::string *hosts[] = {&addrs_.nat,       &addrs_.sn,        &addrs_.ping,
                                  &addrs_.netcheck,  &addrs_.netcheck2, &addrs_.netcheck3,
                                  &addrs_.relay_from};
    for (int r = 0; r < ROLES; r++) {
        if (r == RELAY && addrs_.relay_from.empty()) {
            continue;
        }
        uint32_t ip = 0;
        if (!net::parse_ipv4(*hosts[r], &ip)) {
            *error = "bad address " + *hosts[r];
            return false;
        }
        std::string why;
        // The relay socket always takes a free port, even when one shared port is set for every
        // other role.
        net::Fd fd =
            net::open_bound(net::kDatagram, Addr{ip, r == RELAY ? (uint16_t)0 : addrs_.port},
                            addrs_.port != 0, &why);
        if (!fd) {
            *error = std::string(kRoleNames[r]) + " " + why;
            return false;
        }
        ips_[r] = ip;
        // Read back from the bound socket so that port 0 becomes the real port, which the port
        // accessors and replies report.
        ports_[r] = net::local_port(fd.get());
        fds_[r] = std::move(fd);
    }
    if (!wake_.open(error)) {
        return false;
    }
    // Set before the thread starts, so every Observation.at counts from here.
    t0_ = net::Clock::now();
    thread_ = std::thread([this] { run(); });
    return true;
}

// Only a running thread triggers a stop. raise wakes the poll so the join does not wait for the
// 200 ms timeout.
void SnServers::stop() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_ = true;
    wake_.raise();
    thread_.join();
}

void SnServers::set_knobs(const SnKnobs &k) {
    std::lock_guard<std::mutex> lock(mu_);
    knobs_ = k;
}

SnKnobs SnServers::knobs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return knobs_;
}

std::vector<Observation> SnServers::observations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

size_t SnServers::count(const std::string &role, uint8_t type) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Observation &o : seen_) {
        n += o.role == role && o.type == type;
    }
    return n;
}

bool SnServers::wait_count(const std::string &role, uint8_t type, size_t n,
                           std::chrono::milliseconds timeout) const {
    // Rechecks at least every 20 ms. handle notifies cv_ on each new observation, so waiters
    // usually wake sooner. The lock is dropped before count takes it again.
    auto deadline = net::Clock::now() + timeout;
    while (count(role, type) < n) {
        if (net::Clock::now() >= deadline) {
            return false;
        }
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

void SnServers::on_observation(std::function<void(const Observation &)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    on_obs_ = std::move(fn);
}

SnServers::Addr SnServers::role_addr(int role) const {
    return Addr{ips_[role], ports_[role]};
}

void SnServers::send(int role, const Bytes &b, Addr to) {
    net::send_to(fds_[role].get(), b.data(), b.size(), to);
}

void SnServers::relay(const Bytes &b, Addr to) {
    // Relays come from the relay socket when relay_from bound one, and otherwise from the super
    // node's socket. relay_twice sends each relayed datagram two times.
    int role = fds_[RELAY] ? RELAY : SN;
    bool twice = knobs().relay_twice;
    send(role, b, to);
    if (twice) {
        send(role, b, to);
    }
}

bool SnServers::send_from(const std::string &role, const Bytes &bytes, const std::string &ip,
                          uint16_t port) {
    uint32_t a = 0;
    if (!net::parse_ipv4(ip, &a)) {
        return false;
    }
    // Only bound roles match; an unparsable ip or an unknown or unbound role name gives false.
    for (int r = 0; r < ROLES; r++) {
        if (role == kRoleNames[r] && fds_[r]) {
            send(r, bytes, Addr{a, port});
            return true;
        }
    }
    return false;
}

void SnServers::run() {
    uint8_t buf[2048];
    while (!stopping_) {
        // Rebuilt each round. The wake fd sits last with role -1 and is not in the read loop
        // below: its readiness only ends the poll so stopping_ is checked again.
        net::PollEntry p[ROLES + 1];
        int roles[ROLES + 1];
        int n = 0;
        for (int r = 0; r < ROLES; r++) {
            if (fds_[r]) {
                p[n] = {fds_[r].get(), net::kReadable, 0};
                roles[n++] = r;
            }
        }
        p[n] = {wake_.fd(), net::kReadable, 0};
        roles[n] = -1;
        if (net::poll_sockets(p, (size_t)n + 1, 200) <= 0) {
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (!(p[i].revents & net::kReadable)) {
                continue;
            }
            // A bounded number per wake so one role cannot starve the others.
            for (int k = 0; k < 64; k++) {
                Addr from;
                long got = net::recv_from_now(p[i].fd, buf, sizeof buf, &from);
                // A negative result ends the drain of this socket for this round.
                if (got < 0) {
                    break;
                }
                handle(roles[i], buf, (size_t)got, from);
            }
        }
    }
}

void SnServers::handle(int role, const uint8_t *p, size_t n, Addr from) {
    // Datagrams shorter than the 5-byte header are ignored and not recorded, and so is everything
    // arriving at the relay or third netcheck socket, which only send.
    if (n < 5 || role == RELAY || role == NC3) {
        return;
    }
    Observation o;
    o.role = kRoleNames[role];
    o.version = get32(p);
    o.type = p[4];
    o.from = addr_text(from.ip, from.port);
    o.len = (uint32_t)n;
    o.at = std::chrono::duration<double>(net::Clock::now() - t0_).count();
    o.bytes.assign(p, p + n);
    // Where the peer id field sits depends on the type: offset 9 for 13 and 19, offset 15 for 130
    // and 134, and otherwise right after the header at 5.
    switch (o.type) {
        case 13:
            o.peer = peer_at(p, n, 9);
            break;
        case 19:
            o.peer = peer_at(p, n, 9);
            break;
        case 130:
        case 134:
            o.peer = peer_at(p, n, 15);  // the target
            break;
        default:
            o.peer = peer_at(p, n, 5);
    }
    // The callback is copied under the lock and called after it is released, so it may call
    // observations() or set_knobs without deadlocking.
    std::function<void(const Observation &)> cb;
    {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(o);
        cb = on_obs_;
    }
    cv_.notify_all();
    if (cb) {
        cb(o);
    }
    if (role == NAT) {
        nat(p, n, from, o.peer);
    } else if (role == SN) {
        super_node(p, n, from, o.peer);
    } else if (role == NC1 || role == NC2) {
        netcheck(role, p, n, from);
    }
}

void SnServers::nat(const uint8_t *p, size_t n, Addr from, const std::string &peer) {
    SnKnobs k = knobs();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Short-circuit: while nat_silent is set the counter does not advance. With nat_drop_first
        // 2, the first two datagrams are ignored and the third is answered.
        if (k.nat_silent || nat_seen_++ < k.nat_drop_first) {
            return;
        }
    }
    // Registration: stores the sender's address and answers 254 naming the super node's id and
    // address.
    if (p[4] == 1 && n >= 29 && !peer.empty()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            nodes_[peer] = from;
        }
        Out o(kVersion, 254);
        o.u8(1);
        o.u16(0);
        o.u32(1);
        o.id(sn_peer_id());
        o.ip(ips_[SN]);
        o.u16(ports_[SN]);
        send(NAT, o.b, from);
    } else if (p[4] == 0 && !peer.empty()) {
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            known = nodes_.count(peer) > 0;
        }
        bool found = known && !k.lookup_not_found;
        Out o(k.lookup_version, 255);
        o.u8(found ? 1 : 0);
        o.u32(found ? 1 : 0);
        if (found) {
            o.id(sn_peer_id());
            o.ip(ips_[SN]);
            o.u16(ports_[SN]);
        }
        if (k.lookup_version >= 51) {
            o.id(peer);
            if (!k.lookup_cut) {
                o.u32(0);
            }
        }
        send(NAT, o.b, from);
    }
}

void SnServers::super_node(const uint8_t *p, size_t n, Addr from, const std::string &peer) {
    SnKnobs k = knobs();
    if (k.sn_silent) {
        return;
    }
    uint8_t type = p[4];
    if (type == 2 && !peer.empty()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            nodes_[peer] = from;
        }
        Out o(kVersion, 253);
        o.id(sn_peer_id());
        send(SN, o.b, from);
        return;
    }
    auto lookup = [this](const std::string &id, Addr *out) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = nodes_.find(id);
        if (it == nodes_.end()) {
            return false;
        }
        *out = it->second;
        return true;
    };
    // Punch request: the target id is at 25, and 47 bytes cover the port at 45. A known target
    // gets type 4 with the requester's id and observed address. The requester always gets 252,
    // with flag 1 only when that relay went out.
    if (type == 3 && n >= 47) {
        std::string target = peer_at(p, n, 25);
        Addr t;
        bool known = !target.empty() && lookup(target, &t);
        if (known && !k.punch_flag_clear) {
            Out r(kVersion, 4);
            r.id(peer);
            r.ip(from.ip);
            r.u16(from.port);
            r.u16(get16(p + 45));
            r.u32(0);
            r.u16(0);
            r.u16(0);
            relay(r.b, t);
        }
        Out a(kVersion, 252);
        a.id(target);
        a.id(peer);
        a.u8(known && !k.punch_flag_clear ? 1 : 0);
        if (known && !k.punch_flag_clear) {
            // punch_ports replaces up to the first three ports. For example, {5000} gives 5000, 0,
            // 0 in place of the target's observed port.
            uint16_t ports[3] = {t.port, 0, 0};
            for (size_t i = 0; i < 3 && i < k.punch_ports.size(); i++) {
                ports[i] = k.punch_ports[i];
            }
            a.ip(t.ip);
            a.u16(ports[0]);
            a.u16(ports[1]);
            a.u32(0);
            a.u16(0);
            a.u16(ports[2]);
        }
        send(SN, a.b, from);
    } else if (type == 130 && n >= 35) {
        Addr t;
        if (lookup(peer, &t)) {
            Out r(kVersion, 131);
            r.u32(get32(p + 5));
            r.ip(from.ip);
            r.u16(get16(p + 13));
            relay(r.b, t);
        }
    } else if (type == 134 && n >= 55) {
        Addr t;
        std::string requester = peer_at(p, n, 35);
        if (!requester.empty() && lookup(peer, &t)) {
            Out r(kVersion, 135);
            r.u32(get32(p + 5));
            r.ip(from.ip);
            r.u16(from.port);
            r.id(requester);
            relay(r.b, t);
        }
    }
}

void SnServers::netcheck(int role, const uint8_t *p, size_t n, Addr from) {
    SnKnobs k = knobs();
    // Only type 19 answers: the check value at 5 is echoed, plus 1 under netcheck_bad_check, and
    // the kind is read at 35.
    if (p[4] != 19 || n < 39 || k.netcheck_silent) {
        return;
    }
    uint32_t check = get32(p + 5);
    uint32_t kind = get32(p + 35);
    Out o(kVersion, 20);
    o.u8(k.netcheck_bad_status ? 1 : 0);
    o.id(peer_at(p, n, 9));
    o.u32(k.netcheck_bad_check ? check + 1 : check);
    // Flags 3 add the second netcheck address and flags 1 leave it out. netcheck_external replaces
    // the IP only when it parses.
    if (role == NC1 && kind == 4) {
        uint8_t flags = k.netcheck_no_second ? 1 : 3;
        o.u8(flags);
        uint32_t ext = 0;
        o.ip(net::parse_ipv4(k.netcheck_external, &ext) ? ext : from.ip);
        o.u16(from.port);
        if (flags & 2) {
            o.ip(ips_[NC2]);
            o.u16(ports_[NC2]);
        }
        send(NC1, o.b, from);
    } else if (role == NC2 && kind == 3 && !k.netcheck_third_silent) {
        o.u8(0);
        send(NC3, o.b, from);
    }
}

}  // namespace localnet::sn
