// Children of the upload tests: a program whose standard output is read line
// by line with time-outs, ended by its own pid.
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

namespace upload_test {

// start() launches the program with its standard output on a pipe. line_starting() reads that pipe
// and keeps every whole line in seen(). The destructor calls stop(), so a child never outlives its
// object.
class Child {
  public:
    ~Child() { stop(); }

    // The pipe is opened close-on-exec, but dup2 gives the child a standard output without that
    // flag, so only it survives execv. The parent closes the write end so that read() sees end of
    // file once the child exits. A failed execv exits with 127.
    bool start(const std::string &program, const std::vector<std::string> &args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            std::vector<char *> argv{(char *)program.c_str()};
            for (const std::string &a : args) {
                argv.push_back((char *)a.c_str());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        return pid_ > 0;
    }

    // The next line that starts with prefix (others skipped); empty after
    // timeout_ms or at the end of the output.
    std::string line_starting(const std::string &prefix, int timeout_ms) {
        // The deadline is fixed once, at entry. Lines already buffered are checked before any
        // wait, a poll that times out or is interrupted goes round again with the remaining time,
        // and a last line with no newline stays in pending_.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                all_ += line + "\n";
                // rfind with position 0 can only match at the start, so this tests for the prefix.
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) {
                return "";
            }
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                return "";
            }
            pending_.append(buf, (size_t)n);
        }
    }

    // Everything read so far.
    const std::string &seen() const { return all_; }

    // SIGTERM, then SIGKILL after 5 s.
    void stop() {
        // Checks every 10 ms. If the child is still running after 5 s, it gets SIGKILL and a
        // blocking wait, so it is reaped either way.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                usleep(10000);
            }
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::string all_;
};

}  // namespace upload_test
