// localnet all [--fixed-ports] [--login-result N] [--key-seed N]: every
// operator service in one process on 127.0.0.1, driven by JSON lines on
// stdin, answering and reporting in JSON lines on stdout. The protocol is
// described in localnet/README.md; keep the two together.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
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
#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_json.h"
#include "localnet/lib/mgr_naming.h"
#include "localnet/lib/monitor_client.h"
#include "localnet/lib/phub_server.h"
#include "localnet/lib/seed_peer.h"
#include "localnet/lib/sn_servers.h"
#include "localnet/modes/mode.h"

namespace {

namespace mgr = localnet::mgr;
using mgr::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The login answer the gateway gives every node.
constexpr uint64_t kLoginKey = 0x1122334455667788ull;
const Bytes kStorageKey = {'S', 'T', 'O', 'R', 'A', 'G', 'E', '-',
                           'K', 'E', 'Y', '-', '0', '0', '0', '1'};
const Bytes kZephId = {0x59, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

constexpr uint16_t kFixedLogPort = 80;
constexpr int kDefaultTimeoutMs = 10000;
constexpr int kMaxTimeoutMs = 600000;
constexpr size_t kInboxLimit = 10000;  // oldest unexpected messages go first
constexpr uint64_t kMaxContentSize = 8ull << 30;
constexpr uint64_t kMaxTimes = 100;
constexpr uint64_t kDefaultP2pId = 7001;
constexpr size_t kMaxLine = 1 << 20;
constexpr auto kSlice = milliseconds(100);

// ---- output --------------------------------------------------------------

std::mutex g_out_mu;

// Writes one object as a line and deletes it.
void emit(cJSON *o) {
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (text == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_out_mu);
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    cJSON_free(text);
}

cJSON *event(const char *name) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "event", name);
    return o;
}

void add_text(cJSON *o, const char *name, const std::string &bytes) {
    cJSON_AddStringToObject(o, name, mgr::json_text(bytes).c_str());
}

std::string hex_of(const Bytes &b) {
    return mgr::hex(b.data(), b.size());
}

void note(const std::string &text) {
    cJSON *o = cJSON_CreateObject();
    add_text(o, "note", text);
    emit(o);
}

void service_line(const char *name, uint16_t port, const char *extra_key = nullptr,
                  const std::string &extra = "") {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "service", name);
    cJSON_AddStringToObject(o, "address", "127.0.0.1");
    cJSON_AddNumberToObject(o, "port", port);
    if (extra_key != nullptr) {
        add_text(o, extra_key, extra);
    }
    emit(o);
}

// ---- the scripted gateway --------------------------------------------------

// Accepts the node's connections, answers login and ping itself, keeps what
// the node sends for expect() and sends what the driver asks on the newest
// connection. One reader thread per connection; a connection's socket is
// used under its own lock.
class GatewayDesk {
  public:
    struct Got {
        int conn = 0;
        mgr::Message message;
    };

    explicit GatewayDesk(uint16_t login_result) : login_result_(login_result) {}
    ~GatewayDesk() { stop(); }

    bool start(std::string *error) {
        if (!gateway_.start(error)) {
            return false;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }
    uint16_t port() const { return gateway_.port(); }

    void stop() {
        stopping_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::vector<Reader> readers;
        {
            std::lock_guard<std::mutex> lock(mu_);
            readers.swap(readers_);
        }
        for (Reader &r : readers) {
            r.thread.join();
        }
        gateway_.stop();
    }

    bool send(uint32_t id, const std::vector<mgr::Field> &fields, bool plain, int *conn_number,
              std::string *error) {
        std::shared_ptr<Conn> conn = current();
        if (conn == nullptr) {
            *error = "no gateway connection";
            return false;
        }
        *conn_number = conn->number;
        return send_on(*conn, id, fields, !plain, error);
    }

    // The oldest message of this id not yet taken that has every field of
    // where (same tag, same bytes).
    std::optional<Got> expect(uint32_t id, const std::vector<mgr::Field> &where,
                              milliseconds timeout) {
        auto matches = [&](const mgr::Message &m) {
            return m.id == id && std::all_of(where.begin(), where.end(), [&](const mgr::Field &w) {
                       const mgr::Field *f = m.find(w.tag);
                       return f != nullptr && f->raw == w.raw;
                   });
        };
        std::unique_lock<std::mutex> lock(mu_);
        auto take = [&]() -> std::optional<Got> {
            for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
                if (matches(it->message)) {
                    Got g = std::move(*it);
                    inbox_.erase(it);
                    return g;
                }
            }
            return std::nullopt;
        };
        auto deadline = Clock::now() + timeout;
        for (;;) {
            auto got = take();
            if (got || localnet::g_stop ||
                cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return got ? got : take();  // the wake may have come with the deadline
            }
        }
    }

    size_t forget() {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = inbox_.size();
        inbox_.clear();
        return n;
    }

    // Closes the current connection; waits (bounded) until its reader ended.
    bool drop(int *conn_number) {
        std::shared_ptr<Conn> conn = current();
        if (conn == nullptr) {
            return false;
        }
        *conn_number = conn->number;
        conn->drop = true;
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(3), [&] { return conn->done.load(); });
        return true;
    }

  private:
    struct Conn {
        std::unique_ptr<mgr::GatewayConnection> c;
        int number = 0;
        std::mutex mu;
        std::atomic<bool> drop{false};
        std::atomic<bool> done{false};
    };

    std::shared_ptr<Conn> current() {
        std::lock_guard<std::mutex> lock(mu_);
        return current_;
    }

    bool send_on(Conn &conn, uint32_t id, const std::vector<mgr::Field> &fields, bool encrypted,
                 std::string *error) {
        {
            std::lock_guard<std::mutex> lock(conn.mu);
            if (!conn.c->open() || !conn.c->send(id, fields, encrypted)) {
                *error = conn.c->open() ? "send failed" : "connection closed";
                return false;
            }
        }
        mgr::Message m;
        m.id = id;
        m.encrypted = encrypted;
        m.fields = fields;
        cJSON *e = event("gateway");
        cJSON_AddStringToObject(e, "dir", "out");
        cJSON_AddItemToObject(e, "message", mgr::message_json(m, conn.number));
        emit(e);
        return true;
    }

    void accept_loop() {
        while (!stopping_) {
            auto c = gateway_.accept_any(kSlice);
            if (c == nullptr) {
                continue;
            }
            auto conn = std::make_shared<Conn>();
            conn->c = std::move(c);
            std::vector<Reader> ended;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Readers of closed connections are joined as new ones come,
                // so a long run of reconnections keeps no threads behind.
                auto at = std::partition(readers_.begin(), readers_.end(),
                                         [](const Reader &r) { return !r.conn->done; });
                std::move(at, readers_.end(), std::back_inserter(ended));
                readers_.erase(at, readers_.end());
                conn->number = ++connections_;
                readers_.push_back({conn, std::thread([this, conn] { serve(conn); })});
            }
            for (Reader &r : ended) {
                r.thread.join();
            }
        }
    }

    // The next message, waiting in slices so a drop or a stop is seen;
    // nullopt when none came in time, or when the connection ended.
    std::optional<mgr::Message> read_one(Conn &conn, milliseconds timeout, bool *bad_frame) {
        auto deadline = Clock::now() + timeout;
        *bad_frame = false;
        while (!stopping_ && !conn.drop && Clock::now() < deadline) {
            int fd = conn.c->fd();
            if (fd < 0) {
                return std::nullopt;
            }
            if (!localnet::net::wait_readable(fd, Clock::now() + kSlice)) {
                continue;
            }
            std::lock_guard<std::mutex> lock(conn.mu);
            auto m = conn.c->next(std::chrono::seconds(5));
            *bad_frame = !m && conn.c->open();
            return m;
        }
        return std::nullopt;
    }

    void show_received(const Conn &conn, const mgr::Message &m) {
        cJSON *e = event("gateway");
        cJSON_AddStringToObject(e, "dir", "in");
        cJSON_AddItemToObject(e, "message", mgr::message_json(m, conn.number));
        emit(e);
    }

    // Makes m one for expect(); with current, the connection becomes the one
    // sends go to, in the same step, so a driver that saw the login can send.
    void keep(const std::shared_ptr<Conn> &conn, const mgr::Message &m, bool current) {
        std::lock_guard<std::mutex> lock(mu_);
        if (current) {
            current_ = conn;
        }
        if (inbox_.size() >= kInboxLimit) {
            inbox_.pop_front();
        }
        inbox_.push_back({conn->number, m});
        cv_.notify_all();
    }

    void serve(const std::shared_ptr<Conn> &conn) {
        cJSON *e = event("gateway_connected");
        cJSON_AddNumberToObject(e, "conn", conn->number);
        emit(e);
        bool bad = false;
        auto login = read_one(*conn, std::chrono::seconds(10), &bad);
        const char *by = "node";
        if (!login || login->encrypted || login->id != 1) {
            by = "no_login";
        } else {
            show_received(*conn, *login);
            std::string error;
            bool answered =
                send_on(*conn, 2,
                        {mgr::bytes(1, kZephId), mgr::u64(2, kLoginKey), mgr::u8(3, 1),
                         mgr::u16(4, login_result_), mgr::bytes(5, kStorageKey), mgr::u32(6, 0)},
                        false, &error);
            keep(conn, *login, answered);
            while (!stopping_ && !conn->drop && conn->c->open()) {
                auto m = read_one(*conn, std::chrono::seconds(1), &bad);
                if (m) {
                    show_received(*conn, *m);
                    keep(conn, *m, false);
                    if (m->id == 3) {
                        send_on(*conn, 4, {mgr::bytes(1, kZephId)}, true, &error);
                    }
                } else if (bad) {
                    cJSON *b = event("gateway_bad_frame");
                    cJSON_AddNumberToObject(b, "conn", conn->number);
                    emit(b);
                }
            }
        }
        if (conn->drop) {
            by = "drop";
        } else if (stopping_ && conn->c->open()) {
            by = "stop";
        }
        {
            std::lock_guard<std::mutex> lock(conn->mu);
            conn->c->close();
        }
        e = event("gateway_closed");
        cJSON_AddNumberToObject(e, "conn", conn->number);
        cJSON_AddStringToObject(e, "by", by);
        emit(e);
        std::lock_guard<std::mutex> lock(mu_);
        if (current_ == conn) {
            current_.reset();
        }
        conn->done = true;
        cv_.notify_all();
    }

    uint16_t login_result_;
    mgr::Gateway gateway_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    struct Reader {
        std::shared_ptr<Conn> conn;
        std::thread thread;
    };
    std::vector<Reader> readers_;
    std::shared_ptr<Conn> current_;
    std::deque<Got> inbox_;
    int connections_ = 0;
};

// ---- the monitor query ----------------------------------------------------

// One monitor query on a fresh connection to the node's peer port. An empty
// key means the default key.
bool monitor_answer(uint16_t port, const std::string &query, const std::string &key, int timeout_ms,
                    std::string *answer, std::string *error) {
    static const char *const kSteps[] = {"", "no connection to the node's peer port",
                                         "query not sent", "no answer in time"};
    int rc = localnet::monitor::monitor_query("127.0.0.1", port, query, key, answer, timeout_ms);
    if (rc == 0) {
        return true;
    }
    *error = rc > 0 && rc < 4 ? kSteps[rc] : "monitor query failed";
    return false;
}

// ---- everything together ------------------------------------------------------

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
    log_options.port = options_.fixed_ports ? kFixedLogPort : 0;
    for (int attempt = 0; attempt < 2; attempt++) {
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
    if (!seed1_.start(error) || !seed2_.start(error)) {
        *error = "seed: " + *error;
        return false;
    }
    uint16_t key_port = options_.fixed_ports ? localnet::keys::kDefaultPort : 0;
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
    polling_ = true;
    poller_ = std::thread([this] { poll_loop(); });
    emit(event("ready"));
    return true;
}

void All::stop() {
    polling_ = false;
    if (poller_.joinable()) {
        poller_.join();
    }
    gateway_.stop();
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

// What the servers without a callback saw since the last look.
void All::report_new() {
    auto keys = keys_.requests();
    for (; keys_seen_ < keys.size(); keys_seen_++) {
        const auto &r = keys[keys_seen_];
        cJSON *e = event("keys");
        cJSON_AddBoolToObject(e, "ok", r.ok);
        cJSON_AddStringToObject(e, "gcid", hex_of(r.request.gcid).c_str());
        cJSON_AddNumberToObject(e, "ranges", (double)r.request.ranges.size());
        cJSON_AddNumberToObject(e, "bytes", (double)r.bytes);
        add_text(e, "error", r.error);
        emit(e);
    }
    auto hub = hub_.requests();
    for (; hub_seen_ < hub.size(); hub_seen_++) {
        const auto &r = hub[hub_seen_];
        cJSON *e = event("hub");
        cJSON_AddStringToObject(e, "gcid", hex_of(r.gcid).c_str());
        add_text(e, "peer_id", r.peer_id);
        cJSON_AddBoolToObject(e, "fields_ok", r.fields_ok);
        add_text(e, "error", r.error);
        emit(e);
    }
    const struct {
        localnet::seed::SeedServer *server;
        size_t *seen;
        const char *name;
    } seeds[] = {{&seed1_, &seed1_seen_, "seed1"}, {&seed2_, &seed2_seen_, "seed2"}};
    for (const auto &s : seeds) {
        auto handshakes = s.server->handshakes();
        for (; *s.seen < handshakes.size(); (*s.seen)++) {
            const auto &h = handshakes[*s.seen];
            cJSON *e = event("seed");
            cJSON_AddStringToObject(e, "seed", s.name);
            cJSON_AddNumberToObject(e, "version", h.version);
            cJSON_AddStringToObject(e, "gcid", hex_of(h.gcid).c_str());
            add_text(e, "peer_id", h.peer_id);
            emit(e);
        }
    }
    auto origin = origin_.requests();
    for (; origin_seen_ < origin.size(); origin_seen_++) {
        const auto &r = origin[origin_seen_];
        cJSON *e = event("origin");
        add_text(e, "method", r.method);
        add_text(e, "target", r.target);
        add_text(e, "range", r.header("Range"));
        emit(e);
    }
}

void All::poll_loop() {
    while (polling_) {
        std::this_thread::sleep_for(kSlice);
        report_new();
    }
    report_new();
}

// ---- commands ---------------------------------------------------------------

cJSON *failed(cJSON *reply, const std::string &why) {
    cJSON_ReplaceItemInObject(reply, "ok", cJSON_CreateFalse());
    add_text(reply, "error", why);
    return reply;
}

int timeout_of(const cJSON *cmd) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(cmd, "timeout_ms");
    uint64_t v = kDefaultTimeoutMs;
    if (t != nullptr && !mgr::json_u64(t, &v)) {
        v = kDefaultTimeoutMs;
    }
    return (int)std::min<uint64_t>(v, kMaxTimeoutMs);
}

bool valid_name(const std::string &name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

cJSON *hex_list(const std::vector<Bytes> &list) {
    cJSON *a = cJSON_CreateArray();
    for (const Bytes &b : list) {
        cJSON_AddItemToArray(a, cJSON_CreateString(hex_of(b).c_str()));
    }
    return a;
}

cJSON *All::handle(const std::string &line, bool *quit) {
    cJSON *reply = cJSON_CreateObject();
    cJSON *cmd = cJSON_ParseWithLength(line.data(), line.size());
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(cmd, "cmd");
    cJSON_AddStringToObject(reply, "cmd", cJSON_IsString(name) ? name->valuestring : "?");
    cJSON_AddTrueToObject(reply, "ok");
    const cJSON *seq = cJSON_GetObjectItemCaseSensitive(cmd, "seq");
    if (seq != nullptr) {
        cJSON_AddItemToObject(reply, "seq", cJSON_Duplicate(seq, true));
    }
    std::string c = cJSON_IsString(name) ? name->valuestring : "";
    if (cmd == nullptr || !cJSON_IsObject(cmd)) {
        failed(reply, "not a JSON object");
    } else if (c.empty()) {
        failed(reply, "no \"cmd\"");
    } else if (c == "content") {
        content(cmd, reply);
    } else if (c == "gateway_send") {
        gateway_send(cmd, reply);
    } else if (c == "gateway_expect") {
        gateway_expect(cmd, reply);
    } else if (c == "gateway_forget") {
        cJSON_AddNumberToObject(reply, "dropped", (double)gateway_.forget());
    } else if (c == "gateway_drop") {
        int conn = 0;
        if (gateway_.drop(&conn)) {
            cJSON_AddNumberToObject(reply, "conn", conn);
        } else {
            failed(reply, "no gateway connection");
        }
    } else if (c == "fetch") {
        fetch(cmd, reply);
    } else if (c == "monitor") {
        monitor(cmd, reply);
    } else if (c == "quit") {
        *quit = true;
    } else {
        failed(reply, "unknown command " + c);
    }
    cJSON_Delete(cmd);
    return reply;
}

const Declared *All::declared(const cJSON *name, std::string *error) const {
    if (!cJSON_IsString(name)) {
        *error = "a content name is wanted";
        return nullptr;
    }
    auto it = contents_.find(name->valuestring);
    if (it == contents_.end()) {
        *error = std::string("no content ") + name->valuestring;
        return nullptr;
    }
    return &it->second;
}

cJSON *All::content(const cJSON *cmd, cJSON *reply) {
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(cmd, "name");
    uint64_t size = 0, seed = 0;
    if (!cJSON_IsString(n) || !valid_name(n->valuestring)) {
        return failed(reply, "name: 1 to 64 of A-Z a-z 0-9 . _ -");
    }
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "size"), &size) || size == 0 ||
        size > kMaxContentSize) {
        return failed(reply, "size: 1 to 8 GiB");
    }
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "seed"), &seed)) {
        return failed(reply, "seed: a u64");
    }
    std::string name = n->valuestring;
    auto it = contents_.find(name);
    if (it != contents_.end() && (it->second.size != size || it->second.seed != seed)) {
        return failed(reply, "content " + name + " was declared with another size or seed");
    }
    if (it == contents_.end()) {
        Declared d;
        d.seed = seed;
        d.size = size;
        d.ids = localnet::fixture_ids(seed, size);
        localnet::seed::Content c;
        c.seed = seed;
        c.size = size;
        seed1_.add_content(d.ids.gcid, c);
        seed2_.add_content(d.ids.gcid, c);
        localnet::phub::Peer p;
        p.peer_id = seed2_.peer_id();
        p.tcp_port = seed2_.port();
        p.capability = 0x04;
        hub_.set_peers(d.ids.gcid, {p});
        compat::testing::HttpReply file;
        file.serve_file = true;
        file.keep_alive = true;
        file.generated_size = size;
        file.source = [seed](uint64_t offset, size_t length) {
            std::string out(length, '\0');
            localnet::fixture_fill(seed, offset, reinterpret_cast<uint8_t *>(out.data()), length);
            return out;
        };
        origin_.route("/" + name, file);
        it = contents_.emplace(name, std::move(d)).first;
    }
    const Declared &d = it->second;
    cJSON_AddStringToObject(reply, "name", name.c_str());
    cJSON_AddNumberToObject(reply, "size", (double)size);
    if ((double)seed <= 9007199254740992.0) {
        cJSON_AddNumberToObject(reply, "seed", (double)seed);
    } else {
        cJSON_AddStringToObject(reply, "seed", std::to_string(seed).c_str());
    }
    cJSON_AddStringToObject(reply, "gcid", hex_of(d.ids.gcid).c_str());
    cJSON_AddStringToObject(reply, "cid", hex_of(d.ids.cid).c_str());
    cJSON_AddNumberToObject(reply, "block_size", localnet::kFixtureBlock);
    cJSON_AddItemToObject(reply, "bcids", hex_list(d.ids.bcids));
    cJSON_AddStringToObject(reply, "url", origin_.url("/" + name).c_str());
    return reply;
}

bool All::field_kind(const std::string &kind, const cJSON *value, Bytes *raw, std::string *error) {
    if (kind == "gcid" || kind == "cid" || kind == "blocks") {
        const Declared *d = declared(value, error);
        if (d == nullptr) {
            return false;
        }
        if (kind == "gcid") {
            *raw = d->ids.gcid;
        } else if (kind == "cid") {
            *raw = d->ids.cid;
        } else {
            std::vector<Bytes> blocks;
            for (size_t i = 0; i < d->ids.bcids.size(); i++) {
                uint64_t offset = (uint64_t)i * localnet::kFixtureBlock;
                uint32_t length =
                    (uint32_t)std::min<uint64_t>(localnet::kFixtureBlock, d->size - offset);
                blocks.push_back(mgr::record_value(
                    {mgr::u64(1, offset), mgr::u32(2, length), mgr::bytes(3, d->ids.bcids[i])}));
            }
            *raw = mgr::array(0, blocks).raw;
        }
        return true;
    }
    if (kind == "peers") {
        if (!cJSON_IsArray(value)) {
            *error = "peers: a list of seed names";
            return false;
        }
        std::vector<Bytes> peers;
        for (const cJSON *s = value->child; s != nullptr; s = s->next) {
            const localnet::seed::SeedServer *seed =
                !cJSON_IsString(s)                     ? nullptr
                : strcmp(s->valuestring, "seed1") == 0 ? &seed1_
                : strcmp(s->valuestring, "seed2") == 0 ? &seed2_
                                                       : nullptr;
            if (seed == nullptr) {
                *error = "peers: seed1 or seed2";
                return false;
            }
            peers.push_back(
                mgr::record_value({mgr::str(1, seed->peer_id()), mgr::u8(2, 1), mgr::u32(3, 0x04),
                                   mgr::u32(4, 0x0100007F), mgr::u16(5, seed->port()),
                                   mgr::u16(6, 0), mgr::u8(7, 0), mgr::u8(8, 0), mgr::u32(9, 0)}));
        }
        *raw = mgr::array(0, peers).raw;
        return true;
    }
    return false;
}

cJSON *All::gateway_send(const cJSON *cmd, cJSON *reply) {
    uint64_t id = 0;
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "id"), &id) || id > 0xFFFFFFFFu) {
        return failed(reply, "id: a message id");
    }
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(cmd, "fields");
    cJSON *empty = cJSON_CreateArray();
    std::string error;
    auto fields = fields_of(list != nullptr ? list : empty, &error);
    cJSON_Delete(empty);
    if (!fields) {
        return failed(reply, error);
    }
    int conn = 0;
    bool plain = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cmd, "plain"));
    if (!gateway_.send((uint32_t)id, *fields, plain, &conn, &error)) {
        return failed(reply, error);
    }
    cJSON_AddNumberToObject(reply, "conn", conn);
    return reply;
}

cJSON *All::gateway_expect(const cJSON *cmd, cJSON *reply) {
    uint64_t id = 0;
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "id"), &id) || id > 0xFFFFFFFFu) {
        return failed(reply, "id: a message id");
    }
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(cmd, "where");
    std::vector<mgr::Field> where;
    if (list != nullptr) {
        std::string error;
        auto fields = fields_of(list, &error);
        if (!fields) {
            return failed(reply, "where: " + error);
        }
        where = std::move(*fields);
    }
    auto got = gateway_.expect((uint32_t)id, where, milliseconds(timeout_of(cmd)));
    if (!got) {
        return failed(reply, "timeout");
    }
    cJSON_AddItemToObject(reply, "message", mgr::message_json(got->message, got->conn));
    return reply;
}

cJSON *All::fetch(const cJSON *cmd, cJSON *reply) {
    localnet::peer::Options o;
    std::string error;
    const cJSON *content_name = cJSON_GetObjectItemCaseSensitive(cmd, "content");
    if (content_name != nullptr) {
        const Declared *d = declared(content_name, &error);
        if (d == nullptr) {
            return failed(reply, error);
        }
        o.handshake.gcid = d->ids.gcid;
        o.handshake.file_size = d->size;
        o.seed = d->seed;
    } else {
        const cJSON *g = cJSON_GetObjectItemCaseSensitive(cmd, "gcid");
        if (!cJSON_IsString(g) || !mgr::from_hex(g->valuestring, &o.handshake.gcid) ||
            o.handshake.gcid.size() != 20 ||
            !mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "size"), &o.handshake.file_size) ||
            o.handshake.file_size == 0 ||
            !mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "seed"), &o.seed)) {
            return failed(reply, "a content name, or gcid (40 hex), size and seed");
        }
    }
    const cJSON *host = cJSON_GetObjectItemCaseSensitive(cmd, "host");
    if (host != nullptr &&
        (!cJSON_IsString(host) || (strcmp(host->valuestring, "127.0.0.1") != 0 &&
                                   strcmp(host->valuestring, "localhost") != 0))) {
        return failed(reply, "host: only 127.0.0.1");
    }
    uint64_t port = 0, offset = 0, length = 0, times = 1, p2p_id = kDefaultP2pId;
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "port"), &port) || port == 0 ||
        port > 65535) {
        return failed(reply, "port: 1 to 65535");
    }
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(cmd, "offset");
    if (v != nullptr && !mgr::json_u64(v, &offset)) {
        return failed(reply, "offset: a u64");
    }
    length = o.handshake.file_size - std::min(offset, o.handshake.file_size);
    v = cJSON_GetObjectItemCaseSensitive(cmd, "length");
    if (v != nullptr && !mgr::json_u64(v, &length)) {
        return failed(reply, "length: a u64");
    }
    if (offset >= o.handshake.file_size || length == 0 || length > o.handshake.file_size - offset) {
        return failed(reply, "offset and length: a range inside the content");
    }
    v = cJSON_GetObjectItemCaseSensitive(cmd, "times");
    if (v != nullptr && (!mgr::json_u64(v, &times) || times == 0 || times > kMaxTimes)) {
        return failed(reply, "times: 1 to 100");
    }
    v = cJSON_GetObjectItemCaseSensitive(cmd, "p2p_id");
    if (v != nullptr && !mgr::json_u64(v, &p2p_id)) {
        return failed(reply, "p2p_id: a u64");
    }
    const cJSON *enc = cJSON_GetObjectItemCaseSensitive(cmd, "encrypted");
    o.port = (uint16_t)port;
    o.offset = offset;
    o.length = length;
    o.handshake.p2p_id = p2p_id;
    o.handshake.encryption = cJSON_IsFalse(enc) ? 0 : 1;
    o.key_port = keys_.port();
    o.timeout_ms = timeout_of(cmd);
    o.allow_absent = true;

    cJSON *runs = cJSON_AddArrayToObject(reply, "runs");
    uint64_t handshakes = 0, matched = 0, absent = 0, mismatches = 0, bytes = 0;
    bool all_ok = true;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < times && !localnet::g_stop; i++) {
        auto start = Clock::now();
        localnet::peer::Result r = localnet::peer::download(o);
        auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        bool answered = r.answer.result != 0xFF;
        bool mismatch = r.error.rfind("mismatch at", 0) == 0;
        handshakes += answered ? 1 : 0;
        matched += r.ok && r.absent == 0 ? 1 : 0;
        absent += r.absent;
        mismatches += mismatch ? 1 : 0;
        bytes += r.bytes;
        all_ok = all_ok && r.ok;
        cJSON *run = event("fetch");
        cJSON_AddNumberToObject(run, "run", (double)i);
        cJSON_AddBoolToObject(run, "ok", r.ok);
        cJSON_AddBoolToObject(run, "answered", answered);
        cJSON_AddNumberToObject(run, "result", answered ? r.answer.result : -1);
        cJSON_AddNumberToObject(run, "encryption", r.answer.encryption);
        cJSON_AddNumberToObject(run, "bytes", (double)r.bytes);
        cJSON_AddNumberToObject(run, "pieces", r.pieces);
        cJSON_AddNumberToObject(run, "absent", r.absent);
        cJSON_AddNumberToObject(run, "ms", (double)ms);
        add_text(run, "error", r.error);
        cJSON *copy = cJSON_Duplicate(run, true);
        cJSON_DeleteItemFromObjectCaseSensitive(copy, "event");
        cJSON_AddItemToArray(runs, copy);
        emit(run);
    }
    cJSON_AddNumberToObject(reply, "handshakes", (double)handshakes);
    cJSON_AddNumberToObject(reply, "matched", (double)matched);
    cJSON_AddNumberToObject(reply, "absent", (double)absent);
    cJSON_AddNumberToObject(reply, "mismatches", (double)mismatches);
    cJSON_AddNumberToObject(reply, "bytes", (double)bytes);
    cJSON_AddNumberToObject(
        reply, "ms", (double)std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
    if (!all_ok) {
        failed(reply, "a run did not get every piece");
    }
    return reply;
}

cJSON *All::monitor(const cJSON *cmd, cJSON *reply) {
    uint64_t port = 0;
    const cJSON *query = cJSON_GetObjectItemCaseSensitive(cmd, "query");
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "port"), &port) || port == 0 ||
        port > 65535 || !cJSON_IsString(query)) {
        return failed(reply, "port and query wanted");
    }
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(cmd, "key");
    if (key != nullptr && !cJSON_IsString(key)) {
        return failed(reply, "key: a text");
    }
    std::string answer, error;
    if (!monitor_answer((uint16_t)port, query->valuestring, key != nullptr ? key->valuestring : "",
                        timeout_of(cmd), &answer, &error)) {
        return failed(reply, error);
    }
    add_text(reply, "answer", answer);
    return reply;
}

// ---- the control channel -------------------------------------------------------

int run(int argc, char **argv) {
    Options options;
    for (int i = 0; i < argc; i++) {
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(argv[i], "--fixed-ports") == 0) {
            options.fixed_ports = true;
        } else if (strcmp(argv[i], "--login-result") == 0 && next != nullptr) {
            options.login_result = (uint16_t)strtoul(next, nullptr, 10);
            i++;
        } else if (strcmp(argv[i], "--key-seed") == 0 && next != nullptr) {
            options.key_seed = strtoull(next, nullptr, 10);
            i++;
        } else {
            fprintf(stderr, "all: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    All all(options);
    std::string error;
    if (!all.start(&error)) {
        fprintf(stderr, "all: %s\n", error.c_str());
        return 1;
    }
    std::string pending;
    bool quit = false, skipping = false;
    char buf[65536];
    while (!quit && !localnet::g_stop) {
        pollfd p = {0, POLLIN, 0};
        if (::poll(&p, 1, (int)kSlice.count()) <= 0) {
            continue;
        }
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            break;  // the driver went: stop as if asked
        }
        pending.append(buf, (size_t)n);
        size_t nl;
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (skipping) {
                skipping = false;  // the end of an overlong line
                continue;
            }
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            if (line == "quit" || line == "quit\r") {
                quit = true;  // the bare word, as the other modes take it
                break;
            }
            emit(all.handle(line, &quit));
        }
        if (pending.size() > kMaxLine) {
            pending.clear();
            skipping = true;
            cJSON *reply = cJSON_CreateObject();
            cJSON_AddStringToObject(reply, "cmd", "?");
            cJSON_AddFalseToObject(reply, "ok");
            cJSON_AddStringToObject(reply, "error", "line longer than 1 MiB");
            emit(reply);
        }
    }
    all.stop();
    return 0;
}

}  // namespace

LOCALNET_MODE(all, "all", "[--fixed-ports] [--login-result N] [--key-seed N]  every service", run);
