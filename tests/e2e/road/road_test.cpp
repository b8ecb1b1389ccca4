// The road of one deployment job as people see it in ./run.sh: zeph_road
// drives localnet all and the node host, here on the sanitizer build, in a
// network namespace of the test's own when it can have one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns_child.h"

namespace {

std::string read_text(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Road : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zeph_road_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    // zeph_road with its output in dir/road.out (the loaded host unless the
    // extra arguments name another); its exit code, or -2 when
    // it had to be killed after limit_s.
    int run_road(const std::vector<std::string> &extra, int limit_s) {
        std::vector<std::string> args = {ZEPH_ROAD_PROGRAM, "--localnet", LOCALNET_PROGRAM,
                                         "--work", dir + "/work"};
        if (std::find(extra.begin(), extra.end(), "--host") == extra.end()) {
            args.insert(args.end(), {"--host", ZEPH_HOST_PROGRAM, "--lib", ZEPH_CLIENT_LIB});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::string out = dir + "/road.out";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid < 0 ? -1 : netns::wait_child(pid, limit_s);
    }

    // In a namespace of its own; on loopback, one case at a time, when the
    // system gives none.
    int run_isolated(const std::vector<std::string> &extra, int limit_s, bool *in_namespace) {
        int code = netns::run(
            [&]() -> int {
                return netns::loopback_up() ? run_road(extra, limit_s) : netns::kSkipNoNamespace;
            },
            limit_s + 10);
        *in_namespace = code != netns::kSkipNoNamespace;
        if (!*in_namespace) {
            code = run_road(extra, limit_s);
        }
        return code;
    }

    std::string dir;
};

TEST_F(Road, OneDeploymentJobAsRunShShowsIt) {
    bool in_namespace = false;
    int code = run_isolated({"--size-a", "24", "--size-b", "8", "--fetches", "5", "--show",
                             "--restart", "--user", "4242"},
                            150, &in_namespace);
    std::string out = read_text(dir + "/road.out");
    ASSERT_EQ(code, 0) << out;
    const char *lines[] = {
        "init with no quota, start, speeds 0",
        "-> 2 (logged in), node id 5900...0001",
        "node -> gateway: login, user 4242",
        "no quota: free disk in 512 MiB files), client info a document",
        "node -> gateway: assign_task_resp job 1: result 0",
        "node -> gateway: deploy_task_result job 1: finished",
        "deploy A (24 MiB) from seed peers: finished",
        "node -> gateway: deploy_task_result job 2: finished",
        "deploy B (8 MiB) from the HTTP origin: finished",
        "encrypted (1), all pieces match (5/5)",
        "MiB to 1 peer (p2p id 7001, gcid A, 5 handshakes)",
        "control_client 0: switch 0, a new downloader closed unanswered",
        "control_client 1: switch 1, fetch works again",
        "A served whole, byte-exact, without a new deploy",
        "node: stop (switch 0), uninit 0",
        "node host: quit, exited 0",
        "each inside its data file with its CRC",
        "road: every step passed",
    };
    for (const char *l : lines) {
        EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    }
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
    if (in_namespace) {
        EXPECT_NE(out.find("log server (port 80)"), std::string::npos) << out;
    } else {
        std::cout << "no network namespace: ran on loopback, log server not checked\n";
    }
}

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
