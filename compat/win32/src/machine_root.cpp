// The machine root and the caches tied to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"

namespace compat {

namespace {

// Process-wide cache guarded by mutex. root_known tells "not looked up yet" apart from "looked up
// and absent", so a missing root is not searched for again on each call until reset_machine_state
// clears the flag.
struct RootState {
    std::mutex mutex;
    bool root_known = false;
    std::optional<std::string> root;
    std::shared_ptr<const MachineIni> ini;
    std::vector<ResetHook> hooks;
};

RootState &state() {
    static RootState *s = new RootState;  // never destroyed: used from exit paths
    return *s;
}

// Accepts KQ_MACHINE_ROOT only when it starts with '/' and realpath resolves it to an existing
// directory; a relative, dangling or non-directory value gives no root.
std::optional<std::string> find_root() {
    const char *env = std::getenv("KQ_MACHINE_ROOT");
    if (env == nullptr || env[0] != '/') {
        return std::nullopt;
    }
    char resolved[PATH_MAX];
    struct stat st;
    if (::realpath(env, resolved) == nullptr || ::stat(resolved, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    std::string root(resolved);
    // Trailing slashes are trimmed but a lone "/" is kept, so callers can append "/name"; for
    // example "/srv/m/" becomes "/srv/m".
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

// Reads machine.ini whole, bounded by MachineIni::max_bytes.
std::string read_machine_ini(const std::string &path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[8192];
    for (;;) {
        // EINTR retries the read; end of file or any other error stops the loop and keeps what was
        // read so far, so a missing or unreadable file yields empty text.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        // The check runs after appending, so the returned text can exceed max_bytes by up to one
        // buffer (8192 bytes).
        if (text.size() > MachineIni::max_bytes) {
            break;
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<std::string> machine_root() {
    RootState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.root_known) {
        s.root = find_root();
        s.root_known = true;
    }
    return s.root;
}

std::optional<std::string> require_machine_root() {
    auto root = machine_root();
    if (!root) {
        SetLastError(ERROR_NOT_READY);
    }
    return root;
}

std::optional<std::string> root_file(std::string_view name) {
    auto root = machine_root();
    if (!root) {
        return std::nullopt;
    }
    return *root + "/" + std::string(name);
}

std::shared_ptr<const MachineIni> machine_ini() {
    // root_file is called before taking the mutex because it goes through machine_root, which
    // locks the same non-recursive mutex.
    auto path = root_file("machine.ini");
    RootState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ini) {
        // Without a root, empty text is parsed, so callers still get a MachineIni; the result is
        // cached until forget_machine_ini or reset_machine_state drops it.
        std::string text = path ? read_machine_ini(*path) : std::string();
        s.ini = std::make_shared<const MachineIni>(MachineIni::parse(text));
    }
    return s.ini;
}

void forget_machine_ini() {
    RootState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ini.reset();
}

void register_reset_hook(ResetHook hook) {
    RootState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hooks.push_back(hook);
}

void reset_machine_state() {
    RootState &s = state();
    // The hooks are copied under the lock and run after it is released, so a hook may call
    // machine_root or register_reset_hook without locking a mutex its own thread already holds.
    std::vector<ResetHook> hooks;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.root_known = false;
        s.root.reset();
        s.ini.reset();
        hooks = s.hooks;
    }
    for (ResetHook hook : hooks) {
        hook();
    }
}

HINSTANCE program_instance() {
    // The customary image base of a Windows program; a pseudo handle here.
    return reinterpret_cast<HINSTANCE>(uintptr_t{0x400000});
}

}  // namespace compat
