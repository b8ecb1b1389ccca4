// Whole-node SIGKILLs: the store keeps serving only what it holds.
#include "road_fixture.h"

namespace road_test {
namespace {

// SIGKILL at seeded moments of a deploy kept slow by a limit, on the linked
// host with its clock 10 times faster (the store saves its index every 3 s):
// kills land before, during and after saves. Each restart logs in with the
// index checked and unreset and serves only the fixture's bytes; a last run
// finishes the content and the files pass the offline checker.
TEST_F(Road, KillNineKeepsTheStoreSound) {
    const char *env = getenv("ZEPH_KILL_SEED");
    std::string seed = env != nullptr && *env != '\0' ? env : "20261212";
    std::cout << "kill seed " << seed << " (ZEPH_KILL_SEED repeats a run)\n";
    bool in_namespace = false;
    int code =
        run_isolated({"--host", ZEPH_HOST_STATIC_PROGRAM, "--clock-scale", "10", "--kill", "20",
                      "--seed", seed, "--size-a", "8", "--size-b", "1", "--deploy-limit", "65536"},
                     280, &in_namespace);
    std::string out = read_text(dir + "/road.out");
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("kill -9 #20 after"), std::string::npos) << out;
    EXPECT_NE(out.find("the last run deployed K21 in"), std::string::npos) << out;
    EXPECT_NE(out.find("each inside its data file with its CRC"), std::string::npos) << out;
    std::cout << out;
}

}  // namespace
}  // namespace road_test
