// zeph_road's parts: its options, the output and JSON helpers every step
// uses, and the Road that walks the steps (steps.cpp, the children's channels
// in channels.cpp, the kill and soak roads in kill_soak.cpp, the output in
// output.cpp).
#pragma once

#include <cJSON.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child.h"

namespace road {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kReportThreshold = 100 * kMiB;

struct Options {
    std::string localnet, host, lib, work;
    // The host runs under this command (for example Wine), when given.
    std::vector<std::string> runner;
    uint64_t size_a = 64 * kMiB, size_b = 16 * kMiB;
    int fetches = 2;
    uint64_t user = 4242;
    bool show = false, lo_up = false, restart = false, drop = false;
    int kill = 0, soak = 0;
    uint64_t seed = 1;
    uint32_t clock_scale = 1, deploy_limit = 65536;
};

extern clock_type::time_point g_t0;
extern bool g_show;

// One output line, stamped with the seconds since the start.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string jstr(const cJSON *o, const char *name);
double jnum(const cJSON *o, const char *name, double missing = -1);
bool jtrue(const cJSON *o, const char *name);
// A decoded field of a gateway message (or of a decoded record) by tag.
const cJSON *field(const cJSON *fields, int tag);
const cJSON *fields_of(const cJSON *message);
// The field's bytes as a big-endian number (sizes 1 to 8).
uint64_t fuint(const cJSON *f, uint64_t missing = UINT64_MAX);
std::string fhex(const cJSON *f);
const cJSON *frecord(const cJSON *f);
const cJSON *farray(const cJSON *f);
std::string upper(std::string s);
std::string short_id(const std::string &hex);
std::string mib(uint64_t bytes);

struct Failed {
    std::string why;
};

class Road {
  public:
    explicit Road(const Options &o) : opt_(o) {}
    ~Road() {
        for (cJSON *e : events_) {
            cJSON_Delete(e);
        }
        for (auto &[name, c] : contents_) {
            cJSON_Delete(c);
        }
    }

    int run();

  private:
    // -- localnet --------------------------------------------------------
    void start_localnet();
    void on_net_line(cJSON *line);
    void show_gateway(const cJSON *ev);
    cJSON *net(cJSON *cmd, int timeout_ms = 15000);
    cJSON *net(const std::string &json, int timeout_ms = 15000) {
        return net(cJSON_Parse(json.c_str()), timeout_ms);
    }
    cJSON *expect(int id, int timeout_ms);
    void send(int id, const std::string &fields);
    cJSON *fetch(const std::string &content, int times, const std::string &extra = "",
                 int timeout_ms = 60000);
    size_t count_events(const std::function<bool(const cJSON *)> &pred) const;

    // -- host ------------------------------------------------------------
    cJSON *host(const std::string &line, int timeout_ms = 15000);
    int host_rc(const std::string &line);

    // -- steps -----------------------------------------------------------
    void step(const char *name) { step_ = name; }
    [[noreturn]] void fail(const std::string &why) { throw Failed{why}; }
    void check(bool ok, const std::string &why) {
        if (!ok) {
            fail(why);
        }
    }
    void write_settings();
    void login();
    void deploy(const std::string &name, int job, bool from_url);
    void fetch_and_report();
    double timed_fetch(const std::string &name, uint64_t length);
    void upload_limit();
    std::vector<std::pair<uint64_t, uint64_t>> rc_info(const std::string &name);
    void store_queries();
    cJSON *monitor(const std::string &query);
    void monitor_queries();
    void delete_a();
    void switch_off_and_on();
    void shutdown();
    void restart();
    void launch_host(uint64_t gib);
    uint64_t client_info();
    void assign(int job, const std::string &name, bool from_url);
    void check_store_stats();
    void fetch_checked(const std::string &name, bool whole);
    void declare(const std::string &name, uint64_t size, uint64_t seed, bool show = true);
    void delete_content(const std::string &name);
    uint64_t control(int on);
    void soak();
    void kill_cycles();
    std::string wait_login();
    void check_files();

    const Options &opt_;
    std::string step_ = "start";
    Child net_, host_;
    std::map<std::string, uint16_t> ports_;
    std::vector<cJSON *> events_;
    std::map<std::string, cJSON *> contents_;
    std::string zeph_id_, cfg_, data_;
    uint16_t node_port_ = 0;
    bool log_on_80_ = false;
    uint64_t quota_ = 0;  // as the space query gave it after the first login
};

}  // namespace road
