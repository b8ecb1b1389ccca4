// A child program driven over pipes: line commands on its stdin, JSON-line
// events from its stdout read with time-outs; ended by its own pid.
#pragma once

#include <cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace zeph_test {

class JsonLineProcess {
  public:
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string pending;

    bool start(const char *path, const std::vector<std::string> &args) {
        pending.clear();
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char *> argv;
            argv.push_back((char *)path);
            for (const std::string &a : args) {
                argv.push_back((char *)a.c_str());
            }
            argv.push_back(nullptr);
            execv(path, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        from_child = out[0];
        return pid > 0;
    }

    void command(const std::string &line) {
        std::string l = line + "\n";
        ssize_t n = write(to_child, l.data(), l.size());
        (void)n;
    }

    // EOF on the child's stdin.
    void close_input() {
        if (to_child >= 0) {
            close(to_child);
            to_child = -1;
        }
    }

    // The next event named name (others are skipped), or NULL after
    // timeout_ms or once the child's stdout ends. The caller deletes it.
    cJSON *wait_event(const std::string &name, int timeout_ms = 20000) {
        return wait_any({name}, "", timeout_ms);
    }

    // The next event named one of names and, unless cid is empty, about
    // connection cid; NULL after timeout_ms or once stdout ends.
    cJSON *wait_any(const std::vector<std::string> &names, const std::string &cid,
                    int timeout_ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                cJSON *ev = cJSON_Parse(line.c_str());
                if (matches(ev, names, cid)) {
                    return ev;
                }
                cJSON_Delete(ev);
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) {
                return nullptr;
            }
            pollfd p = {from_child, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(from_child, buf, sizeof buf);
            if (n <= 0) {
                return nullptr;
            }
            pending.append(buf, (size_t)n);
        }
    }

    static bool matches(cJSON *ev, const std::vector<std::string> &names, const std::string &cid) {
        cJSON *e = ev != nullptr ? cJSON_GetObjectItem(ev, "event") : nullptr;
        if (e == nullptr || !cJSON_IsString(e)) {
            return false;
        }
        bool named = false;
        for (const std::string &n : names) {
            named = named || n == e->valuestring;
        }
        cJSON *c = cJSON_GetObjectItem(ev, "cid");
        return named &&
               (cid.empty() || (c != nullptr && cJSON_IsString(c) && cid == c->valuestring));
    }

    // The child's wait status once it has ended on its own, or -1 if it is
    // still running after timeout_ms.
    int wait_exit(int timeout_ms) {
        for (int waited = 0; pid > 0; waited += 10) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            if (waited >= timeout_ms) {
                break;
            }
            usleep(10000);
        }
        return -1;
    }

    // quit, then the pid ended: asked first, killed after 10 s.
    void stop() {
        if (pid > 0) {
            command("quit");
            if (wait_exit(10000) == -1 && pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
        close_input();
        if (from_child >= 0) {
            close(from_child);
            from_child = -1;
        }
    }

    ~JsonLineProcess() { stop(); }
};

inline int num(cJSON *ev, const char *name) {
    cJSON *v = ev != nullptr ? cJSON_GetObjectItem(ev, name) : nullptr;
    return v != nullptr && cJSON_IsNumber(v) ? v->valueint : -99999;
}

inline double dnum(cJSON *ev, const char *name) {
    cJSON *v = ev != nullptr ? cJSON_GetObjectItem(ev, name) : nullptr;
    return v != nullptr && cJSON_IsNumber(v) ? v->valuedouble : -1;
}

inline std::string str(cJSON *ev, const char *name) {
    cJSON *v = ev != nullptr ? cJSON_GetObjectItem(ev, name) : nullptr;
    return v != nullptr && cJSON_IsString(v) ? v->valuestring : "";
}

}  // namespace zeph_test
