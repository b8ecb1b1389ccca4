// Skin folders and files on the host: the search folders are resolved inside
// the machine root, and read with POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "../engine.h"
#include "kqwin32/paths.h"

namespace kqui {

// A folder that cannot be opened yields an empty list; "." and ".." are listed like any entry, in
// readdir's order.
std::vector<std::string> skin_folder_entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent *entry = ::readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool skin_is_regular(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool skin_is_folder(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> skin_read_file(const std::string &path, size_t limit) {
    // O_CLOEXEC keeps the descriptor out of programs this process starts.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read that would pass the limit fails: with the 16 MiB cap a file of exactly 16,777,216
        // bytes loads and one byte more returns nothing; a read error also returns nothing.
        if (n <= 0 || text.size() + static_cast<size_t>(n) > limit) {
            ::close(fd);
            if (n == 0) {
                return text;
            }
            return std::nullopt;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::optional<SkinFolder> skin_resolve_folder(const WCHAR *folder) {
    auto resolved = compat::resolve_path(folder);
    if (!resolved) {
        return std::nullopt;
    }
    return SkinFolder{resolved->host, resolved->win};
}

// Maps a host path back to its Windows form, which a skin chunk gets as its second argument.
std::u16string skin_folder_name(const std::string &path) {
    return compat::host_to_win32(path);
}

}  // namespace kqui
