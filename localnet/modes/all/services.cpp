// localnet all's services: started together, each on a port of its own (the
// log and key servers on their fixed ports when asked and free), and stopped
// together.
#include <string>

#include "localnet/modes/all/all.h"

namespace localnet::all {

// Services start in a fixed order, and the first failure returns at once with the service's name
// put before the error. Services that already started are left running here. The gateway comes
// first because the naming server's answer carries the gateway's port.
bool All::start(std::string *error) {
    if (!gateway_.start(error)) {
        *error = "gateway: " + *error;
        return false;
    }
    naming_ = std::make_unique<mgr::NamingServer>(
        mgr::NamingAnswer{"127.0.0.1", gateway_.port(), kZephId});
    naming_->on_request([](const mgr::NamingRequest &r) {
        cJSON *e = event("naming");
        cJSON_AddBoolToObject(e, "tcp", r.tcp);
        cJSON_AddNumberToObject(e, "id", r.message.id);
        emit(e);
    });
    if (!naming_->start(error)) {
        *error = "naming: " + *error;
        return false;
    }

    // A fixed port that cannot be had: the service runs on a free one.
    localnet::log::Options log_options;
    // With fixed_ports the log server asks for port 80; otherwise port 0 asks for any free port.
    log_options.port = options_.fixed_ports ? kFixedLogPort : 0;
    // There are at most two tries: the fixed port, then a free one. For example, with fixed_ports
    // and port 80 taken, the first try fails, a note is written and port 0 is tried. If the try
    // that failed already used port 0, start ends with an error.
    for (int attempt = 0; attempt < 2; attempt++) {
        // Each try builds a fresh LogServer, so the request callback is set again on the new
        // object.
        log_ = std::make_unique<localnet::log::LogServer>(log_options);
        log_->on_request([](const localnet::log::Request &r) {
            cJSON *e = event("log");
            cJSON_AddNumberToObject(e, "conn", r.connection);
            add_text(e, "request", r.request_line);
            add_text(e, "body", r.body);
            emit(e);
        });
        std::string why;
        if (log_->start(&why)) {
            break;
        }
        if (log_options.port == 0) {
            *error = "log: " + why;
            return false;
        }
        // The service is still announced, but it sits on a different port from the one the node
        // writes to.
        note("log server: port " + std::to_string(log_options.port) + " not had (" + why +
             "); it listens on a free port, which the node's log appender does not use");
        log_options.port = 0;
    }

    sn_.on_observation([](const localnet::sn::Observation &o) {
        cJSON *e = event("sn");
        cJSON_AddStringToObject(e, "role", o.role.c_str());
        cJSON_AddNumberToObject(e, "type", o.type);
        cJSON_AddNumberToObject(e, "version", o.version);
        cJSON_AddStringToObject(e, "from", o.from.c_str());
        add_text(e, "peer", o.peer);
        emit(e);
    });
    if (!sn_.start(error)) {
        *error = "super node: " + *error;
        return false;
    }
    if (!hub_.start(error)) {
        *error = "hub: " + *error;
        return false;
    }
    // The || short-circuits, so seed2 is not started when seed1 fails. Both failures get the same
    // "seed:" prefix.
    if (!seed1_.start(error) || !seed2_.start(error)) {
        *error = "seed: " + *error;
        return false;
    }
    uint16_t key_port = options_.fixed_ports ? localnet::keys::kDefaultPort : 0;
    // This falls back the same way as the log server. The first failure's text is put into the
    // note, and then *error is overwritten by the second start.
    if (!keys_.start(key_port, error)) {
        if (key_port == 0) {
            *error = "keys: " + *error;
            return false;
        }
        note("key server: port " + std::to_string(key_port) + " not had (" + *error +
             "); it listens on a free port, which the node's key client does not use");
        if (!keys_.start(0, error)) {
            *error = "keys: " + *error;
            return false;
        }
    }

    // Service lines are written only after every service started, so each line shows the port
    // finally bound, including a free port taken after a fallback.
    service_line("naming", naming_->port());
    service_line("gateway", gateway_.port(), "zeph_id", hex_of(kZephId));
    service_line("log", log_->port());
    service_line("nat", sn_.nat_port());
    service_line("super_node", sn_.sn_port(), "peer_id", localnet::sn::SnServers::sn_peer_id());
    service_line("ping", sn_.ping_port());
    service_line("netcheck", sn_.netcheck_port());
    service_line("hub", hub_.port());
    service_line("seed1", seed1_.port(), "peer_id", seed1_.peer_id());
    service_line("seed2", seed2_.port(), "peer_id", seed2_.peer_id());
    service_line("origin", origin_.port());
    service_line("keys", keys_.port());
    // polling_ is set before the thread is created, so poll_loop sees it true from its first
    // check. "ready" is always the last line of a successful start.
    polling_ = true;
    poller_ = std::thread([this] { poll_loop(); });
    emit(event("ready"));
    return true;
}

void All::stop() {
    // The poller is cleared and joined first, so it has finished before any service is stopped.
    polling_ = false;
    if (poller_.joinable()) {
        poller_.join();
    }
    gateway_.stop();
    // naming_ and log_ stay null when start failed before creating them, so they are checked here.
    if (naming_) {
        naming_->stop();
    }
    if (log_) {
        log_->stop();
    }
    sn_.stop();
    hub_.stop();
    seed1_.stop();
    seed2_.stop();
    keys_.stop();
}

// ---- the monitor query ----------------------------------------------------

// One monitor query on a fresh connection to the node's peer port. An empty
// key means the default key.
bool monitor_answer(uint16_t port, const std::string &query, const std::string &key, int timeout_ms,
                    std::string *answer, std::string *error) {
    // These are indexed by monitor_query's return code. Index 0 is never used because 0 means
    // success. For example, rc 3 gives "no answer in time", and any code outside 1..3 gives the
    // generic text.
    static const char *const kSteps[] = {"", "no connection to the node's peer port",
                                         "query not sent", "no answer in time"};
    int rc = localnet::monitor::monitor_query("127.0.0.1", port, query, key, answer, timeout_ms);
    if (rc == 0) {
        return true;
    }
    *error = rc > 0 && rc < 4 ? kSteps[rc] : "monitor query failed";
    return false;
}

}  // namespace localnet::all
