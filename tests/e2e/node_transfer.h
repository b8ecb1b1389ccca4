// One measured transfer between two node hosts, for the gtest suites.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "node_harness.h"

namespace e2e {

// from sends n bytes (generated from seed) on connection fcid; to expects
// them on tcid, and the receiver's SHA-1 matches the sender's.
inline void transfer_checked(NodeHost &from, const std::string &fcid, NodeHost &to,
                             const std::string &tcid, double n, int seed, int receive_ms,
                             int sent_ms) {
    to.command("expect " + tcid + " " + std::to_string((long long)n));
    to.command("clock");  // commands run in order: the expect is in place
    Event barrier(to.wait_event("clock"));
    ASSERT_NE(nullptr, barrier.ev);
    from.command("send " + fcid + " " + std::to_string((long long)n) + " " + std::to_string(seed));
    Event got(to.wait_any({"received", "error"}, tcid, receive_ms));
    ASSERT_NE(nullptr, got.ev);
    ASSERT_EQ("received", str(got, "event")) << num(got, "err");
    Event sent(from.wait_any({"sent", "error"}, fcid, sent_ms));
    ASSERT_NE(nullptr, sent.ev);
    EXPECT_EQ(n, dnum(got, "bytes"));
    EXPECT_EQ(str(sent, "sha1"), str(got, "sha1"));
}

}  // namespace e2e
