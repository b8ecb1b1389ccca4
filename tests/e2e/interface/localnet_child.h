// The localnet program as a child process: started with its mode, its
// ports read from its standard output, ended by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

struct LocalnetChild {
    pid_t pid = -1;
    int out = -1;
    uint16_t naming_port = 0;
    uint16_t gateway_port = 0;

    // Starts "localnet mgr --record record [extra...]" and waits at most 10 s
    // for both ports.
    bool start(const std::string &program, const std::string &record,
               const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"mgr", "--record", record};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!spawn(program, args)) {
            return false;
        }
        read_output([&](const std::string &text) {
            unsigned port = 0;
            size_t at = text.find("naming 127.0.0.1:");
            if (at != std::string::npos &&
                sscanf(text.c_str() + at, "naming 127.0.0.1:%u", &port) == 1) {
                naming_port = (uint16_t)port;
            }
            at = text.find("gateway 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos &&
                sscanf(text.c_str() + at, "gateway 127.0.0.1:%u", &port) == 1) {
                gateway_port = (uint16_t)port;
            }
            return naming_port != 0 && gateway_port != 0;
        });
        return naming_port != 0 && gateway_port != 0;
    }

    // Starts "localnet <mode> [args...]" and waits at most 10 s for the line
    // "<word> 127.0.0.1:<port>" on its output; the port, 0 on failure.
    uint16_t start_mode(const std::string &program, const std::string &mode,
                        const std::vector<std::string> &args, const std::string &word) {
        std::vector<std::string> all = {mode};
        all.insert(all.end(), args.begin(), args.end());
        if (!spawn(program, all)) {
            return 0;
        }
        std::string prefix = word + " 127.0.0.1:";
        uint16_t found = 0;
        read_output([&](const std::string &text) {
            size_t at = text.find(prefix);
            unsigned port = 0;
            if (at != std::string::npos && text.find('\n', at) != std::string::npos &&
                sscanf(text.c_str() + at + prefix.size(), "%u", &port) == 1) {
                found = (uint16_t)port;
            }
            return found != 0;
        });
        return found;
    }

    // A node's zeph.cfg pointing at this naming server and gateway, with the
    // peer transport's servers on loopback and ports derived from the pid.
    std::string node_settings() const {
        return "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" +
               std::to_string(naming_port) +
               "\nzeph_gateway_server_host=127.0.0.1\nzeph_gateway_server_port=" +
               std::to_string(gateway_port) +
               "\n[ptl]\nnat_server_addr=127.0.0.1\nping_server_addr=127.0.0.1\n"
               "netcheck_server_addr=127.0.0.1\ntcp_port=" +
               std::to_string(40000 + getpid() % 10000) +
               "\nudp_port=" + std::to_string(50000 + getpid() % 10000) + "\n";
    }

    // Forks "program args..." with its standard output on a pipe (out).
    bool spawn(const std::string &program, const std::vector<std::string> &args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            std::vector<const char *> argv = {program.c_str()};
            for (const std::string &arg : args) {
                argv.push_back(arg.c_str());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        return pid > 0;
    }

    // Reads the child's output until done(all read so far) holds, at most
    // 10 s.
    template <class Done>
    void read_output(Done done) {
        std::string text;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            text.append(buf, (size_t)n);
            if (done(text)) {
                return;
            }
        }
    }

    // SIGTERM to our own child, then at most 5 s before SIGKILL.
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                usleep(10000);
            }
            pid = -1;
        }
        if (out >= 0) {
            close(out);
            out = -1;
        }
    }
};
