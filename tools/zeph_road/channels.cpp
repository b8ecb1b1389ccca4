// zeph_road's channels to its children: commands to localnet all and the
// node host, one JSON line each, and their answers and events.
#include <cstdlib>

#include "road.h"

namespace road {

// Takes ownership of cmd and sends it as one JSON line, then reads localnet's output until the
// deadline. A line whose "cmd" equals this command's name, or is "?", is the answer and is
// returned for the caller to delete. Lines with some other cmd are dropped. Lines without a cmd
// are events and go to on_net_line, which keeps them.
cJSON *Road::net(cJSON *cmd, int timeout_ms) {
    check(cmd != nullptr, "bad command text");
    std::string name = jstr(cmd, "cmd");
    char *text = cJSON_PrintUnformatted(cmd);
    // cmd is freed before the send result is checked, so it is released even when the check
    // throws.
    cJSON_Delete(cmd);
    bool sent = text != nullptr && net_.send(text);
    free(text);
    check(sent, "localnet does not take commands");
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    // Unparsable lines are skipped. The loop ends at the deadline, or when localnet's output ends.
    for (int i = 0; i < 1000000 && net_.next_line(&line, deadline); i++) {
        cJSON *doc = cJSON_Parse(line.c_str());
        if (doc == nullptr) {
            continue;
        }
        if (cJSON_GetObjectItemCaseSensitive(doc, "cmd") != nullptr) {
            if (jstr(doc, "cmd") == name || jstr(doc, "cmd") == "?") {
                return doc;
            }
            cJSON_Delete(doc);
            continue;
        }
        on_net_line(doc);
    }
    // Reached only when no answer came in time; fail does not return here.
    fail("localnet did not answer " + name + " within " + std::to_string(timeout_ms) + " ms");
}

cJSON *Road::expect(int id, int timeout_ms) {
    // localnet itself waits timeout_ms for the message, and this side waits 10000 ms longer so
    // that localnet's own "not seen" answer can arrive. For example, expect(19, 10000) waits up to
    // 20000 ms for the reply.
    cJSON *r = net("{\"cmd\":\"gateway_expect\",\"id\":" + std::to_string(id) +
                       ",\"timeout_ms\":" + std::to_string(timeout_ms) + "}",
                   timeout_ms + 10000);
    if (!jtrue(r, "ok")) {
        std::string why = jstr(r, "error");
        cJSON_Delete(r);
        fail("no message " + std::to_string(id) + " from the node within " +
             std::to_string(timeout_ms) + " ms (" + why + ")");
    }
    // The message is detached so it outlives r; the caller owns it and must delete it.
    cJSON *m = cJSON_DetachItemFromObjectCaseSensitive(r, "message");
    cJSON_Delete(r);
    return m;
}

// fields is pasted in as the contents of a JSON array, so it must already be comma-separated JSON
// values.
void Road::send(int id, const std::string &fields) {
    cJSON *r = net("{\"cmd\":\"gateway_send\",\"id\":" + std::to_string(id) + ",\"fields\":[" +
                   fields + "]}");
    bool ok = jtrue(r, "ok");
    std::string why = jstr(r, "error");
    cJSON_Delete(r);
    check(ok, "gateway_send " + std::to_string(id) + ": " + why);
}

// extra is placed inside the object just before its closing brace, so it must be empty or begin
// with a comma. content is placed between quotes as it is.
cJSON *Road::fetch(const std::string &content, int times, const std::string &extra,
                   int timeout_ms) {
    return net("{\"cmd\":\"fetch\",\"content\":\"" + content +
                   "\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(node_port_) +
                   ",\"times\":" + std::to_string(times) + extra + "}",
               timeout_ms);
}

// events_ holds every event line seen since localnet started, so this counts across the whole run.
size_t Road::count_events(const std::function<bool(const cJSON *)> &pred) const {
    size_t n = 0;
    for (const cJSON *e : events_) {
        n += pred(e) ? 1 : 0;
    }
    return n;
}

// A host answer is matched by an "event" equal to the command's first word. For example, "upnp set
// tcp:4000:14000" waits for event "upnp". Other lines are deleted, and an answer with a non-empty
// "error" fails the step.
cJSON *Road::host(const std::string &line, int timeout_ms) {
    std::string name = line.substr(0, line.find(' '));
    check(host_.send(line), "the host does not take commands");
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    for (int i = 0; i < 1000000 && host_.next_line(&text, deadline); i++) {
        // jstr accepts a null doc, so an unparsable line simply fails to match, and deleting it
        // does nothing.
        cJSON *doc = cJSON_Parse(text.c_str());
        if (jstr(doc, "event") == name) {
            if (!jstr(doc, "error").empty()) {
                std::string why = jstr(doc, "error");
                cJSON_Delete(doc);
                fail("host: " + why);
            }
            return doc;
        }
        cJSON_Delete(doc);
    }
    fail("the host did not answer " + name + " within " + std::to_string(timeout_ms) + " ms");
}

// -99999 is returned when the answer has no numeric "rc".
int Road::host_rc(const std::string &line) {
    cJSON *a = host(line);
    int rc = (int)jnum(a, "rc", -99999);
    cJSON_Delete(a);
    return rc;
}

}  // namespace road
