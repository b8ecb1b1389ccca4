// The fixture of the network tests: a fresh machine root and Winsock.
#pragma once

#include <gtest/gtest.h>

#include "kqwin32/testing.h"
#include "kqwin32/winsock.h"

namespace kq::testing {

class NetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }

    compat::testing::ScopedMachineRoot root;
};

}  // namespace kq::testing
