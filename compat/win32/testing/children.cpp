// run_in_children: fork, run, _exit with the result; the parent reaps them all.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kqwin32/children.h"

namespace compat::testing {

bool run_in_children(int count, const std::function<bool(int)> &body) {
    std::vector<pid_t> children;
    bool all = true;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // An exception thrown by body counts as failure; _exit skips atexit handlers and the
            // parent's teardown.
            bool ok = false;
            try {
                ok = body(i);
            } catch (...) {
            }
            ::_exit(ok ? 0 : 1);
        }
        if (pid < 0) {
            // A failed fork starts no more children, but those already started are still reaped.
            all = false;
            break;
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        // A child killed by a signal or exiting nonzero makes the result false.
        all = all && got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return all;
}

}  // namespace compat::testing
