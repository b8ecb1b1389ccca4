// localnet all's services in one record: started and stopped together
// (services.cpp), answering the control channel's commands (commands.cpp),
// reporting what they see (events.cpp). The mode's own file reads the
// channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "localnet/lib/downloader.h"
#include "localnet/lib/fixture_bytes.h"
#include "localnet/lib/fixture_ids.h"
#include "localnet/lib/key_server.h"
#include "localnet/lib/log_server.h"
#include "localnet/lib/mgr_naming.h"
#include "localnet/lib/monitor_client.h"
#include "localnet/lib/phub_server.h"
#include "localnet/lib/seed_peer.h"
#include "localnet/lib/sn_servers.h"
#include "localnet/modes/all/gateway_desk.h"
#include "localnet/modes/all/output.h"

namespace localnet::all {

// One monitor query on a fresh connection to the node's peer port. An empty
// key means the default key.
bool monitor_answer(uint16_t port, const std::string &query, const std::string &key, int timeout_ms,
                    std::string *answer, std::string *error);

// ---- everything together -------------------------------------------------

struct Declared {
    uint64_t seed = 0;
    uint64_t size = 0;
    localnet::FixtureIds ids;
};

struct Options {
    bool fixed_ports = false;
    uint16_t login_result = 0;
    uint64_t key_seed = 1;
};

class All {
  public:
    explicit All(const Options &o)
        : options_(o),
          gateway_(o.login_result),
          seed1_("LOCALNETSEED0001"),
          seed2_("LOCALNETSEED0002"),
          keys_(o.key_seed) {}

    ~All() { stop(); }

    bool start(std::string *error);
    void stop();
    // One command line; its reply. *quit when it asked to stop.
    cJSON *handle(const std::string &line, bool *quit);

  private:
    cJSON *content(const cJSON *cmd, cJSON *reply);
    cJSON *gateway_send(const cJSON *cmd, cJSON *reply);
    cJSON *gateway_expect(const cJSON *cmd, cJSON *reply);
    cJSON *fetch(const cJSON *cmd, cJSON *reply);
    cJSON *monitor(const cJSON *cmd, cJSON *reply);
    bool field_kind(const std::string &kind, const cJSON *value, Bytes *raw, std::string *error);
    // Fields given as JSON, with the kinds that name a content or a seed.
    std::optional<std::vector<mgr::Field>> fields_of(const cJSON *list, std::string *error) {
        return mgr::fields_from_json(
            list,
            [this](const std::string &kind, const cJSON *value, Bytes *raw, std::string *why) {
                return field_kind(kind, value, raw, why);
            },
            error);
    }
    const Declared *declared(const cJSON *name, std::string *error) const;
    void poll_loop();
    void report_new();

    Options options_;
    GatewayDesk gateway_;
    std::unique_ptr<mgr::NamingServer> naming_;
    std::unique_ptr<localnet::log::LogServer> log_;
    localnet::sn::SnServers sn_;
    localnet::phub::HubServer hub_;
    localnet::seed::SeedServer seed1_, seed2_;
    compat::testing::HttpServer origin_;
    localnet::keys::KeyServer keys_;
    std::map<std::string, Declared> contents_;

    std::thread poller_;
    std::atomic<bool> polling_{false};
    size_t keys_seen_ = 0, hub_seen_ = 0, seed1_seen_ = 0, seed2_seen_ = 0, origin_seen_ = 0;
};

}  // namespace localnet::all