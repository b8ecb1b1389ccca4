// zeph_road as a child: localnet all and a node host driven along the road,
// in a network namespace of the test's own when it can have one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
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

// The ports zeph_road's localnet takes on loopback when it can: the log
// server's and the key server's.
constexpr int kFixedPorts[] = {80, 12345};
// The longest a case waits for them: the other road cases one after another.
constexpr int kFixedPortWaitS = 540;

// One fixed port of this machine's loopback, held while a case uses it. A
// lock file rather than ctest's resource lock: only cases without a
// namespace of their own need it, and other build trees' runs share it.
class FixedPortLock {
  public:
    FixedPortLock() = default;
    FixedPortLock(const FixedPortLock &) = delete;
    FixedPortLock &operator=(const FixedPortLock &) = delete;
    ~FixedPortLock() { release(); }

    // Waits at most limit_s seconds (0: one try); false when another holds it.
    bool take(int port, int limit_s) {
        release();
        std::string path = "/tmp/zeph-fixed-port-" + std::to_string(port) + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            return false;
        }
        for (int i = 0; i <= limit_s * 10; i++) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                return true;
            }
            if (i < limit_s * 10) {
                usleep(100000);
            }
        }
        release();
        return false;
    }
    void release() {
        if (fd_ >= 0) {
            close(fd_);  // drops the lock
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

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

    // In a namespace of its own, beside any other case; on loopback, when the
    // system gives none, holding the fixed ports' locks.
    int run_isolated(const std::vector<std::string> &extra, int limit_s, bool *in_namespace) {
        int code = netns::run(
            [&]() -> int {
                return netns::loopback_up() ? run_road(extra, limit_s) : netns::kSkipNoNamespace;
            },
            limit_s + 10);
        *in_namespace = code != netns::kSkipNoNamespace;
        if (!*in_namespace) {
            FixedPortLock locks[std::size(kFixedPorts)];
            for (size_t i = 0; i < std::size(kFixedPorts); i++) {
                if (!locks[i].take(kFixedPorts[i], kFixedPortWaitS)) {
                    ADD_FAILURE() << "port " << kFixedPorts[i] << " stayed locked "
                                  << kFixedPortWaitS << " s";
                    return -1;
                }
            }
            code = run_road(extra, limit_s);
        }
        return code;
    }

    std::string dir;
};

}  // namespace road_test
