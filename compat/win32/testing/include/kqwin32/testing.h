// Test support for the stand-ins: a fresh machine root per test case, the
// machine.ini writer and the log readers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace compat::testing {

// A wait that must succeed: long enough for a loaded sanitizer build to start
// and end a child (30 s once KQ_SLEEP_SCALE's 0.01 applies), still bounded.
inline constexpr unsigned kMustFinishWaitMs = 3000000;

// A fresh machine root under the build tree (never /tmp: it may be mounted
// noexec, where dlopen fails), with drives/c. While it lives, KQ_MACHINE_ROOT
// names it and KQ_SLEEP_SCALE is 0.01; every cache is reset on entry and exit.
// The folder is removed at the end.
class ScopedMachineRoot {
  public:
    ScopedMachineRoot();
    ~ScopedMachineRoot();
    ScopedMachineRoot(const ScopedMachineRoot &) = delete;
    ScopedMachineRoot &operator=(const ScopedMachineRoot &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + relative.
    std::string host(std::string_view relative) const;
    // Creates drives/<letter> (lower case) and gives its host path.
    std::string add_drive(char letter) const;

    // machine.ini writer: sets one fact, rewrites the file and drops the
    // cached copy so the next call sees it.
    void set_fact(const std::string &section, const std::string &key, const std::string &value);
    // Writes machine.ini verbatim (for malformed-input cases).
    void write_machine_ini(std::string_view text);

    // The recorders' lines, each split into unescaped fields.
    std::vector<std::vector<std::string>> calls() const;
    std::vector<std::vector<std::string>> ui() const;

  private:
    std::string path_;
    std::optional<std::string> saved_root_;
    std::optional<std::string> saved_scale_;
    std::map<std::string, std::map<std::string, std::string>> facts_;
};

// Reads a log file into lines of fields (empty when the file is missing).
std::vector<std::vector<std::string>> read_log(const std::string &host_path);

// Small host-file helpers for arranging and checking a root.
void write_file(const std::string &host_path, std::string_view content);
std::string read_file(const std::string &host_path);
void make_dirs(const std::string &host_path);

}  // namespace compat::testing
