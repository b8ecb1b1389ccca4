// Init and uninit: repeated, refused, failing in a module.
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "zc_fixture.h"

namespace {

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string data_path() {
    char buf[1024] = {};
    // One byte less than the buffer is passed, so the zeroed last byte always ends the text.
    EXPECT_EQ(zeph_client_get_data_path(buf, sizeof buf - 1), 0);
    return buf;
}

// The second init answers 0, but it neither creates the new folder nor changes the data path.
TEST_F(NodeTest, SecondInitWithAnotherPathChangesNothing) {
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(exists(data));
    EXPECT_EQ(init(dir + "/other"), 0);  // already initialised
    EXPECT_FALSE(exists(dir + "/other"));
    EXPECT_EQ(data_path(), data);
    EXPECT_TRUE(exists(cfg + "/zeph_210/Profiles"));
}

TEST_F(NodeTest, FolderBelowTheRootIsCreatedWithItsParents) {
    std::string deep = dir + "/a/b/c";
    ASSERT_EQ(init(deep), 0);
    EXPECT_TRUE(exists(deep));
}

// An id set before init applies to that run. Setting it again while running answers 0 but changes
// nothing. Uninit clears it, and an id set after that takes effect at the next init.
TEST_F(NodeTest, UserIdIsSetOncePerRun) {
    EXPECT_EQ(zeph_client_set_user_id(5), 0);  // needs no init
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(zeph_client_set_user_id(7), 0);
    char text[33] = {};
    // Returns 1 while an id is held and 0 after uninit.
    EXPECT_EQ(env_get_user_id_str(text, 32), 1);
    EXPECT_STREQ(text, "5");
    EXPECT_EQ(zeph_client_uninit(), 0);
    EXPECT_EQ(env_get_user_id_str(text, 32), 0);
    EXPECT_EQ(zeph_client_set_user_id(7), 0);
    ASSERT_EQ(init(), 0);
    memset(text, 0, sizeof text);
    EXPECT_EQ(env_get_user_id_str(text, 32), 1);
    EXPECT_STREQ(text, "7");
}

int failing_start() {
    return 4321;
}

TEST_F(NodeTest, FailingModuleFailsInitAndTheNextInitWorks) {
    // Replaces the manager's row with one whose start always fails.
    env_module row = {"manager", failing_start, nullptr};
    ASSERT_EQ(env_set_module(ENV_MODULE_MANAGER, &row), 0);
    EXPECT_EQ(init(), 4321);
    // After the failed init, neither flag is left set and start is refused with 1035.
    EXPECT_EQ(g_zc.initialised.load(), 0);
    EXPECT_EQ(g_zc.initialising.load(), 0);
    EXPECT_EQ(zeph_client_get_status(), 0);
    EXPECT_EQ(zeph_client_start(), 1035);
    // Restores the manager's row, so the next init can succeed.
    ASSERT_EQ(env_set_module(ENV_MODULE_MANAGER, nullptr), 0);
    int32_t before = g_zc.init_count.load();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(g_zc.init_count.load(), before + 1);
    EXPECT_EQ(zeph_client_get_status(), 1);
}

TEST_F(NodeTest, CountsAndRepeatedRuns) {
    int32_t inits = g_zc.init_count.load();
    int32_t uninits = g_zc.uninit_count.load();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(zeph_client_get_status(), 1);  // both switches start on
        EXPECT_EQ(zeph_client_uninit(), 0);
        EXPECT_EQ(zeph_client_uninit(), 0);  // idempotent, not counted
    }
    EXPECT_EQ(g_zc.init_count.load(), inits + 3);
    EXPECT_EQ(g_zc.uninit_count.load(), uninits + 3);
    EXPECT_EQ(zeph_client_get_status(), 0);
}

// A zero space takes the settings' default (10 GiB without an entry).
TEST_F(NodeTest, ZeroSpaceTakesTheSetting) {
    // The space is 0, so the default applies: 10 << 30 = 10737418240 bytes.
    ASSERT_EQ(zeph_client_init(210, cfg.c_str(), (int32_t)cfg.size(), data.c_str(),
                               (int32_t)data.size(), 0),
              0);
    EXPECT_EQ(g_zc.default_fs_space, 10ull << 30);
}

// A NUL inside the given length ends the text.
TEST_F(NodeTest, NulInsideTheLengthEndsThePath) {
    // The length covers the NUL and "tail", but the stored path stops at the NUL.
    std::string p = data + std::string(1, '\0') + "tail";
    ASSERT_EQ(
        zeph_client_init(210, cfg.c_str(), (int32_t)cfg.size(), p.c_str(), (int32_t)p.size(), 1),
        0);
    EXPECT_EQ(data_path(), data);
}

// Written by the callback on the kernel thread and read by the test thread, hence atomics. done is
// set last.
struct Reentry {
    std::atomic<int> init_rc{-1};
    std::atomic<int> uninit_rc{-1};
    std::atomic<int> done{0};
};

// Both calls made from inside the callback must be refused with 1624.
void reenter(void *ud, int32_t, uint64_t) {
    Reentry *r = (Reentry *)ud;
    r->init_rc = zeph_client_init(210, nullptr, 0, "/tmp/x", 6, 1);
    r->uninit_rc = zeph_client_uninit();
    r->done = 1;
}

TEST_F(NodeTest, InitAndUninitFromACallbackAreRefused) {
    ASSERT_EQ(init(), 0);
    Reentry r;
    ASSERT_EQ(zeph_client_deploy_delete_task(1, &r, reenter), 0);
    ASSERT_TRUE(wait_for([&] { return r.done.load() == 1; }));
    EXPECT_EQ(r.init_rc.load(), 1624);
    EXPECT_EQ(r.uninit_rc.load(), 1624);
    // The refused uninit leaves the node running.
    EXPECT_EQ(zeph_client_get_status(), 1);
}

}  // namespace
