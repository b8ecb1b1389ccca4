// A node's start-up in a network namespace of its own, where the log
// server can take the forced port 80.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../env/temp_dir.h"
#include "../../support/netns_child.h"
#include "common/mempool.h"
#include "env/global_setting.h"
#include "localnet/lib/log_server.h"
#include "log/logger.h"

namespace {

using namespace std::chrono_literals;

class NodeStartTest : public TempDirTest {};

TEST_F(NodeStartTest, ReportLineReachesTheLogServer) {
    std::string folder = dir;
    // netns::run returns the lambda's result; each failing step returns its own code from 10 to
    // 14, so a failure shows which step broke.
    int rc = netns::run([&folder]() -> int {
        if (!netns::loopback_up()) {
            return netns::kSkipNoNamespace;
        }
        localnet::log::Options o;
        o.port = 80;
        localnet::log::LogServer server(o);
        std::string error;
        if (!server.start(&error)) {
            return 10;
        }
        // Initialising the settings with folder and 2 must create log.config and zeph.cfg under
        // zeph_2/Profiles, which is checked next.
        if (global_setting_init(folder.c_str(), (int32_t)folder.size(), 2) != 0) {
            return 11;
        }
        char id[16];
        env_get_peerid(id, sizeof id);
        if (!TempDirTest::read_file(folder + "/zeph_2/Profiles/log.config").size() ||
            !TempDirTest::read_file(folder + "/zeph_2/Profiles/zeph.cfg").size()) {
            return 12;
        }
        LOG(VX_LOG_REPORT, LOGID_CLIENT, "zeph client init");
        // An allocation failure reaches the server through the logger's hook.
        void *p = nullptr;
        // Makes the next vx_malloc fail, which must produce the RPT mempool line containing malloc
        // fail:16.
        vx_malloc_fail_next(1);
        vx_malloc(16, &p);
        if (!server.wait_requests(2, 8s)) {
            return 13;
        }
        // One batch may carry both lines, newest first.
        bool init_line = false;
        bool malloc_line = false;
        for (const auto &r : server.requests()) {
            init_line = init_line || (r.body.find("RPT [client]") != std::string::npos &&
                                      r.body.find("zeph client init\n") != std::string::npos);
            malloc_line = malloc_line || (r.body.find("RPT [mempool]") != std::string::npos &&
                                          r.body.find("malloc fail:16") != std::string::npos);
        }
        // Shutdown happens inside the lambda, before its result is returned.
        global_setting_uninit();
        logger_uninit();
        server.stop();
        return init_line && malloc_line ? 0 : 14;
    });
    // Without namespace support the test is skipped instead of failed.
    if (rc == netns::kSkipNoNamespace) {
        GTEST_SKIP() << "no network namespace";
    }
    EXPECT_EQ(rc, 0);
}

}  // namespace
