// Starts node_host processes (or any helper speaking JSON lines), talks to
// them over pipes and reads their events with time-outs; ends them by their
// own pid.
#pragma once

#include <string>
#include <vector>

#include "../support/json_line_process.h"

namespace e2e {

// An event that deletes itself.
struct Event {
    cJSON *ev;
    explicit Event(cJSON *e) : ev(e) {}
    ~Event() { cJSON_Delete(ev); }
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    operator cJSON *() const { return ev; }
};

using zeph_test::dnum;
using zeph_test::num;
using zeph_test::str;

class NodeHost : public zeph_test::JsonLineProcess {
  public:
#ifdef NODE_HOST_PATH
    bool start(const std::vector<std::string> &args) {
        return JsonLineProcess::start(NODE_HOST_PATH, args);
    }
#endif
    bool launch(const char *path, const std::vector<std::string> &args) {
        return JsonLineProcess::start(path, args);
    }
};

// The adapter's peer address of connection cid on host h.
inline std::string peer_ip(NodeHost &h, const std::string &cid) {
    h.command("peerip " + cid);
    Event ip(h.wait_any({"peerip"}, cid));
    return str(ip, "ip");
}

// What a started node host said when it was ready: its ports and peer id.
struct Ready {
    int tcp_port = 0;
    int udp_port = 0;
    std::string peer;
};

#ifdef NODE_HOST_PATH
// Starts node host `instance` in dir with the accept mode and the extra
// options, and waits for its ready event; false when none came.
inline bool start_node(NodeHost &h, const char *dir, int instance, const char *accept,
                       const std::vector<std::string> &extra, Ready *out) {
    std::vector<std::string> args = {"--cfg-dir", dir, "--instance", std::to_string(instance),
                                     "--accept", accept};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!h.start(args)) {
        return false;
    }
    Event ready(h.wait_event("ready"));
    if (ready.ev == nullptr) {
        return false;
    }
    *out = {num(ready, "tcp_port"), num(ready, "udp_port"), str(ready, "peerid")};
    return true;
}
#endif

}  // namespace e2e
