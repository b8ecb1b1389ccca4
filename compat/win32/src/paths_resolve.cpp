// Windows paths onto the host: syntax, drive letters, lexical "." and "..",
// and lookup of each component without case.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/paths.h"
#include "kqwin32/record.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

bool is_separator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool is_drive_letter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Only ASCII letters reach this function: callers check is_drive_letter first, or pass the drive
// of a path already normalized. For example 'c' (0x63) becomes 'C' (0x43).
char16_t upper_drive(char16_t c) {
    return c >= u'a' ? static_cast<char16_t>(c - 0x20) : c;
}

bool has_drive(std::u16string_view p) {
    return p.size() >= 2 && is_drive_letter(p[0]) && p[1] == u':';
}

// Runs of separators count as one and empty components are dropped, so "\\a//b\\" gives ["a",
// "b"]. The views point into rest, so the caller must keep that text alive.
std::vector<std::u16string_view> split_components(std::u16string_view rest) {
    std::vector<std::u16string_view> parts;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_separator(rest[i])) {
            ++i;
        }
        size_t start = i;
        while (i < rest.size() && !is_separator(rest[i])) {
            ++i;
        }
        if (i > start) {
            parts.push_back(rest.substr(start, i - start));
        }
    }
    return parts;
}

// Resolves "." and "..": ".." stops at the root, and "file\.." cancels.
std::vector<std::u16string_view> resolve_dots(std::u16string_view rest) {
    // For example "\\a\\.\\b\\..\\..\\..\\c" gives ["c"]; a ".." at the root is simply discarded.
    std::vector<std::u16string_view> out;
    for (std::u16string_view part : split_components(rest)) {
        if (part == u".") {
            continue;
        }
        if (part == u"..") {
            if (!out.empty()) {
                out.pop_back();
            }
            continue;
        }
        out.push_back(part);
    }
    return out;
}

// For example 'C' with ["a", "b"] gives "C:\\a\\b", and an empty list gives "C:\\".
std::u16string join_absolute(char16_t drive, const std::vector<std::u16string_view> &parts) {
    std::u16string out{drive, u':', u'\\'};
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out.push_back(u'\\');
        }
        out.append(parts[i]);
    }
    return out;
}

bool has_wildcard(std::u16string_view part) {
    return part.find_first_of(u"*?") != std::u16string_view::npos;
}

// Characters no Windows name may hold (wildcards are checked separately).
bool has_invalid_character(std::u16string_view part) {
    for (char16_t c : part) {
        if (c < 0x20 || c == u':' || c == u'<' || c == u'>' || c == u'|' || c == u'"') {
            return true;
        }
    }
    return false;
}

bool host_exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool host_is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first entry of folder, in byte order, equal to name without case.
std::optional<std::string> find_without_case(const std::string &folder, const std::string &name) {
    // An empty folder means the host root, as happens for components directly under Z:.
    DIR *dir = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::u16string wanted = fold_case(to_utf16(name));
    std::optional<std::string> best;
    while (struct dirent *entry = ::readdir(dir)) {
        std::string_view candidate(entry->d_name);
        if (candidate == "." || candidate == "..") {
            continue;
        }
        // Among names that differ only in case, the smallest in byte order wins, so the result
        // does not depend on readdir order. For example, with "Readme" and "README" present,
        // "README" is chosen because 'E' sorts before 'e'.
        if (fold_case(to_utf16(candidate)) == wanted && (!best || candidate < *best)) {
            best = std::string(candidate);
        }
    }
    ::closedir(dir);
    return best;
}

struct CwdState {
    std::mutex mutex;
    // Kept in normalized Windows form. The reset hook empties it, so after reset_machine_state the
    // value is read again from the host working folder.
    std::u16string cwd;  // empty until first use
};

CwdState &cwd_state() {
    // The hook is registered once, on first use; it calls cwd_state() only later, when the pointer
    // is already set.
    static CwdState *s = [] {
        auto *state = new CwdState;
        register_reset_hook([] {
            std::lock_guard<std::mutex> lock(cwd_state().mutex);
            cwd_state().cwd.clear();
        });
        return state;
    }();
    return *s;
}

// Purely lexical, with no symlinks followed. For example "/a/./b/../c//" gives "/a/c", a ".."
// above the root is dropped, and empty input gives "/".
std::string lexical_host(std::string_view host) {
    std::string out;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < host.size()) {
        while (i < host.size() && host[i] == '/') {
            ++i;
        }
        size_t start = i;
        while (i < host.size() && host[i] != '/') {
            ++i;
        }
        std::string_view part = host.substr(start, i - start);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    for (std::string_view part : parts) {
        out.push_back('/');
        out.append(part);
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::u16string_view ResolvedPath::leaf() const {
    // The text after the last backslash; for a drive root such as "C:\\" it is empty.
    size_t slash = win.find_last_of(u'\\');
    return slash == std::u16string::npos ? std::u16string_view(win)
                                         : std::u16string_view(win).substr(slash + 1);
}

std::u16string normalize_absolute(std::u16string_view absolute) {
    // Text without a drive is returned unchanged; otherwise "c:\\a\\..\\b" becomes "C:\\b".
    if (!has_drive(absolute)) {
        return std::u16string(absolute);
    }
    return join_absolute(upper_drive(absolute[0]), resolve_dots(absolute.substr(2)));
}

std::u16string current_directory() {
    CwdState &s = cwd_state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // On the fast path the value is already set. Otherwise getcwd runs outside the lock, and
        // if two threads race, the first value stored wins for both.
        if (!s.cwd.empty()) {
            return s.cwd;
        }
    }
    char buffer[PATH_MAX];
    std::u16string initial =
        ::getcwd(buffer, sizeof buffer) != nullptr ? host_to_win32(buffer) : u"C:\\";
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.cwd.empty()) {
        s.cwd = initial;
    }
    return s.cwd;
}

std::optional<ResolvedPath> resolve_path(const char16_t *path, unsigned flags) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    // The length scan is bounded at one past the limit, so an overlong string is reported as too
    // long without reading further into it.
    return resolve_path(std::u16string_view(path, u16nlen(path, KQ_MAX_LONG_PATH + 1)), flags);
}

std::optional<ResolvedPath> resolve_path(std::u16string_view path, unsigned flags) {
    // Without a root, require_machine_root has already set ERROR_NOT_READY.
    auto root = require_machine_root();
    if (!root) {
        return std::nullopt;
    }
    if (path.size() > KQ_MAX_LONG_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    // An embedded NUL, possible only through this overload, gives ERROR_INVALID_NAME; empty text
    // gives ERROR_PATH_NOT_FOUND.
    if (path.find(u'\0') != std::u16string_view::npos || path.empty()) {
        SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
        return std::nullopt;
    }
    // \\?\C:\... is an ordinary path here; \\.\ names a device, \\x\ a server.
    if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == u'?' &&
        is_separator(path[3])) {
        // For example "\\\\?\\C:\\x" continues as "C:\\x"; any prefixed form without a drive is
        // refused as a network path.
        path.remove_prefix(4);
        if (!has_drive(path)) {
            SetLastError(ERROR_BAD_NETPATH);
            return std::nullopt;
        }
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // For example "\\\\.\\COM1" gives ERROR_FILE_NOT_FOUND, and "\\\\srv\\share" gives
        // ERROR_BAD_NETPATH.
        bool device = path.size() >= 4 && path[2] == u'.' && is_separator(path[3]);
        SetLastError(device ? ERROR_FILE_NOT_FOUND : ERROR_BAD_NETPATH);
        return std::nullopt;
    }

    std::u16string absolute;
    if (has_drive(path)) {
        std::u16string_view rest = path.substr(2);
        if (!rest.empty() && is_separator(rest[0])) {
            absolute = std::u16string(path);
        } else {
            // "C:x" is relative to the current folder when that is on C:.
            std::u16string cwd = current_directory();
            // With a current folder of "C:\\work", "C:x" becomes "C:\\work\\x" and "D:x" becomes
            // "D:\\x"; other drives keep no folder of their own.
            bool same_drive = upper_drive(cwd[0]) == upper_drive(path[0]);
            absolute = same_drive ? cwd + u"\\" + std::u16string(rest)
                                  : std::u16string{path[0], u':', u'\\'} + std::u16string(rest);
        }
    } else if (is_separator(path[0])) {
        // A leading separator takes the current folder's drive: with "D:\\w", "\\a" becomes
        // "D:\\a".
        absolute = current_directory().substr(0, 2) + std::u16string(path);
    } else {
        absolute = current_directory() + u"\\" + std::u16string(path);
    }
    // The length is checked again because joining with the current folder can push a short path
    // over the limit.
    if (absolute.size() > KQ_MAX_LONG_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }

    ResolvedPath out;
    out.drive = upper_drive(absolute[0]);
    std::u16string_view rest = std::u16string_view(absolute).substr(2);
    std::vector<std::u16string_view> raw = split_components(rest);
    // Names are checked before "." and ".." are applied, so "a\\<\\.." fails even though its bad
    // part would be removed. Only the last raw component may hold a wildcard, and only with
    // kPathWildcardLeaf.
    for (size_t i = 0; i < raw.size(); ++i) {
        bool last = i + 1 == raw.size();
        bool wildcard_ok = last && (flags & kPathWildcardLeaf) != 0;
        if (has_invalid_character(raw[i]) || (has_wildcard(raw[i]) && !wildcard_ok)) {
            SetLastError(ERROR_INVALID_NAME);
            return std::nullopt;
        }
    }
    // Taken from the raw text: "C:\\a\\" sets it, while "C:\\" does not, because it has no
    // components.
    out.trailing_separator = !raw.empty() && is_separator(absolute.back());
    std::vector<std::u16string_view> parts = resolve_dots(rest);
    // Windows drops trailing dots and blanks of the last name ("a." is "a").
    std::u16string last_trimmed;
    // A wildcard leaf is kept as written, so a pattern such as "*." keeps its dot.
    bool leaf_pattern =
        !parts.empty() && (flags & kPathWildcardLeaf) != 0 && has_wildcard(parts.back());
    if (!parts.empty() && !leaf_pattern) {
        std::u16string_view last = parts.back();
        // For example "a. ." becomes "a". A leaf made only of dots and blanks, such as "...", is
        // removed, so "C:\\x\\..." resolves to "C:\\x".
        size_t keep = last.find_last_not_of(u". ");
        if (keep == std::u16string_view::npos) {
            parts.pop_back();
        } else if (keep + 1 < last.size()) {
            last_trimmed = last.substr(0, keep + 1);
            // last_trimmed is declared outside this block because parts holds views, and the
            // shortened text needs storage that outlives them.
            parts.back() = last_trimmed;
        }
    }
    out.win = join_absolute(out.drive, parts);

    std::string host;
    // Z: is the host root itself, so host starts empty and components build "/a/b". Every Z: path
    // is marked read-only.
    if (out.drive == u'Z') {
        out.read_only = true;
    } else {
        // Other drives are folders named by lowercase letter under the root: 'C' + 0x20 gives
        // "<root>/drives/c". A drive without its folder is a missing path.
        host = *root + "/drives/" + static_cast<char>(out.drive + 0x20);
        if (!host_is_dir(host)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return std::nullopt;
        }
    }
    bool missing = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string name = to_utf8(parts[i]);
        bool pattern =
            i + 1 == parts.size() && (flags & kPathWildcardLeaf) != 0 && has_wildcard(parts[i]);
        std::string exact = host + "/" + name;
        // Each component tries the exact name first, then a match without case. Once one component
        // is missing, the rest are appended as written without searching, so host still names
        // where a new file would go. A wildcard leaf is appended as is.
        if (!missing && !pattern && !host_exists(exact)) {
            if (auto match = find_without_case(host, name)) {
                host += "/" + *match;
                continue;
            }
            missing = true;
        }
        host = exact;
    }
    // "Z:\\" leaves host empty, which is reported as "/".
    out.host = host.empty() ? "/" : host;
    return out;
}

std::optional<std::string> win32_to_host(std::u16string_view path) {
    auto resolved = resolve_path(path);
    if (!resolved) {
        return std::nullopt;
    }
    return resolved->host;
}

std::optional<std::string> win32_to_host_utf8(std::string_view path) {
    return win32_to_host(to_utf16(path));
}

// The reverse of resolve_path. A relative host path is joined to the host working folder and
// cleaned lexically. Paths under <root>/drives/a to y become that drive, and all others go under
// Z:. With root "/m", "/m/drives/c/x" gives "C:\\x", "/m/drives/c" gives "C:\\", and "/etc/hosts"
// gives "Z:\\etc\\hosts".
std::u16string host_to_win32(std::string_view host_path) {
    std::string absolute(host_path);
    if (absolute.empty() || absolute[0] != '/') {
        char buffer[PATH_MAX];
        std::string base = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
        absolute = base + "/" + absolute;
    }
    std::string host = lexical_host(absolute);
    if (auto root = machine_root()) {
        std::string drives = *root + "/drives/";
        if (host.size() > drives.size() && host.compare(0, drives.size(), drives) == 0) {
            char letter = host[drives.size()];
            size_t after = drives.size() + 1;
            // The letter must end its component, so "drives/cd" is not a drive. The letter 'z' is
            // excluded, so "drives/z" stays under Z:.
            if (letter >= 'a' && letter <= 'y' && (host.size() == after || host[after] == '/')) {
                std::u16string win{static_cast<char16_t>(letter - 0x20), u':', u'\\'};
                std::u16string rest = to_utf16(host.substr(std::min(after + 1, host.size())));
                std::replace(rest.begin(), rest.end(), u'/', u'\\');
                return win + rest;
            }
        }
    }
    std::u16string rest = to_utf16(host.substr(1));
    std::replace(rest.begin(), rest.end(), u'/', u'\\');
    return u"Z:\\" + rest;
}

// follow_links chooses stat over lstat. The errno is mapped together with the host path, and
// resolved is filled only on success.
bool stat_path(const char16_t *path, struct stat *st, bool follow_links, ResolvedPath *resolved) {
    auto r = resolve_path(path);
    if (!r) {
        return false;
    }
    int rc = follow_links ? ::stat(r->host.c_str(), st) : ::lstat(r->host.c_str(), st);
    if (rc != 0) {
        set_last_error_from_errno(errno, r->host);
        return false;
    }
    if (resolved != nullptr) {
        *resolved = std::move(*r);
    }
    return true;
}

// Returns true when it refused, for Z: paths only, after logging the call and setting
// ERROR_ACCESS_DENIED; callers stop on true.
bool refuse_read_only(const ResolvedPath &path, std::string_view call) {
    if (!path.read_only) {
        return false;
    }
    record(Log::calls, "denied", {call, field(path.win)});
    SetLastError(ERROR_ACCESS_DENIED);
    return true;
}

}  // namespace compat

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    compat::ResolvedPath resolved;
    struct stat st;
    if (!compat::stat_path(lpPathName, &st, true, &resolved)) {
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    compat::CwdState &s = compat::cwd_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The normalized Windows form is stored, not the host path, so later relative paths resolve
    // against it.
    s.cwd = resolved.win;
    return TRUE;
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    if (!compat::require_machine_root()) {
        return 0;
    }
    std::u16string cwd = compat::current_directory();
    // When the buffer is too small, the result is the size needed including the NUL. With a
    // current folder of "C:\\w" (4 characters), a length of 4 returns 5, while 5 copies it and
    // returns 4.
    if (lpBuffer == nullptr || nBufferLength <= cwd.size()) {
        return static_cast<DWORD>(cwd.size() + 1);
    }
    std::copy(cwd.begin(), cwd.end(), lpBuffer);
    lpBuffer[cwd.size()] = 0;
    return static_cast<DWORD>(cwd.size());
}

int _wchdir(const char16_t *dirname) {
    if (dirname == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!SetCurrentDirectoryW(dirname)) {
        // Every failure becomes ENOENT, whatever the last error says.
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int _chdrive(int drive) {
    // Drive 1 is A: and 26 is Z:, so _chdrive(3) moves to "C:\\", always to the drive root.
    if (drive < 1 || drive > 26) {
        errno = EACCES;
        return -1;
    }
    char16_t root[] = {static_cast<char16_t>(u'A' + drive - 1), u':', u'\\', 0};
    if (!SetCurrentDirectoryW(root)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}
