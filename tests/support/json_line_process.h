// A child program driven over pipes: line commands on its stdin, JSON-line
// events from its stdout read with time-outs; ended by its own process id.
#pragma once

#include <cJSON.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace zeph_test {

class JsonLineProcess {
  public:
    child_process proc;
    std::string pending;

    bool start(const char *path, const std::vector<std::string> &args) {
        pending.clear();
        return child_start(&proc, path, args, CHILD_PIPE_IN | CHILD_PIPE_OUT);
    }

    // True from start until it has been reaped or its input closed.
    bool running() const { return proc.id > 0 && child_input_open(&proc); }

    void command(const std::string &line) {
        std::string l = line + "\n";
        child_write(&proc, l.data(), l.size());
    }

    // EOF on the child's stdin.
    void close_input() { child_close_input(&proc); }

    // Appends what the child wrote to pending, waiting at most timeout_ms;
    // false once nothing came in time or its stdout ended.
    bool read_more(int timeout_ms) {
        char buf[65536];
        int n = child_read(&proc, buf, sizeof buf, timeout_ms);
        if (n <= 0) {
            return false;
        }
        pending.append(buf, (size_t)n);
        return true;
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
            char buf[4096];
            int n = child_read(&proc, buf, sizeof buf, left);
            if (n == 0) {
                return nullptr;
            }
            if (n > 0) {
                pending.append(buf, (size_t)n);
            }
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

    // The child's exit code once it has ended on its own, or a CHILD_*
    // answer (CHILD_RUNNING if it is still running after timeout_ms).
    int wait_exit(int timeout_ms) { return child_wait(&proc, timeout_ms); }

    // quit, then the child ended: asked first, killed after 10 s.
    void stop() {
        if (child_wait(&proc, 0) == CHILD_RUNNING) {
            command("quit");
            child_wait(&proc, 10000);
        }
        child_close(&proc);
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
