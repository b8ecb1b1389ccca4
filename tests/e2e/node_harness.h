// Starts node_host processes (or any helper speaking JSON lines), talks to
// them over pipes and reads their events with time-outs; ends them by their
// own pid.
#pragma once

#include <string>
#include <vector>

#include "../support/json_line_process.h"

namespace e2e {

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

}  // namespace e2e
