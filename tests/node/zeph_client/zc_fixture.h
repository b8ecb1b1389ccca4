// A node initialised in a temporary folder (data and configuration below
// it), with the later modules' entries cleared again after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "../../support/test_sys.h"
#include "env/global_setting.h"
#include "wait_for.h"
#include "zeph_client/zc_iface.h"
#include "zeph_client/zc_modules.h"
#include "zeph_client/zeph_client.h"

class NodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = zeph_test::make_temp_dir("zeph_client_test.");
        ASSERT_FALSE(dir.empty());
        data = dir + "/data";
        cfg = dir + "/cfg";
        // Ports of this process's own, so parallel test processes do not
        // race for the peer transport's default ones.
        std::string profiles = cfg + "/zeph_210/Profiles";
        ASSERT_TRUE(zeph_test::make_dirs(profiles));
        std::ofstream out(profiles + "/zeph.cfg");
        out << "[ptl]\ntcp_port=" << 20000 + zeph_test::process_id() % 20000
            << "\nudp_port=" << 40000 + zeph_test::process_id() % 20000 << "\n";
    }
    void TearDown() override {
        EXPECT_EQ(zeph_client_uninit(), 0);
        zc_set_module_entries(nullptr);
        env_set_module(ENV_MODULE_MANAGER, nullptr);  // rows a test may replace
        env_set_module(ENV_MODULE_CACHE_STORE, nullptr);
        zeph_client_set_upnp_items(nullptr, 0);
        ASSERT_TRUE(zeph_test::remove_tree(dir));
    }
    int init(const std::string &path) {
        return zeph_client_init(210, cfg.c_str(), (int32_t)cfg.size(), path.c_str(),
                                (int32_t)path.size(), 1ull << 30);
    }
    int init() { return init(data); }

    std::string dir;
    std::string data;
    std::string cfg;
};
