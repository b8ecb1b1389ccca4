// zeph_road as a child: localnet all and a node host driven along the road,
// in a network namespace of the test's own when it can have one.
#pragma once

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

namespace road_test {

inline std::string read_text(const std::string &p) {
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

}  // namespace road_test
