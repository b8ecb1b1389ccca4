// Runs a check in a forked child inside a network namespace of its own, so
// that tests can change routing and queueing without touching the host.
#pragma once

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>

#include "loopback.h"

namespace netns {

// Exit codes of the child besides the check's own result.
enum { kSkipNoNamespace = 77, kSkipNoTool = 78 };

#ifdef _WIN32
const char *const kNoNamespaceReason = "network namespaces are Linux only";

// Network namespaces are Linux's own: the check does not run.
template <typename Check>
int run(Check, int = 20) {
    return kSkipNoNamespace;
}
#else
const char *const kNoNamespaceReason = "unshare(CLONE_NEWNET) refused";

// Waits for our own child pid: its exit code (128 + signal when killed), or
// -2 once it has been killed after limit_s seconds.
inline int wait_child(pid_t pid, int limit_s) {
    int status = 0;
    for (int i = 0; i < limit_s * 100; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
}

// Runs check() in the child and returns its exit code; kSkip* codes mean the
// namespace could not be set up. The child is killed after limit_s seconds.
template <typename Check>
int run(Check check, int limit_s = 20) {
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(kSkipNoNamespace);
        }
        _exit(check());
    }
    return pid < 0 ? -1 : wait_child(pid, limit_s);
}
#endif

}  // namespace netns

// Skips the running test when the child could not set up its namespace.
#define NETNS_SKIP_IF_UNAVAILABLE(code)                           \
    do {                                                          \
        if ((code) == netns::kSkipNoNamespace) {                  \
            GTEST_SKIP() << netns::kNoNamespaceReason;            \
        }                                                         \
        if ((code) == netns::kSkipNoTool) {                       \
            GTEST_SKIP() << "tc cannot shape the loopback queue"; \
        }                                                         \
    } while (0)
