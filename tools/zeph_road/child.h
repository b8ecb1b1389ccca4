// A child program on pipes: lines to its stdin, lines from its stdout read
// against a deadline, ended by its own pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace road {

using clock_type = std::chrono::steady_clock;

// The destructor calls end(0): stdin is closed and the child gets one 10 ms chance to exit before
// SIGTERM, then SIGKILL.
class Child {
  public:
    pid_t pid = -1;

    ~Child() { end(0); }

    bool start(const std::vector<std::string> &args) {
        int in[2], out[2];
        // O_CLOEXEC keeps the pipe ends from surviving exec in the child. dup2 clears the flag on
        // the new descriptors 0 and 1, so only those are inherited.
        if (args.empty() || pipe2(in, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<char *> argv;
        for (const std::string &a : args) {
            // The pointers refer into args, which stays alive across fork until execv copies them.
            argv.push_back((char *)a.c_str());
        }
        argv.push_back(nullptr);
        pid = fork();
        // In the child, _exit(127) reports a failed exec without running the parent's atexit
        // handlers or flushing its stdio buffers a second time.
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The child's ends are closed in the parent even when fork failed; close_pipes then closes
        // the parent's ends as well.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // A failed fork leaves pid negative, so end and kill_now later skip every signal and wait.
        if (pid < 0) {
            close_pipes();
            return false;
        }
        return true;
    }

    bool send(const std::string &line) {
        std::string l = line + "\n";
        size_t done = 0;
        // Partial writes are continued from where they stopped. It returns false once the pipe is
        // closed, a write fails or 1000 tries are used up, and only a fully written line counts.
        for (int i = 0; i < 1000 && to_ >= 0 && done < l.size(); i++) {
            ssize_t n = write(to_, l.data() + done, l.size() - done);
            if (n <= 0) {
                return false;
            }
            done += (size_t)n;
        }
        return done == l.size();
    }

    // The next whole line; false at the deadline or the end of the output.
    bool next_line(std::string *line, clock_type::time_point deadline) {
        for (int i = 0; i < 1000000; i++) {
            // pending_ keeps the bytes after the newline for the next call, so no line is split or
            // lost between reads.
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                *line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now())
                    .count();
            if (left <= 0 || from_ < 0) {
                return false;
            }
            pollfd p = {from_, POLLIN, 0};
            // Each poll waits at most 1000 ms so the deadline is checked again; a timeout or an
            // interrupted poll just goes round the loop.
            if (poll(&p, 1, (int)std::min<long long>(left, 1000)) <= 0) {
                continue;
            }
            char buf[65536];
            ssize_t n = read(from_, buf, sizeof buf);
            // On end of file or a read error the read end is closed. Complete lines already in
            // pending_ are still returned first by later calls.
            if (n <= 0) {
                close(from_);
                from_ = -1;
                return false;
            }
            pending_.append(buf, (size_t)n);
        }
        return false;
    }

    // Closes its stdin and waits up to grace_ms for it to end, then SIGTERM
    // and 5 s, then SIGKILL. The wait status, or -1 when there was none.
    int end(int grace_ms) {
        // Closing stdin first lets a child that reads until end of input exit on its own before
        // any signal is sent.
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
        int status = -1;
        if (pid > 0) {
            if (!wait_for(grace_ms, &status)) {
                kill(pid, SIGTERM);
                if (!wait_for(5000, &status)) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                }
            }
            // pid is cleared, so a second end or kill_now only closes pipes.
            pid = -1;
        }
        close_pipes();
        return status;
    }

    // SIGKILL by pid, reaped.
    int kill_now() {
        int status = -1;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        close_pipes();
        return status;
    }

  private:
    bool wait_for(int ms, int *status) {
        // Polls every 10 ms, so ms/10 + 1 checks are made; for example, 5000 ms gives 501 checks,
        // and 0 ms gives one check and one sleep.
        for (int waited = 0; waited <= ms; waited += 10) {
            if (waitpid(pid, status, WNOHANG) == pid) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    void close_pipes() {
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
        if (from_ >= 0) {
            close(from_);
            from_ = -1;
        }
        pending_.clear();
    }

    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

}  // namespace road
