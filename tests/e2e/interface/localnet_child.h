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

// SIGTERM to our own child, then at most 5 s before SIGKILL; closes its
// output.
inline void stop_child(pid_t *pid, int *out) {
    if (*pid > 0) {
        kill(*pid, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(*pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(*pid, SIGKILL);
                waitpid(*pid, &status, 0);
                break;
            }
            usleep(10000);
        }
        *pid = -1;
    }
    if (*out >= 0) {
        close(*out);
        *out = -1;
    }
}

// Forks "program args..." with its standard output on a pipe (*out).
inline bool spawn_with_output(const std::string &program, const std::vector<std::string> &args,
                              pid_t *pid, int *out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<char *> argv;
    argv.push_back((char *)program.c_str());
    for (const std::string &a : args) {
        argv.push_back((char *)a.c_str());
    }
    argv.push_back(nullptr);
    *pid = fork();
    if (*pid == 0) {
        dup2(fds[1], 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return *pid > 0;
}

// Any mode of the localnet program that prints "<name> 127.0.0.1:<port>".
struct LocalnetService {
    pid_t pid = -1;
    int out = -1;
    uint16_t port = 0;
    std::string text;  // what it printed

    bool start(const std::string &program, const std::vector<std::string> &args,
               const std::string &name) {
        if (!spawn_with_output(program, args, &pid, &out)) {
            return false;
        }
        const std::string prefix = name + " 127.0.0.1:";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end && port == 0) {
            if (!read_some(100)) {
                break;
            }
            size_t at = text.find(prefix);
            unsigned p = 0;
            if (at != std::string::npos && text.find('\n', at) != std::string::npos &&
                sscanf(text.c_str() + at + prefix.size(), "%u", &p) == 1) {
                port = (uint16_t)p;
            }
        }
        return port != 0;
    }

    // Appends what is there to text; false at the end of the output.
    bool read_some(int wait_ms) {
        pollfd p = {out, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) {
            return true;
        }
        char buf[256];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        text.append(buf, (size_t)n);
        return true;
    }

    // Ends it and collects the rest of its output.
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 100 && read_some(50);) {
                i++;
            }
        }
        stop_child(&pid, &out);
    }
};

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
        if (!spawn_with_output(program, args, &pid, &out)) {
            return false;
        }
        std::string text;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end && (naming_port == 0 || gateway_port == 0)) {
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            text.append(buf, (size_t)n);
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
        }
        return naming_port != 0 && gateway_port != 0;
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

    void stop() { stop_child(&pid, &out); }
};
