// Process handles shared by the process calls and the starters.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "kqwin32/processes.h"
#include "kqwin32/threads.h"

namespace compat {

// One process as this process sees it: a pidfd (immune to pid reuse), and
// for its own children the exit code once reaped. Shared by every handle.
class ProcessRecord {
  public:
    ProcessRecord(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
    // An unreaped child is handed to a reaper thread; nothing stays a zombie.
    ~ProcessRecord();
    ProcessRecord(const ProcessRecord &) = delete;
    ProcessRecord &operator=(const ProcessRecord &) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    bool exited() const;
    // STILL_ACTIVE while running; reaps a child.
    DWORD exit_code();
    // SIGKILL, remembering the code the caller asked for. False once it ended.
    bool kill(DWORD code);

  private:
    pid_t pid_;
    int pidfd_;
    bool child_;
    std::mutex mutex_;
    bool reaped_ = false;
    DWORD code_ = STILL_ACTIVE;
    std::optional<DWORD> kill_code_;
};

class ProcessObject final : public Waitable {
  public:
    ProcessObject(std::shared_ptr<ProcessRecord> record, DWORD access)
        : record_(std::move(record)), access_(access) {}
    bool signalled(DWORD) const override { return record_->exited(); }
    int wait_fd() const override { return record_->pidfd(); }
    const std::shared_ptr<ProcessRecord> &record() const { return record_; }
    bool allows(DWORD access) const { return (access_ & access) == access; }

  private:
    std::shared_ptr<ProcessRecord> record_;
    DWORD access_;
};

// A child just spawned; OpenProcess on its pid shares the record.
std::shared_ptr<ProcessRecord> adopt_child(pid_t pid);

// The own process's program as a Windows path.
std::u16string own_program_path();

// A command line's first token: to the closing quote when it starts with one,
// else to the first blank; no backslash rules. Gives where the rest begins.
size_t first_token(std::u16string_view line, std::u16string *token);

}  // namespace compat
