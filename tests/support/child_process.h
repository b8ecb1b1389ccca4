// A program started by a test as a real child process, the same on Linux
// and Windows: optional pipes on its standard input and output, reads with
// time-outs, a hard end (SIGKILL / TerminateProcess) and a bounded wait for
// its exit status.
#pragma once

#include "test_sys.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#endif

#include <string>
#include <vector>

namespace zeph_test {

// child_wait's answers besides an exit code (0 and up).
enum {
    CHILD_RUNNING = -1,  // still running when the time was up
    CHILD_KILLED = -2,   // ended hard: SIGKILL, or TerminateProcess with kHardKillCode
    CHILD_CRASHED = -3,  // another signal, or a Windows exception code
    CHILD_UNKNOWN = -4,  // no child, or its status could not be read
};

// child_start's pipes.
enum { CHILD_PIPE_IN = 1, CHILD_PIPE_OUT = 2 };

#ifdef _WIN32
// The exit code a hard end leaves; above 255, so no program returns it.
const DWORD kHardKillCode = 0xDEAD;
#endif

struct child_process {
#ifdef _WIN32
    HANDLE process = nullptr;
    HANDLE in = nullptr;   // our end of its standard input
    HANDLE out = nullptr;  // our end of its standard output
#else
    pid_t process = -1;
    int in = -1;
    int out = -1;
#endif
    int id = -1;  // its process id; -1 once reaped
};

namespace child_detail {

#ifdef _WIN32
// One argument as the C runtime's command-line parser reads it back.
inline void append_quoted(std::string *line, const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        *line += arg;
        return;
    }
    *line += '"';
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            slashes++;
            continue;
        }
        *line += std::string(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        *line += c;
    }
    *line += std::string(slashes * 2, '\\');
    *line += '"';
}

inline void close_handle(HANDLE *h) {
    if (*h != nullptr) {
        CloseHandle(*h);
        *h = nullptr;
    }
}
#else
inline void close_fd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}
#endif

}  // namespace child_detail

// Starts path with args (argv[0] is path); pipes is a mix of CHILD_PIPE_*.
// Streams without a pipe, and standard error, are this process's own.
inline bool child_start(child_process *c, const std::string &path,
                        const std::vector<std::string> &args, int pipes = 0) {
#ifdef _WIN32
    std::string line;
    child_detail::append_quoted(&line, path);
    for (const std::string &a : args) {
        line += ' ';
        child_detail::append_quoted(&line, a);
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    bool ok = true;
    if ((pipes & CHILD_PIPE_IN) != 0) {
        ok = CreatePipe(&child_in, &c->in, &inherit, 0) &&
             SetHandleInformation(c->in, HANDLE_FLAG_INHERIT, 0);
    }
    if (ok && (pipes & CHILD_PIPE_OUT) != 0) {
        ok = CreatePipe(&c->out, &child_out, &inherit, 0) &&
             SetHandleInformation(c->out, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    if (pipes != 0) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = child_in != nullptr ? child_in : GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = child_out != nullptr ? child_out : GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi = {};
    ok = ok && CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, pipes != 0 ? TRUE : FALSE,
                              0, nullptr, nullptr, &si, &pi);
    child_detail::close_handle(&child_in);
    child_detail::close_handle(&child_out);
    if (!ok) {
        child_detail::close_handle(&c->in);
        child_detail::close_handle(&c->out);
        return false;
    }
    CloseHandle(pi.hThread);
    c->process = pi.hProcess;
    c->id = (int)pi.dwProcessId;
    return true;
#else
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (((pipes & CHILD_PIPE_IN) != 0 && pipe2(in, O_CLOEXEC) != 0) ||
        ((pipes & CHILD_PIPE_OUT) != 0 && pipe2(out, O_CLOEXEC) != 0)) {
        for (int *fd : {&in[0], &in[1], &out[0], &out[1]}) {
            child_detail::close_fd(fd);
        }
        return false;
    }
    std::vector<char *> argv;
    argv.push_back((char *)path.c_str());
    for (const std::string &a : args) {
        argv.push_back((char *)a.c_str());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (in[0] >= 0) {
            dup2(in[0], 0);
        }
        if (out[1] >= 0) {
            dup2(out[1], 1);
        }
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    child_detail::close_fd(&in[0]);
    child_detail::close_fd(&out[1]);
    if (pid < 0) {
        child_detail::close_fd(&in[1]);
        child_detail::close_fd(&out[0]);
        return false;
    }
    c->process = pid;
    c->id = (int)pid;
    c->in = in[1];
    c->out = out[0];
    return true;
#endif
}

// Its exit code once it has ended, or a CHILD_* answer; waits at most
// timeout_ms. An ended child is reaped: later calls answer CHILD_UNKNOWN.
inline int child_wait(child_process *c, int timeout_ms) {
#ifdef _WIN32
    if (c->process == nullptr) {
        return CHILD_UNKNOWN;
    }
    if (WaitForSingleObject(c->process, (DWORD)(timeout_ms < 0 ? 0 : timeout_ms)) !=
        WAIT_OBJECT_0) {
        return CHILD_RUNNING;
    }
    DWORD code = 0;
    BOOL got = GetExitCodeProcess(c->process, &code);
    child_detail::close_handle(&c->process);
    c->id = -1;
    if (!got) {
        return CHILD_UNKNOWN;
    }
    if (code == kHardKillCode) {
        return CHILD_KILLED;
    }
    return (code & 0xC0000000u) == 0xC0000000u ? CHILD_CRASHED : (int)code;
#else
    if (c->process <= 0) {
        return CHILD_UNKNOWN;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(c->process, &status, WNOHANG);
        if (r == c->process) {
            c->process = -1;
            c->id = -1;
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status);
            }
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? CHILD_KILLED
                                                                      : CHILD_CRASHED;
        }
        if (r < 0) {
            c->process = -1;
            c->id = -1;
            return CHILD_UNKNOWN;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return CHILD_RUNNING;
        }
        sleep_ms(5);
    }
#endif
}

// Ends it hard, without asking; child_wait then reads CHILD_KILLED.
inline void child_kill(child_process *c) {
#ifdef _WIN32
    if (c->process != nullptr) {
        TerminateProcess(c->process, kHardKillCode);
    }
#else
    if (c->process > 0) {
        kill(c->process, SIGKILL);
    }
#endif
}

// Ends the calling process as child_kill would end it.
[[noreturn]] inline void kill_self() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), kHardKillCode);
#else
    raise(SIGKILL);
#endif
    abort();
}

// n bytes to its standard input; false when they could not all be written.
inline bool child_write(child_process *c, const void *data, size_t n) {
    const char *p = (const char *)data;
    while (n > 0) {
#ifdef _WIN32
        DWORD done = 0;
        if (c->in == nullptr || !WriteFile(c->in, p, (DWORD)n, &done, nullptr)) {
            return false;
        }
#else
        ssize_t done = c->in >= 0 ? write(c->in, p, n) : -1;
        if (done <= 0) {
            return false;
        }
#endif
        p += done;
        n -= (size_t)done;
    }
    return true;
}

inline bool child_input_open(const child_process *c) {
    return c->in != child_process().in;
}

// End of file on its standard input.
inline void child_close_input(child_process *c) {
#ifdef _WIN32
    child_detail::close_handle(&c->in);
#else
    child_detail::close_fd(&c->in);
#endif
}

// Up to n bytes of its standard output: the count read, 0 at the end of the
// output, -1 when nothing came within timeout_ms.
inline int child_read(child_process *c, void *buf, size_t n, int timeout_ms) {
#ifdef _WIN32
    if (c->out == nullptr) {
        return 0;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        DWORD ready = 0;
        if (!PeekNamedPipe(c->out, nullptr, 0, nullptr, &ready, nullptr)) {
            return 0;  // the writer is gone and everything was read
        }
        if (ready > 0) {
            DWORD got = 0;
            DWORD want = ready < n ? ready : (DWORD)n;
            return ReadFile(c->out, buf, want, &got, nullptr) ? (int)got : 0;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return -1;
        }
        sleep_ms(5);
    }
#else
    if (c->out < 0) {
        return 0;
    }
    pollfd p = {c->out, POLLIN, 0};
    if (poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0) {
        return -1;
    }
    ssize_t got = read(c->out, buf, n);
    return got > 0 ? (int)got : 0;
#endif
}

// Ends it hard if it still runs, reaps it and closes the pipes.
inline void child_close(child_process *c) {
    if (child_wait(c, 0) == CHILD_RUNNING) {
        child_kill(c);
        child_wait(c, 10000);
    }
#ifdef _WIN32
    child_detail::close_handle(&c->in);
    child_detail::close_handle(&c->out);
    child_detail::close_handle(&c->process);
#else
    child_detail::close_fd(&c->in);
    child_detail::close_fd(&c->out);
#endif
    c->id = -1;
}

}  // namespace zeph_test
