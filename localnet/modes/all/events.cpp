// localnet all's events: every line it writes, and what the servers without
// a callback saw, reported as it comes.
#include <cstdio>

#include "localnet/modes/all/all.h"

namespace localnet::all {

namespace {
// Guards stdout for every thread that writes: the control loop, the poller and the gateway reader
// threads. Each JSON object therefore comes out as one whole line.
std::mutex g_out_mu;
}  // namespace

// Writes one object as a line and deletes it.
void emit(cJSON *o) {
    // The object is printed and freed before the lock is taken, so the lock covers only the write.
    // If printing fails, the object is dropped silently.
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (text == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_out_mu);
    fputs(text, stdout);
    fputc('\n', stdout);
    // Flushing per line lets a driver reading through a pipe see each line at once, instead of
    // when the buffer fills.
    fflush(stdout);
    cJSON_free(text);
}

cJSON *event(const char *name) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "event", name);
    return o;
}

// The bytes pass through mgr::json_text before becoming a JSON string, since they may be arbitrary
// binary.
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

void service_line(const char *name, uint16_t port, const char *extra_key,
                  const std::string &extra) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "service", name);
    cJSON_AddStringToObject(o, "address", "127.0.0.1");
    cJSON_AddNumberToObject(o, "port", port);
    if (extra_key != nullptr) {
        add_text(o, extra_key, extra);
    }
    emit(o);
}

// What the servers without a callback saw since the last look.
void All::report_new() {
    // Each server keeps a list of what it saw. The matching *_seen_ counter is the index of the
    // first entry not yet reported, so each entry is emitted once, in order, as long as the lists
    // only grow.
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
    // A table lets both seeds share one loop, each with its own counter and name.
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

// The poller reports every kSlice. The final report_new after polling_ is cleared picks up
// anything that arrived during the last sleep.
void All::poll_loop() {
    while (polling_) {
        std::this_thread::sleep_for(kSlice);
        report_new();
    }
    report_new();
}

}  // namespace localnet::all
