// Process handles: open, terminate, exit codes, waits through a pidfd, and
// the reaping of children nobody waits for.
#include <poll.h>
#include <signal.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/record.h"
#include "processes_internal.h"

namespace compat {

namespace {

// The Windows exit code of a process a signal ended.
DWORD code_from_signal(int sig) {
    // Five fatal signals have their own codes; all others, SIGKILL among them, fall to the
    // default.
    switch (sig) {
        case SIGSEGV:
        case SIGBUS:
            return 0xC0000005u;
        case SIGILL:
            return 0xC000001Du;
        case SIGFPE:
            return 0xC0000094u;
        case SIGABRT:
            return 0x40000015u;
        default:
            return 1;  // as TASKKILL /F leaves it
    }
}

bool readable(int fd) {
    // A zero timeout makes this a check that never blocks; a pidfd turns readable once its process
    // has ended.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Maps each adopted child's pid to its record without owning it, so records die with their last
// handle.
struct Children {
    std::mutex mutex;
    std::map<pid_t, std::weak_ptr<ProcessRecord>> records;
};

Children &children() {
    static Children *c = new Children;
    return *c;
}

// All bits set, the value GetCurrentProcess returns.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(~uintptr_t{0});

// The record behind a handle, the own process's pseudo handle giving none.
std::shared_ptr<ProcessObject> process_object(HANDLE h) {
    return lookup_handle_as<ProcessObject>(h);
}

[[noreturn]] void exit_now(UINT code) {
    // _exit skips stdio flushing, so all streams are flushed first.
    std::fflush(nullptr);
    ::_exit(static_cast<int>(code));
}

}  // namespace

ProcessRecord::~ProcessRecord() {
    // Only an unreaped child needs waiting for; any other record closes its pidfd at once.
    if (!child_ || reaped_) {
        ::close(pidfd_);
        return;
    }
    int fd = pidfd_;
    // A detached thread blocks until the child ends and reaps it, retrying on EINTR, so no zombie
    // is left, then closes the pidfd it took over.
    std::thread([fd] {
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ::close(fd);
    }).detach();
}

bool ProcessRecord::exited() const {
    return readable(pidfd_);
}

// The first successful read of a child reaps it and caches the code, so later calls return code_
// under the same lock.
DWORD ProcessRecord::exit_code() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) {
        return code_;
    }
    if (!readable(pidfd_)) {
        return STILL_ACTIVE;
    }
    siginfo_t info{};
    // With WNOHANG, a zero si_pid means nothing was reaped yet, which falls to the code below.
    if (child_ && ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
        reaped_ = true;
        if (info.si_code == CLD_EXITED) {
            code_ = static_cast<DWORD>(info.si_status);
        } else {
            // A kill through kill() reports the caller's code; a death by another signal is mapped
            // through code_from_signal.
            code_ = kill_code_.value_or(code_from_signal(info.si_status));
        }
        return code_;
    }
    // Not ours: the system keeps its code from us; give what we asked for.
    return kill_code_.value_or(0);
}

bool ProcessRecord::kill(DWORD code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An ended process cannot be killed, and the pidfd targets this exact process, never a later
    // one with a reused pid.
    if (reaped_ || readable(pidfd_)) {
        return false;
    }
    if (::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0) {
        return false;
    }
    // Stored only after the signal is sent, so a failed kill leaves exit codes unchanged.
    kill_code_ = code;
    return true;
}

std::shared_ptr<ProcessRecord> adopt_child(pid_t pid) {
    int fd = ::pidfd_open(pid, 0);
    if (fd < 0) {
        return nullptr;
    }
    auto record = std::make_shared<ProcessRecord>(pid, fd, true);
    Children &c = children();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Every adoption prunes entries whose records are gone, keeping the map from growing with dead
    // children; a pid already present is replaced.
    for (auto it = c.records.begin(); it != c.records.end();) {
        it = it->second.expired() ? c.records.erase(it) : std::next(it);
    }
    c.records[pid] = record;
    return record;
}

}  // namespace compat

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

HANDLE GetCurrentProcess() {
    return compat::kCurrentProcess;
}

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
    constexpr DWORD kKnown = PROCESS_ALL_ACCESS | SYNCHRONIZE;
    auto root = compat::require_machine_root();
    if (!root) {
        return nullptr;
    }
    // Inheritance is not supported, pid 0 is refused, and only access bits within kKnown are
    // accepted.
    if (bInheritHandle || dwProcessId == 0 || (dwDesiredAccess & ~kKnown) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto pid = static_cast<pid_t>(dwProcessId);
    auto in_root = [&] {
        for (const auto &p : compat::processes_in_root(*root)) {
            if (p.pid == pid) {
                return true;
            }
        }
        return false;
    };
    {
        compat::Children &c = compat::children();
        std::lock_guard<std::mutex> lock(c.mutex);
        // An adopted, still-running child gets a handle on its existing record, sharing reaping
        // and the kill code with other handles.
        auto it = c.records.find(pid);
        if (it != c.records.end()) {
            if (auto record = it->second.lock(); record && !record->exited()) {
                return insert_handle(
                    std::make_shared<compat::ProcessObject>(record, dwDesiredAccess));
            }
        }
    }
    // Other processes must appear in processes_in_root for the root from require_machine_root.
    if (!in_root()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = ::pidfd_open(pid, 0);
    // Checked again through the pidfd: the pid may have been reused meanwhile.
    if (fd < 0 || !in_root()) {
        if (fd >= 0) {
            ::close(fd);
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Not a child: exit_code can only give the requested kill code or 0 for it.
    auto record = std::make_shared<compat::ProcessRecord>(pid, fd, false);
    return insert_handle(std::make_shared<compat::ProcessObject>(record, dwDesiredAccess));
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    // Terminating one's own process, by pseudo handle or by a handle to the own pid, exits at once
    // and never returns.
    if (hProcess == compat::kCurrentProcess) {
        compat::exit_now(uExitCode);
    }
    auto process = compat::process_object(hProcess);
    if (!process) {
        return FALSE;
    }
    if (process->record()->pid() == ::getpid()) {
        compat::exit_now(uExitCode);
    }
    // Both a handle without PROCESS_TERMINATE and a failed kill report access denied.
    if (!process->allows(PROCESS_TERMINATE) || !process->record()->kill(uExitCode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

void ExitProcess(UINT uExitCode) {
    compat::exit_now(uExitCode);
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hProcess == compat::kCurrentProcess) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto process = compat::process_object(hProcess);
    if (!process) {
        return FALSE;
    }
    *lpExitCode = process->record()->exit_code();
    return TRUE;
}

BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) {
    switch (dwPriorityClass) {
        case NORMAL_PRIORITY_CLASS:
        case IDLE_PRIORITY_CLASS:
        case HIGH_PRIORITY_CLASS:
        case REALTIME_PRIORITY_CLASS:
        case BELOW_NORMAL_PRIORITY_CLASS:
        case ABOVE_NORMAL_PRIORITY_CLASS:
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    // Beyond validation, the only action is a record entry listing the target pid and the class in
    // hex, such as "0x20".
    pid_t pid = ::getpid();
    if (hProcess != compat::kCurrentProcess) {
        auto process = compat::process_object(hProcess);
        if (!process) {
            return FALSE;
        }
        pid = process->record()->pid();
    }
    char cls[16];
    std::snprintf(cls, sizeof cls, "0x%X", dwPriorityClass);
    compat::record(compat::Log::calls, "SetPriorityClass", {std::to_string(pid), cls});
    return TRUE;
}
