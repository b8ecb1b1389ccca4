// A long run of whole job lives: memory, descriptors and threads stay flat.
#include "road_fixture.h"

namespace road_test {
namespace {

// ZEPH_SOAK_SECONDS (60 unless set; 600 by hand) of cycles: a 4 MiB content
// from the seeds or the origin in turn, fetched encrypted and deleted, the
// monitor and the client info asked, UPnP set and unset, the switch off and
// on, the gateway dropping every 5th cycle. After 3 warm-up cycles the heap
// stays within 2 MiB of their median and descriptors and threads come back
// to their values each cycle; the series is printed.
TEST_F(Road, SoakStaysFlat) {
    const char *env = getenv("ZEPH_SOAK_SECONDS");
    int seconds = env != nullptr && atoi(env) > 0 ? atoi(env) : 60;
    bool in_namespace = false;
    int code = run_isolated({"--soak", std::to_string(seconds), "--size-a", "4", "--size-b", "4"},
                            seconds + 120, &in_namespace);
    std::string out = read_text(dir + "/road.out");
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("every cycle"), std::string::npos) << out;
    EXPECT_NE(out.find("road: every step passed"), std::string::npos) << out;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (l.find("soak") != std::string::npos) {
            std::cout << l << "\n";
        }
    }
}

}  // namespace
}  // namespace road_test
