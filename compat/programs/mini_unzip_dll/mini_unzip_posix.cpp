// mini_unzip's files inside the machine root: Windows paths resolved to host
// paths, writes to Z: refused, POSIX calls on the host side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kqwin32/windows.h"
#include "mini_unzip.h"
#include "mini_unzip_files.h"

namespace {

// minizip's own open function, saved by compat_minizip_filefunc64 before it is replaced;
// open_in_root calls through it, so that fill must come first.
open64_file_func g_host_open = nullptr;

// minizip opens files by name: the name is a Windows path in the ANSI code
// page, mapped into the root (writes to Z: refused).
voidpf ZCALLBACK open_in_root(voidpf opaque, const void *filename, int mode) {
    if (filename == nullptr) {
        return nullptr;
    }
    // resolve_path maps the Windows name into the machine root; a name it cannot map opens
    // nothing.
    auto path = compat::resolve_path(compat::ansi_to_utf16(static_cast<const char *>(filename)));
    if (!path) {
        return nullptr;
    }
    // Only opens that would create a file go through refuse_read_only; reads pass unchecked.
    if ((mode & ZLIB_FILEFUNC_MODE_CREATE) != 0 && compat::refuse_read_only(*path, "mini_unzip")) {
        return nullptr;
    }
    return g_host_open(opaque, path->host.c_str(), mode);
}

// Creates the folders from below base down to (and with) the last '/' of host.
bool make_parents(const std::string &base, const std::string &host, bool include_leaf) {
    // For a file the limit is the last '/', so only the folders above it are made; for a folder
    // the whole path is. Example: base "/r/t", host "/r/t/a/b.txt", file: limit 6, loop from 5,
    // mkdir "/r/t/a".
    size_t limit = include_leaf ? host.size() : host.rfind('/');
    if (limit == std::string::npos) {
        return false;
    }
    // Starting one past base skips base and its separator, so base itself is never made; an
    // existing folder (EEXIST) counts as made.
    for (size_t i = base.size() + 1; i <= limit; ++i) {
        if (i == limit || host[i] == '/') {
            std::string prefix = host.substr(0, i);
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// minizip's stdio functions stay; only the open is swapped, routing names through the root.
void compat_minizip_filefunc64(zlib_filefunc64_def *def) {
    fill_fopen64_filefunc(def);
    g_host_open = def->zopen64_file;
    def->zopen64_file = open_in_root;
}

namespace mini_unzip {

std::optional<Target> open_target(const char *zip, const char *folder) {
    auto target = compat::resolve_path(compat::ansi_to_utf16(folder));
    auto archive_path = compat::resolve_path(compat::ansi_to_utf16(zip));
    struct stat st;
    // Both paths must resolve, the folder must be a directory, the archive must exist and the
    // target must pass refuse_read_only.
    if (!target || !archive_path || ::stat(target->host.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || ::stat(archive_path->host.c_str(), &st) != 0 ||
        compat::refuse_read_only(*target, "mini_unzip_dll")) {
        return std::nullopt;
    }
    return Target{target->win, target->host};
}

std::optional<std::string> entry_destination(const Target &target, std::u16string_view name,
                                             bool is_folder) {
    std::u16string win = target.win;
    if (!win.ends_with(u'\\')) {
        win += u'\\';
    }
    auto path = compat::resolve_path(win + std::u16string(name));
    // The host path must be longer than the target's and start with it plus '/', which refuses a
    // sibling such as "/r/t2" for target "/r/t".
    if (!path || path->host.size() <= target.path.size() ||
        path->host.compare(0, target.path.size() + 1, target.path + "/") != 0 ||
        !make_parents(target.path, path->host, is_folder)) {
        return std::nullopt;
    }
    return path->host;
}

Output create_output(const std::string &path) {
    // O_NOFOLLOW keeps a link at the leaf from redirecting the write; O_TRUNC replaces a file from
    // an earlier run.
    return Output{
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)};
}

bool write_output(Output &out, const char *data, size_t size) {
    // Short writes continue from where they stopped; EINTR retries, while zero or another error
    // fails.
    while (size > 0) {
        ssize_t w = ::write(static_cast<int>(out.handle), data, size);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        data += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

bool close_output(Output &out) {
    int fd = static_cast<int>(out.handle);
    // The handle is cleared before closing, so valid() is false afterwards even when close fails.
    out.handle = -1;
    return ::close(fd) == 0;
}

void remove_output(const std::string &path) {
    ::unlink(path.c_str());
}

}  // namespace mini_unzip
