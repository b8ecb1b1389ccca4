// Runs a program as a real child process and collects its output and end.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace compat::testing {

struct ChildRun {
    int exit_code = -1;  // -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, else 0
    pid_t pid = 0;
    std::string out;
};

// argv[0] is the program's path; the child inherits the environment.
inline ChildRun run_child(std::vector<std::string> argv) {
    ChildRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return run;
    }
    run.pid = ::fork();
    if (run.pid == 0) {
        ::dup2(fds[1], 1);
        std::vector<char *> args;
        for (auto &a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        run.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

}  // namespace compat::testing
