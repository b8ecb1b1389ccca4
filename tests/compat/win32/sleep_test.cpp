/*
 * Covers sleep scaling: Sleep waits a shortened time while nominal_sleeps keeps the requested
 * values, scaled_timeout maps requested milliseconds through a scale read from KQ_SLEEP_SCALE, and
 * set_sleep_hook swaps the wait for a caller's function.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

TEST(SleepTest, ScaledSleepIsShortAndListed) {
    ScopedMachineRoot root;
    auto start = std::chrono::steady_clock::now();
    // At the default scale, 1000 ms shrinks to about 10 ms, as scaled_timeout(10000) giving 100
    // shows; the bounds allow anything from 9 ms up to 500 ms.
    Sleep(1000);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(9));
    EXPECT_LT(elapsed, std::chrono::milliseconds(500));
    Sleep(0);
    EXPECT_EQ(compat::nominal_sleeps(), (std::vector<DWORD>{1000, 0}));
}

TEST(SleepTest, TimeoutsScale) {
    ScopedMachineRoot root;
    EXPECT_EQ(compat::scaled_timeout(0), 0u);
    EXPECT_EQ(compat::scaled_timeout(INFINITE), INFINITE);
    EXPECT_EQ(compat::scaled_timeout(10000), 100u);
    EXPECT_EQ(compat::scaled_timeout(1), 1u);  // a real wait never becomes a poll
    ::setenv("KQ_SLEEP_SCALE", "junk", 1);
    // An unparsable or negative scale leaves 250 unchanged, while a scale of 0 still gives 1.
    EXPECT_EQ(compat::scaled_timeout(250), 250u);
    ::setenv("KQ_SLEEP_SCALE", "-1", 1);
    EXPECT_EQ(compat::scaled_timeout(250), 250u);
    ::setenv("KQ_SLEEP_SCALE", "0", 1);
    EXPECT_EQ(compat::scaled_timeout(250), 1u);
}

// The hook lambda captures nothing, so its running total lives in a global that the test resets.
DWORD g_hooked_total = 0;

TEST(SleepTest, HookReplacesTheWait) {
    ScopedMachineRoot root;
    g_hooked_total = 0;
    compat::set_sleep_hook([](DWORD ms) { g_hooked_total += ms; });
    auto start = std::chrono::steady_clock::now();
    Sleep(3600000);
    Sleep(5);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The hook is cleared so later Sleep calls wait again; it received the nominal milliseconds,
    // 3600000 + 5.
    compat::set_sleep_hook(nullptr);
    EXPECT_EQ(g_hooked_total, 3600005u);
    EXPECT_LT(elapsed, std::chrono::seconds(1));
}

}  // namespace
