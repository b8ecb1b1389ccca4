// The super-node family of the peer transport, on UDP: the NAT server (which
// super node serves a node), one super node (pings, punch and broker
// relays), the ping server (reports) and the netcheck server with its second
// and third addresses. One thread serves them all. Layouts are written here
// from the wire description, independently of the node's codec.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "localnet/lib/net.h"

namespace localnet::sn {

using Bytes = std::vector<uint8_t>;

// Where each role listens (dotted IPv4; port 0: any free one).
struct SnAddresses {
    std::string nat = "127.0.0.1";
    std::string sn = "127.0.0.1";
    std::string ping = "127.0.0.1";
    std::string netcheck = "127.0.0.1";
    std::string netcheck2 = "127.0.0.1";
    std::string netcheck3 = "127.0.0.1";
    uint16_t port = 0;  // one port for every role, or 0
    // Relays (4, 131, 135) leave from here when set: a wrong source.
    std::string relay_from;
};

// Misbehaviour on purpose; changeable while running.
struct SnKnobs {
    bool nat_silent = false;
    uint32_t nat_drop_first = 0;  // datagrams to the NAT server dropped
    bool lookup_not_found = false;
    uint32_t lookup_version = 59;  // 50: no tail; 51 cut: without the last u32
    bool lookup_cut = false;
    bool sn_silent = false;  // no 253 answers, no relays
    bool punch_flag_clear = false;
    std::vector<uint16_t> punch_ports;  // instead of the observed port (up to 3)
    bool relay_twice = false;
    bool netcheck_silent = false;
    bool netcheck_bad_check = false;
    bool netcheck_bad_status = false;
    bool netcheck_no_second = false;
    bool netcheck_third_silent = false;
    std::string netcheck_external;  // reported instead of the observed IPv4
};

// One thing a server saw: role, the command type, the sender, and the
// node's peer id when the command carries one.
struct Observation {
    std::string role;  // nat, sn, ping, netcheck, netcheck2
    uint8_t type = 0;
    uint32_t version = 0;
    std::string from;  // ip:port
    std::string peer;
    uint32_t len = 0;
    double at = 0;  // seconds since start
    Bytes bytes;
    std::string json() const;
};

class SnServers {
  public:
    explicit SnServers(SnAddresses addrs = {});
    ~SnServers();
    SnServers(const SnServers &) = delete;
    SnServers &operator=(const SnServers &) = delete;

    bool start(std::string *error);
    void stop();

    uint16_t nat_port() const { return ports_[NAT]; }
    uint16_t sn_port() const { return ports_[SN]; }
    uint16_t ping_port() const { return ports_[PING]; }
    uint16_t netcheck_port() const { return ports_[NC1]; }
    // The super node's peer id as it answers.
    static const char *sn_peer_id() { return "SUPERNODE0000001"; }

    void set_knobs(const SnKnobs &k);
    SnKnobs knobs() const;
    // Sends raw bytes from a role's socket (tests' crafted datagrams).
    bool send_from(const std::string &role, const Bytes &bytes, const std::string &ip,
                   uint16_t port);

    std::vector<Observation> observations() const;
    size_t count(const std::string &role, uint8_t type) const;
    // Waits until count(role, type) >= n.
    bool wait_count(const std::string &role, uint8_t type, size_t n,
                    std::chrono::milliseconds timeout) const;
    void on_observation(std::function<void(const Observation &)> fn);

  private:
    enum { NAT, SN, PING, NC1, NC2, NC3, RELAY, ROLES };
    using Addr = net::Addr;
    void run();
    void handle(int role, const uint8_t *p, size_t n, Addr from);
    void nat(const uint8_t *p, size_t n, Addr from, const std::string &peer);
    void super_node(const uint8_t *p, size_t n, Addr from, const std::string &peer);
    void netcheck(int role, const uint8_t *p, size_t n, Addr from);
    void send(int role, const Bytes &b, Addr to);
    void relay(const Bytes &b, Addr to);
    Addr role_addr(int role) const;

    SnAddresses addrs_;
    net::Fd fds_[ROLES];
    uint32_t ips_[ROLES] = {};
    uint16_t ports_[ROLES] = {};
    net::Signal wake_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    SnKnobs knobs_;
    uint32_t nat_seen_ = 0;
    std::map<std::string, Addr> nodes_;  // peer id -> observed address
    std::vector<Observation> seen_;
    std::function<void(const Observation &)> on_obs_;
    net::Clock::time_point t0_;
};

}  // namespace localnet::sn
