// ScopedMachineRoot and its helpers.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kqwin32/machine.h"
#include "kqwin32/record.h"
#include "kqwin32/testing.h"

namespace compat::testing {

namespace {

// Returns nullopt only when the variable is unset, so restore_env can tell an unset variable from
// a set one and bring back exactly the state it had.
std::optional<std::string> env(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// A saved nullopt unsets the variable instead of setting it, so a variable that was absent before
// the constructor's setenv is absent again afterwards.
void restore_env(const char *name, const std::optional<std::string> &value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// nftw callback: directory kinds go to rmdir and everything else to unlink; failures are ignored
// and returning 0 keeps the walk going over the rest of the tree.
int remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR) {
        ::rmdir(path);
    } else {
        ::unlink(path);
    }
    return 0;
}

}  // namespace

// Creates each prefix that ends just before a slash, then the whole path, and accepts EEXIST for
// folders already there. Starting at 1 skips the empty prefix of an absolute path: "/a/b" tries
// "/a", then "/a/b".
void make_dirs(const std::string &host_path) {
    for (size_t i = 1; i <= host_path.size(); ++i) {
        if (i == host_path.size() || host_path[i] == '/') {
            std::string prefix = host_path.substr(0, i);
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
                throw std::runtime_error("mkdir " + prefix);
            }
        }
    }
}

// A failed open leaves the stream failed, so the single check after the write covers both an
// unopenable path and a short write.
void write_file(const std::string &host_path, std::string_view content) {
    std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("write " + host_path);
    }
}

// Reads raw bytes; when the file cannot be opened nothing is inserted and the result is an empty
// string.
std::string read_file(const std::string &host_path) {
    std::ifstream in(host_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each '\n' ends one record passed to split_log_line; a final newline adds no extra record, but an
// empty inner line does: "a\n\nb" gives three records, "a\n" gives one.
std::vector<std::vector<std::string>> read_log(const std::string &host_path) {
    std::vector<std::vector<std::string>> lines;
    std::string text = read_file(host_path);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        lines.push_back(split_log_line(std::string_view(text).substr(start, nl - start)));
        start = nl + 1;
    }
    return lines;
}

// Both variables are captured before anything changes, so the destructor can put back their exact
// earlier state.
ScopedMachineRoot::ScopedMachineRoot()
    : saved_root_(env("KQ_MACHINE_ROOT")), saved_scale_(env("KQ_SLEEP_SCALE")) {
    // mkdtemp does not create parent folders, so the roots folder has to exist first.
    make_dirs(KQ_TEST_ROOTS_DIR);
    std::string pattern = std::string(KQ_TEST_ROOTS_DIR) + "/root-XXXXXX";
    // mkdtemp replaces the XXXXXX in place inside pattern's buffer, so on success pattern holds
    // the created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern);
    }
    path_ = pattern;
    // path_ must already be set, because add_drive builds its path through host().
    add_drive('c');
    ::setenv("KQ_MACHINE_ROOT", path_.c_str(), 1);
    ::setenv("KQ_SLEEP_SCALE", "0.01", 1);
    // Runs only after both variables point at the new root, so the reset sees the test's settings.
    reset_machine_state();
}

// FTW_DEPTH reports a folder after its contents, so files are unlinked before rmdir reaches their
// folder; FTW_PHYS keeps the walk from following symbolic links out of the root.
ScopedMachineRoot::~ScopedMachineRoot() {
    ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    restore_env("KQ_MACHINE_ROOT", saved_root_);
    restore_env("KQ_SLEEP_SCALE", saved_scale_);
    // Runs after the variables are restored, so the reset sees the environment from before the
    // constructor.
    reset_machine_state();
}

std::string ScopedMachineRoot::host(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
}

// Letter 'c' gives "<root>/drives/c"; make_dirs also creates "drives" if it is missing.
std::string ScopedMachineRoot::add_drive(char letter) const {
    std::string drive = host("drives/") + letter;
    make_dirs(drive);
    return drive;
}

void ScopedMachineRoot::set_fact(const std::string &section, const std::string &key,
                                 const std::string &value) {
    // facts_ keeps every fact set so far, and the whole file is rebuilt from it on each call, so
    // earlier facts stay in machine.ini.
    facts_[section][key] = value;
    std::string text;
    // set_fact("os", "version", "6.1") alone produces "[os]\nversion = 6.1\n".
    for (const auto &[name, keys] : facts_) {
        text += "[" + name + "]\n";
        for (const auto &[k, v] : keys) {
            text += k + " = " + v + "\n";
        }
    }
    write_machine_ini(text);
}

void ScopedMachineRoot::write_machine_ini(std::string_view text) {
    write_file(host("machine.ini"), text);
    // Called after the write, so it runs only once the new text is on disk.
    forget_machine_ini();
}

std::vector<std::vector<std::string>> ScopedMachineRoot::calls() const {
    // The log is read afresh on each call; a log that does not exist yet gives no records, since
    // read_file then returns empty text.
    return read_log(host("calls.log"));
}

std::vector<std::vector<std::string>> ScopedMachineRoot::ui() const {
    return read_log(host("ui.log"));
}

}  // namespace compat::testing
