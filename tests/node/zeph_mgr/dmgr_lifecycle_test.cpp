// Init and uninit of the manager cut at every stage, against a gateway that
// keeps answering logins: nothing leaks and no late completion touches a
// freed record.
#include "tests/node/zeph_mgr/dmgr_fixture.h"

namespace dmgr_test {
namespace {

class Lifecycle : public NodeTest {
  protected:
    // Answers every login on g until stopped.
    void serve_logins() {
        server = std::thread([this] {
            std::vector<std::unique_ptr<ln::GatewayConnection>> conns;
            while (!stopping.load()) {
                auto c = g.accept(50ms);
                if (c != nullptr) {
                    c->send(2, login_resp(0, 1), false);
                    conns.push_back(std::move(c));
                }
            }
        });
    }
    void TearDown() override {
        stop();
        stopping = true;
        if (server.joinable()) {
            server.join();
        }
        NodeTest::TearDown();
    }
    std::thread server;
    std::atomic<bool> stopping{false};
};

TEST_F(Lifecycle, TwentyCyclesCutAtEveryStage) {
    Options o;
    o.fake_clock = false;
    serve_logins();
    start(o);
    for (int i = 0; i < 20; i++) {
        // 0 ms cuts naming, a few ms connect or login, later a logged-in node.
        std::this_thread::sleep_for(std::chrono::milliseconds((i % 5) * 3));
        on_kernel([] { EXPECT_EQ(dmgr_uninit(), 0); });
        EXPECT_EQ(dmgr_get_state(nullptr, nullptr), -1);
        on_kernel([] { EXPECT_EQ(dmgr_uninit(), 0); });
        on_kernel([] { EXPECT_EQ(dmgr_init(), 0); });
    }
    EXPECT_TRUE(wait_state(DMGR_LOGGED_IN));
    EXPECT_EQ(zeph_start(), 1);
}

}  // namespace
}  // namespace dmgr_test
