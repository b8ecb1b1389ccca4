/*
 * Runs dmgr_settings_clamp on fixed inputs. A ping interval outside 60 to 600 s becomes 60, and a
 * silence outside 300 to 600 s becomes 300 and is then raised to three times the ping. The
 * reconnect limit, naming retries and concurrent tasks are raised to floors of 300, 10 and 1.
 */
#include <gtest/gtest.h>

#include "zeph_mgr/dmgr_settings.h"

namespace {

struct Clamp {
    uint32_t ping, silence, want_ping, want_silence;
};

TEST(DmgrSettings, PingAndSilenceClamps) {
    const Clamp table[] = {
        {60, 300, 60, 300},    {200, 300, 200, 600}, {700, 300, 60, 300},
        {600, 600, 600, 1800}, {59, 299, 60, 300},   {60, 601, 60, 300},
    };
    for (const Clamp &c : table) {
        dmgr_settings s = {};
        s.ping_interval_sec = c.ping;
        s.silence_sec = c.silence;
        dmgr_settings_clamp(&s);
        EXPECT_EQ(s.ping_interval_sec, c.want_ping) << c.ping << "," << c.silence;
        EXPECT_EQ(s.silence_sec, c.want_silence) << c.ping << "," << c.silence;
    }
}

TEST(DmgrSettings, LowerBounds) {
    dmgr_settings s = {};
    s.max_reconnect_sec = 299;
    s.max_naming_retries = 9;
    s.concurrent_tasks = 0;
    dmgr_settings_clamp(&s);
    EXPECT_EQ(s.max_reconnect_sec, 300u);
    EXPECT_EQ(s.max_naming_retries, 10u);
    EXPECT_EQ(s.concurrent_tasks, 1u);
    // Values at or above the floors pass unchanged.
    s.max_reconnect_sec = 900;
    s.max_naming_retries = 25;
    s.concurrent_tasks = 4;
    dmgr_settings_clamp(&s);
    EXPECT_EQ(s.max_reconnect_sec, 900u);
    EXPECT_EQ(s.max_naming_retries, 25u);
    EXPECT_EQ(s.concurrent_tasks, 4u);
}

}  // namespace
