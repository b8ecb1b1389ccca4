// The root's processes from /proc: Toolhelp snapshots and the PSAPI calls.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/paths.h"
#include "kqwin32/text.h"
#include "processes_internal.h"

namespace compat {

namespace {

// Environments and stat lines are read whole up to this size.
constexpr size_t kMaxProcFile = 1 << 20;

// Reads the file in 4096-byte chunks, retrying reads that EINTR interrupts. End of file, a read
// error, or a chunk that would take the text past kMaxProcFile all just end the loop and still
// return true, so *out may hold only a prefix. Only a failed open gives false.
bool read_proc_file(const std::string &path, std::string *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out->clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || out->size() + static_cast<size_t>(n) > kMaxProcFile) {
            break;
        }
        out->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The value of KQ_MACHINE_ROOT in a NUL-separated environment block.
std::optional<std::string> root_in_environment(const std::string &block) {
    // The key includes the '=', so a variable whose name merely begins with KQ_MACHINE_ROOT, such
    // as KQ_MACHINE_ROOT_X=, never matches.
    static constexpr std::string_view kKey = "KQ_MACHINE_ROOT=";
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\0', start);
        // The last entry may lack a closing NUL; it is then taken up to the end of the block.
        if (end == std::string::npos) {
            end = block.size();
        }
        std::string_view entry(block.data() + start, end - start);
        if (entry.substr(0, kKey.size()) == kKey) {
            return std::string(entry.substr(kKey.size()));
        }
        // Steps past the NUL. An empty entry from two NULs in a row fails the prefix test and is
        // skipped.
        start = end + 1;
    }
    return std::nullopt;
}

// State, parent and thread count from /proc/<pid>/stat; false for zombies.
bool read_stat(pid_t pid, RootProcess *p) {
    std::string stat;
    if (!read_proc_file("/proc/" + std::to_string(pid) + "/stat", &stat)) {
        return false;
    }
    // The program name in parentheses may itself hold ')' or blanks, so the last ')' ends it. The
    // state letter sits two characters later, after one blank. In "12 (a) b) S 1 ...", rfind finds
    // the ") S".
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    char state = stat[close + 2];
    // Zombie and dead processes are dropped, so listings show only processes that still run.
    if (state == 'Z' || state == 'X' || state == 'x') {
        return false;
    }
    // Fields after the name: state(3) ppid(4) ... num_threads(20).
    const char *cursor = stat.c_str() + close + 2;
    // Slot 0 is the state letter and is never parsed as a number. Slot 1 is ppid (field 4) and
    // slot 17 is num_threads (field 20, 20 - 3). Slots a short line never reaches stay 0.
    long fields[18] = {};
    for (int i = 0; i < 18 && *cursor != 0; ++i) {
        while (*cursor == ' ') {
            ++cursor;
        }
        if (i > 0) {
            fields[i] = std::strtol(cursor, nullptr, 10);
        }
        while (*cursor != ' ' && *cursor != 0) {
            ++cursor;
        }
    }
    p->parent = static_cast<pid_t>(fields[1]);
    p->threads = static_cast<DWORD>(fields[17]);
    return true;
}

std::u16string program_name(pid_t pid) {
    char target[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminator, so n serves as the length. It fails for links this process
    // may not read, which gives an empty name.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(target, static_cast<size_t>(n));
    static constexpr std::string_view kDeleted = " (deleted)";
    // A program whose file was deleted while it runs shows " (deleted)" after its path, and that
    // suffix is cut off.
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
    // With no '/', rfind gives npos and npos + 1 wraps to 0, keeping the whole text.
    return to_utf16(path.substr(path.rfind('/') + 1));
}

// Copies the list once, at creation. next is the cursor that Process32FirstW resets and
// Process32NextW advances.
class Snapshot final : public KernelObject {
  public:
    std::vector<RootProcess> entries;
    size_t next = 0;
};

BOOL fill_entry(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
    auto s = lookup_handle_as<Snapshot>(snapshot);
    if (!s) {
        return FALSE;
    }
    // A structure smaller than PROCESSENTRY32W is refused before anything is written into it.
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (first) {
        s->next = 0;
    }
    if (s->next >= s->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const RootProcess &p = s->entries[s->next++];
    DWORD size = entry->dwSize;
    // Zeroes every field but keeps the caller's dwSize. The name is cut to MAX_PATH - 1 units so
    // the terminator fits.
    std::memset(entry, 0, sizeof *entry);
    entry->dwSize = size;
    entry->th32ProcessID = static_cast<DWORD>(p.pid);
    entry->th32ParentProcessID = static_cast<DWORD>(p.parent);
    entry->cntThreads = p.threads;
    entry->pcPriClassBase = 8;
    u16cpy_s(entry->szExeFile, MAX_PATH, p.name.substr(0, MAX_PATH - 1).c_str());
    return TRUE;
}

// The process behind a handle (the own process for its pseudo handle), if it
// still runs and the handle may read it.
std::optional<pid_t> readable_process(HANDLE h) {
    // The own pseudo handle skips the access and exit checks.
    if (h == GetCurrentProcess()) {
        return ::getpid();
    }
    auto process = lookup_handle_as<ProcessObject>(h);
    if (!process) {
        return std::nullopt;
    }
    // Both rights are required; either one alone is refused.
    if (!process->allows(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    if (process->record()->exited()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    return process->record()->pid();
}

}  // namespace

// Scans /proc for processes whose starting environment names a KQ_MACHINE_ROOT that realpath
// resolves to exactly root. Processes whose environment cannot be read are skipped. The result is
// sorted by pid.
std::vector<RootProcess> processes_in_root(const std::string &root) {
    std::vector<RootProcess> found;
    DIR *dir = ::opendir("/proc");
    if (dir == nullptr) {
        return found;
    }
    const pid_t self = ::getpid();
    const bool self_in_root = machine_root() == root;
    // Keyed by the raw environment value, so realpath runs once for each distinct spelling, not
    // once for each process.
    std::map<std::string, bool> same_root;  // environment value -> names root
    while (dirent *e = ::readdir(dir)) {
        char *end;
        long pid = std::strtol(e->d_name, &end, 10);
        // The *end test rejects names that are not wholly a number, such as "self".
        if (*end != 0 || pid <= 0) {
            continue;
        }
        RootProcess p;
        p.pid = static_cast<pid_t>(pid);
        if (p.pid == self) {
            // /proc shows the environment the program started with, not ours.
            if (!self_in_root) {
                continue;
            }
        } else {
            std::string block;
            if (!read_proc_file("/proc/" + std::to_string(pid) + "/environ", &block)) {
                continue;
            }
            auto value = root_in_environment(block);
            if (!value) {
                continue;
            }
            auto it = same_root.find(*value);
            if (it == same_root.end()) {
                char resolved[PATH_MAX];
                // A value that realpath cannot resolve counts as another root. The match is exact
                // text equality with root.
                bool same = ::realpath(value->c_str(), resolved) != nullptr && root == resolved;
                it = same_root.emplace(*value, same).first;
            }
            if (!it->second) {
                continue;
            }
        }
        // A process may end between reading its environment and its stat line; it is then dropped,
        // as zombies are.
        if (!read_stat(p.pid, &p)) {
            continue;
        }
        p.name = program_name(p.pid);
        found.push_back(std::move(p));
    }
    ::closedir(dir);
    // readdir gives no order, so pids are sorted to keep listings stable.
    std::sort(found.begin(), found.end(),
              [](const RootProcess &a, const RootProcess &b) { return a.pid < b.pid; });
    return found;
}

}  // namespace compat

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
    // Only whole-system process snapshots are supported. A module snapshot or a nonzero pid is
    // refused.
    if (dwFlags != TH32CS_SNAPPROCESS || th32ProcessID != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto root = compat::require_machine_root();
    if (!root) {
        return INVALID_HANDLE_VALUE;
    }
    auto snapshot = std::make_shared<compat::Snapshot>();
    compat::RootProcess idle;
    idle.name = u"[System Process]";
    // A pid-0 entry named "[System Process]" comes first, then the root's processes as they stood
    // at this moment.
    snapshot->entries.push_back(idle);
    for (auto &p : compat::processes_in_root(*root)) {
        snapshot->entries.push_back(std::move(p));
    }
    return compat::insert_handle(std::move(snapshot));
}

BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return compat::fill_entry(hSnapshot, lppe, true);
}

BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return compat::fill_entry(hSnapshot, lppe, false);
}

BOOL EnumProcesses(DWORD *lpidProcess, DWORD cb, LPDWORD lpcbNeeded) {
    if (lpidProcess == nullptr || lpcbNeeded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto root = compat::require_machine_root();
    if (!root) {
        return FALSE;
    }
    // Starts with pid 0, matching the snapshot's first entry.
    std::vector<DWORD> ids{0};
    for (const auto &p : compat::processes_in_root(*root)) {
        ids.push_back(static_cast<DWORD>(p.pid));
    }
    // Copies only whole DWORDs that fit in cb; cb = 10 gives at most 2 ids. *lpcbNeeded reports
    // the bytes copied, not the bytes a full list would need.
    size_t count = std::min<size_t>(ids.size(), cb / sizeof(DWORD));
    std::copy_n(ids.begin(), count, lpidProcess);
    *lpcbNeeded = static_cast<DWORD>(count * sizeof(DWORD));
    return TRUE;
}

// Reports exactly one module, program_instance(), for any process the handle may read. When cb is
// too small it writes nothing but still succeeds, with *lpcbNeeded = sizeof(HMODULE).
BOOL EnumProcessModules(HANDLE hProcess, HMODULE *lphModule, DWORD cb, LPDWORD lpcbNeeded) {
    if (lpcbNeeded == nullptr || (lphModule == nullptr && cb != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!compat::readable_process(hProcess)) {
        return FALSE;
    }
    // Every program's image sits at the customary base.
    if (cb >= sizeof(HMODULE)) {
        lphModule[0] = compat::program_instance();
    }
    *lpcbNeeded = sizeof(HMODULE);
    return TRUE;
}

DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, LPSTR lpBaseName, DWORD nSize) {
    // Only a null module or program_instance() is accepted; any other module is refused.
    if (lpBaseName == nullptr || nSize == 0 ||
        (hModule != nullptr && hModule != compat::program_instance())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto pid = compat::readable_process(hProcess);
    if (!pid) {
        return 0;
    }
    std::string name = compat::utf16_to_ansi(compat::program_name(*pid));
    // Keeps at most nSize - 1 bytes plus a terminator. It returns the bytes copied, and 0 when the
    // exe link cannot be read.
    size_t n = std::min<size_t>(name.size(), nSize - 1);
    std::memcpy(lpBaseName, name.data(), n);
    lpBaseName[n] = 0;
    return static_cast<DWORD>(n);
}
