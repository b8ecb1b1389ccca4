// Programs in test roots: the stub installer and the root waiter.
#include <signal.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "kqwin32/paths.h"
#include "kqwin32/processes.h"
#include "kqwin32/testing_programs.h"

namespace compat::testing {

std::string install_program(const std::string &program, std::u16string_view win_path) {
    auto target = win32_to_host(win_path);
    if (!target) {
        throw std::runtime_error("install_program: no host path");
    }
    // Everything before the last '/' is the folder to create.
    make_dirs(target->substr(0, target->rfind('/')));
    write_file(*target, read_file(program));
    // 0755 gives the copy its exec bits whatever the source's mode.
    if (::chmod(target->c_str(), 0755) != 0) {
        throw std::runtime_error("chmod " + *target);
    }
    return *target;
}

std::string stub_program() {
    return KQ_STUB_PROGRAM;
}

std::string install_stub(std::u16string_view win_path, std::string_view stub_ini) {
    std::string host = install_program(stub_program(), win_path);
    // With empty text no .stub.ini is written.
    if (!stub_ini.empty()) {
        write_file(host + ".stub.ini", stub_ini);
    }
    return host;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // done() is tried before the deadline, so even a zero limit calls it once; between tries the
    // loop sleeps 2 ms.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool RootWaiter::end_all() {
    // Recomputed on each call, always without this process.
    auto others = [this] {
        std::vector<pid_t> pids;
        for (const auto &p : processes_in_root(root_)) {
            if (p.pid != ::getpid()) {
                pids.push_back(p.pid);
            }
        }
        return pids;
    };
    for (pid_t pid : others()) {
        // Through a pidfd, so a pid reused meanwhile is never hit.
        int fd = ::pidfd_open(pid, 0);
        // A process already gone fails pidfd_open and is skipped.
        if (fd >= 0) {
            ::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
            ::close(fd);
        }
    }
    // Succeeds only when no other process of the root remains within wait_until's default limit.
    return wait_until([&] { return others().empty(); });
}

}  // namespace compat::testing
