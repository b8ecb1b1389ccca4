// The client-info document: refused until logged in, refused without a
// monitor, built on the kernel thread and freed by the library.
#include <atomic>
#include <cstring>

#include "asyn_frame/asyn_kernel.h"
#include "common/mempool.h"
#include "zc_fixture.h"

namespace {

// The stub manager's state, which tests set directly.
std::atomic<int32_t> g_state{0};
int read_state(int32_t *state, int32_t *code) {
    *state = g_state.load();
    *code = 0;
    return 0;
}

std::atomic<int> g_builds{0};
std::atomic<int> g_built_off_kernel{0};
// The stub monitor. It checks for detail 0 and counts builds, including those made off the kernel
// thread. It then allocates the document with vx_malloc; sizeof doc includes the terminating NUL.
int record_build(char **text, int32_t detail) {
    EXPECT_EQ(detail, 0);
    if (!asyn_on_kernel_thread()) {
        g_built_off_kernel++;
    }
    g_builds++;
    static const char doc[] = "{\"ret\":0}";
    char *p = nullptr;
    int rc = vx_malloc(sizeof doc, &p);
    if (rc == 0) {
        memcpy(p, doc, sizeof doc);
        *text = p;
    }
    return rc;
}

class ClientInfoTest : public NodeTest {
  protected:
    // The counters are globals, so each test resets them.
    void SetUp() override {
        NodeTest::SetUp();
        g_state = 0;
        g_builds = 0;
        g_built_off_kernel = 0;
    }
    // Always installs the state stub, and installs the monitor only when asked.
    void use(bool monitor) {
        zc_module_entries e = {};
        e.mgr_get_state = read_state;
        if (monitor) {
            e.monitor_build_client_info = record_build;
        }
        ASSERT_EQ(zc_set_module_entries(&e), 0);
    }
};

TEST_F(ClientInfoTest, RefusedUntilLoggedInAndWithoutMonitor) {
    use(false);
    ASSERT_EQ(init(), 0);
    // A non-null sentinel shows that refused calls leave p untouched.
    char *p = (char *)this;
    // States 0, 1 and 3 are refused with 14338. State 2 without a monitor is refused with 1035.
    for (int32_t s : {0, 1, 3}) {
        g_state = s;
        EXPECT_EQ(zeph_get_clientinfo(&p), 14338) << s;
    }
    g_state = 2;
    EXPECT_EQ(zeph_get_clientinfo(&p), 1035);
    EXPECT_EQ(p, (char *)this);
}

TEST_F(ClientInfoTest, BuiltOnTheKernelThread) {
    use(true);
    ASSERT_EQ(init(), 0);
    g_state = 2;
    // Fifty requests from the test thread, each freed before the next.
    for (int i = 0; i < 50; i++) {
        char *p = nullptr;
        ASSERT_EQ(zeph_get_clientinfo(&p), 0);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "{\"ret\":0}");
        EXPECT_EQ(zeph_free_clientinfo(p), 0);
    }
    EXPECT_EQ(g_builds.load(), 50);
    EXPECT_EQ(g_built_off_kernel.load(), 0);
}

std::atomic<int> g_inner_rc{-1};
// Runs on the kernel thread. The test expects exactly one build, made on that thread, with result
// 0.
void inside(void *, int32_t, uint64_t) {
    char *p = nullptr;
    g_inner_rc = zeph_get_clientinfo(&p);
    zeph_free_clientinfo(p);
}

TEST_F(ClientInfoTest, FromInsideACallbackBuildsDirectly) {
    use(true);
    ASSERT_EQ(init(), 0);
    g_state = 2;
    ASSERT_EQ(zeph_client_deploy_delete_task(1, nullptr, inside), 0);
    ASSERT_TRUE(wait_for([] { return g_inner_rc.load() != -1; }));
    EXPECT_EQ(g_inner_rc.load(), 0);
    EXPECT_EQ(g_builds.load(), 1);
    EXPECT_EQ(g_built_off_kernel.load(), 0);
}

}  // namespace
