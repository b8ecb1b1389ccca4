// Runs the uninstall worker in a process of its own (worker_host), as the
// copy's UI thread does. Each case gets a fresh process, so the product's
// process-wide folder layout is worked out for its own root.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqwin32/testing.h"
#include "kqwin32/text.h"

extern "C" char **environ;

namespace uninstall_test {

struct WorkerSetup {
    bool silent = false;
    std::u16string install_dir;
    std::u16string own_dir;
    // The listener counts the root's clients at this progress value.
    int count_clients_at = -1;
};

struct WorkerResult {
    int exit_code = -1;
    std::vector<std::string> lines;
};

inline WorkerResult run_worker(const compat::testing::ScopedMachineRoot &root,
                               const WorkerSetup &setup) {
    const std::string log = root.host("worker.lines");
    ::unlink(log.c_str());
    std::vector<std::string> args = {WORKER_HOST, log, compat::to_utf8(setup.install_dir)};
    if (setup.silent) {
        args.push_back("--silent");
    }
    if (!setup.own_dir.empty()) {
        args.push_back("--own");
        args.push_back(compat::to_utf8(setup.own_dir));
    }
    if (setup.count_clients_at >= 0) {
        args.push_back("--count-clients-at");
        args.push_back(std::to_string(setup.count_clients_at));
    }
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    WorkerResult result;
    pid_t child = 0;
    if (posix_spawn(&child, WORKER_HOST, nullptr, nullptr, argv.data(), environ) != 0) {
        return result;
    }
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    std::string text = compat::testing::read_file(log);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        result.lines.push_back(text.substr(start, end - start));
    }
    return result;
}

}  // namespace uninstall_test
