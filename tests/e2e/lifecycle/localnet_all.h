// `localnet all` as a child of the road: its services' ports, and its
// control channel (one JSON command a line in, replies and events out), every
// wait bounded.
#pragma once

#include <cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lifecycle {

using Json = std::unique_ptr<cJSON, void (*)(cJSON *)>;

inline Json own(cJSON *j) {
    return Json(j, cJSON_Delete);
}

inline const cJSON *item(const cJSON *o, const char *name) {
    return o != nullptr ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr;
}
inline std::string text(const cJSON *o, const char *name) {
    const cJSON *v = item(o, name);
    return cJSON_IsString(v) ? v->valuestring : "";
}
inline double number(const cJSON *o, const char *name) {
    const cJSON *v = item(o, name);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}
inline bool ok(const cJSON *o) {
    return cJSON_IsTrue(item(o, "ok"));
}

// A decoded field of a gateway message by its tag (nullptr when absent).
inline const cJSON *field(const cJSON *message, int tag) {
    const cJSON *fields = item(message, "fields");
    const cJSON *f = nullptr;
    cJSON_ArrayForEach(f, fields) {
        if (number(f, "tag") == tag) {
            return f;
        }
    }
    return nullptr;
}

class LocalnetAll {
  public:
    std::map<std::string, uint16_t> ports;
    std::string zeph_id;             // the gateway's node id, 24 hex digits
    std::vector<std::string> notes;  // what it said a person should know

    ~LocalnetAll() { stop(); }

    // Starts "localnet all --fixed-ports" and reads its service lines until
    // it is ready (at most 20 s).
    bool start(const std::string &program) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(program.c_str(), program.c_str(), "all", "--fixed-ports", nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0) {
            return false;
        }
        reader_ = std::thread([this] { read_all(); });
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        std::string line;
        while (next_line(&line, deadline)) {
            Json doc = own(cJSON_Parse(line.c_str()));
            if (!text(doc.get(), "service").empty()) {
                ports[text(doc.get(), "service")] =
                    static_cast<uint16_t>(number(doc.get(), "port"));
                if (text(doc.get(), "service") == "gateway") {
                    zeph_id = text(doc.get(), "zeph_id");
                }
            } else if (!text(doc.get(), "note").empty()) {
                notes.push_back(text(doc.get(), "note"));
            } else if (text(doc.get(), "event") == "ready") {
                return true;
            }
        }
        return false;
    }

    pid_t pid() const { return pid_; }

    // Sends one command and gives its reply (events on the way are dropped),
    // or nullptr when none came within timeout_ms.
    Json command(const std::string &line, int timeout_ms = 20000) {
        Json sent = own(cJSON_Parse(line.c_str()));
        const std::string name = text(sent.get(), "cmd");
        const std::string with_end = line + "\n";
        if (to_ < 0 ||
            write(to_, with_end.data(), with_end.size()) != static_cast<ssize_t>(with_end.size())) {
            return own(nullptr);
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string reply;
        while (next_line(&reply, deadline)) {
            Json doc = own(cJSON_Parse(reply.c_str()));
            if (item(doc.get(), "cmd") != nullptr &&
                (text(doc.get(), "cmd") == name || text(doc.get(), "cmd") == "?")) {
                return doc;
            }
        }
        return own(nullptr);
    }

    // The oldest message of this id from the node, or nullptr (the reply's
    // error in *why).
    Json expect(int id, int timeout_ms, std::string *why) {
        Json r = command("{\"cmd\":\"gateway_expect\",\"id\":" + std::to_string(id) +
                             ",\"timeout_ms\":" + std::to_string(timeout_ms) + "}",
                         timeout_ms + 10000);
        if (!ok(r.get())) {
            *why = r ? text(r.get(), "error") : "no reply";
            return own(nullptr);
        }
        return own(cJSON_DetachItemFromObjectCaseSensitive(r.get(), "message"));
    }

    // Asks it to quit, then ends it by its pid (after 10 s at most).
    void stop() {
        if (pid_ > 0) {
            command("{\"cmd\":\"quit\"}", 10000);
            if (to_ >= 0) {
                close(to_);
                to_ = -1;
            }
            int status = 0;
            for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; i++) {
                usleep(10000);
            }
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
        if (reader_.joinable()) {
            reader_.join();  // the output ended with the process
        }
        if (from_ >= 0) {
            close(from_);
            from_ = -1;
        }
    }

  private:
    using Clock = std::chrono::steady_clock;

    // Every line it writes, read as it comes (so its output never blocks it).
    void read_all() {
        std::string pending;
        char buf[8192];
        for (;;) {
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            pending.append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> hold(lock_);
            for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                lines_.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            arrived_.notify_all();
        }
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
        arrived_.notify_all();
    }

    bool next_line(std::string *line, Clock::time_point deadline) {
        std::unique_lock<std::mutex> hold(lock_);
        arrived_.wait_until(hold, deadline, [&] { return !lines_.empty() || ended_; });
        if (lines_.empty()) {
            return false;
        }
        *line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

}  // namespace lifecycle
