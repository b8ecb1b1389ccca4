// Shared pieces of the network side's tests: a machine root with Winsock up
// and the short time limit.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kqwin32/testing.h"
#include "raw_listener.h"
#include "kqwin32/winsock.h"
#include "web_request.h"

namespace client_net_test {

class NetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        client::web::set_time_limit_ms(300);
        client::web::reset_web_state();
    }
    void TearDown() override {
        client::web::set_time_limit_ms(30000);
        client::web::set_service_port(80);
        WSACleanup();
    }
    compat::testing::ScopedMachineRoot root;
};

}  // namespace client_net_test
