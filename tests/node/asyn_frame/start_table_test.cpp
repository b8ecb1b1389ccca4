// The frame with the environment's user init: the module start table runs on
// the kernel thread, in order, and stops cleanly with the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "env/global_setting.h"

namespace {

struct Event {
    std::string what;
    std::thread::id thread;
};

std::mutex g_lock;
std::vector<Event> g_events;
int g_fail_start_of = -1;  // index whose start fails, -1 for none

// Records each event with its thread, under the lock, since the hooks run on the kernel thread.
void note(const std::string &what) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_events.push_back({what, std::this_thread::get_id()});
}

// One start per module index; the index named by g_fail_start_of returns 4242.
template <int Index>
int fake_start() {
    note(std::string("start ") + std::to_string(Index));
    return Index == g_fail_start_of ? 4242 : 0;
}

template <int Index>
int fake_stop() {
    note(std::string("stop ") + std::to_string(Index));
    return 0;
}

// Builds one row per index and registers each one. The rows are static so the registered pointers
// stay valid after return.
template <int... I>
void register_fakes(std::integer_sequence<int, I...>) {
    static const env_module rows[] = {{"fake", &fake_start<I>, &fake_stop<I>}...};
    for (int i = 0; i < static_cast<int>(sizeof...(I)); ++i) {
        env_set_module(static_cast<uint32_t>(i), &rows[i]);
    }
}

// Frame user hooks that run the environment's module start and stop tables.
int user_init(int32_t) {
    return env_user_init();
}
int user_uninit(int32_t) {
    return env_user_uninit();
}

class FrameStartTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_events.clear();
        g_fail_start_of = -1;
        register_fakes(std::make_integer_sequence<int, ENV_MODULE_COUNT>());
        asyn_frame_set_user_hooks(user_init, user_uninit);
    }
    // Stops the frame and unregisters every fake so that later tests see an empty table.
    void TearDown() override {
        asyn_frame_stop();
        asyn_frame_set_user_hooks(nullptr, nullptr);
        for (uint32_t i = 0; i < ENV_MODULE_COUNT; ++i) {
            env_set_module(i, nullptr);
        }
    }
    // Copies the event names under the lock.
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> hold(g_lock);
        std::vector<std::string> out;
        for (const auto &e : g_events) {
            out.push_back(e.what);
        }
        return out;
    }
};

// Starts run in index order. Stops run in reverse and leave out index 1.
TEST_F(FrameStartTableTest, ModulesStartAndStopOnTheKernelThreadInOrder) {
    ASSERT_EQ(asyn_frame_start(0, 0), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"start 0", "start 1", "start 2", "start 3",
                                                 "start 4", "start 5"}));
    ASSERT_EQ(asyn_frame_stop(), 0);
    // User uninit stops everything but the cache store, which the node's
    // exported uninit stops itself.
    EXPECT_EQ(names(), (std::vector<std::string>{"start 0", "start 1", "start 2", "start 3",
                                                 "start 4", "start 5", "stop 5", "stop 4", "stop 3",
                                                 "stop 2", "stop 0"}));
    // Every event ran on one thread, and it is not the test thread.
    std::lock_guard<std::mutex> hold(g_lock);
    for (const auto &e : g_events) {
        EXPECT_NE(e.thread, std::this_thread::get_id()) << e.what;
        EXPECT_EQ(e.thread, g_events.front().thread) << e.what;
    }
}

TEST_F(FrameStartTableTest, FailedStartIsTheFramesStartResultAndTheNextStartWorks) {
    // The expectations place the manager at index 3: starts 0 to 3 run, the failed index gets no
    // stop, no later index starts, and index 0 is stopped.
    g_fail_start_of = ENV_MODULE_MANAGER;
    EXPECT_EQ(asyn_frame_start(0, 0), 4242);
    auto failed = names();
    // The manager's failure undoes the cache store, the peer transport and the
    // socket wrapper; nothing after the manager started.
    ASSERT_GE(failed.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(failed.begin(), failed.begin() + 4),
              (std::vector<std::string>{"start 0", "start 1", "start 2", "start 3"}));
    for (const auto &name : failed) {
        EXPECT_NE(name, "start 4");
        EXPECT_NE(name, "stop 3");
    }
    EXPECT_NE(std::find(failed.begin(), failed.end(), "stop 0"), failed.end());

    g_events.clear();
    g_fail_start_of = -1;
    // After the failure a fresh start runs all six starts again.
    ASSERT_EQ(asyn_frame_start(0, 0), 0);
    EXPECT_EQ(names().size(), 6u);
}

}  // namespace
