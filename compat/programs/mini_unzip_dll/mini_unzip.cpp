// ZIP unpacking over minizip with the entry-name checks the archive format
// lacks: nothing is written outside the target folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <unzip.h>

#include "kqwin32/windows.h"
#include "mini_unzip.h"

namespace {

constexpr uint64_t kMaxEntryBytes = uint64_t{1} << 30;
constexpr size_t kMaxNameBytes = 1024;
constexpr uLong kUtf8NameFlag = 0x800;

open64_file_func g_host_open = nullptr;

// minizip opens files by name: the name is a Windows path in the ANSI code
// page, mapped into the root (writes to Z: refused).
voidpf ZCALLBACK open_in_root(voidpf opaque, const void *filename, int mode) {
    if (filename == nullptr) {
        return nullptr;
    }
    auto path = compat::resolve_path(compat::ansi_to_utf16(static_cast<const char *>(filename)));
    if (!path) {
        return nullptr;
    }
    if ((mode & ZLIB_FILEFUNC_MODE_CREATE) != 0 && compat::refuse_read_only(*path, "mini_unzip")) {
        return nullptr;
    }
    return g_host_open(opaque, path->host.c_str(), mode);
}

// An entry name that stays inside the target: relative, no drive, no "..".
bool safe_entry_name(std::u16string_view name) {
    if (name.empty() || name[0] == u'/' || name[0] == u'\\' ||
        name.find(u':') != std::u16string_view::npos) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of(u"/\\", start);
        if (end == std::u16string_view::npos) {
            end = name.size();
        }
        if (name.substr(start, end - start) == u"..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Creates the folders from below base down to (and with) the last '/' of host.
bool make_parents(const std::string &base, const std::string &host, bool include_leaf) {
    size_t limit = include_leaf ? host.size() : host.rfind('/');
    if (limit == std::string::npos) {
        return false;
    }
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

// Writes the current entry to host; false on any read, size or CRC failure.
bool write_entry(unzFile archive, const std::string &host, uint64_t declared) {
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
        return false;
    }
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0;
    uint64_t total = 0;
    std::vector<char> buffer(64 * 1024);
    while (ok) {
        int n = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n == 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
        // The stored size may lie: never write more than it or 1 GiB.
        if (n < 0 || total > declared || total > kMaxEntryBytes) {
            ok = false;
            break;
        }
        const char *p = buffer.data();
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                ok = false;
                break;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    if (fd >= 0) {
        ok = ::close(fd) == 0 && ok;
    }
    // Closing checks the CRC once the whole entry was read.
    ok = unzCloseCurrentFile(archive) == UNZ_OK && ok;
    if (!ok && fd >= 0) {
        ::unlink(host.c_str());
    }
    return ok;
}

}  // namespace

void compat_minizip_filefunc64(zlib_filefunc64_def *def) {
    fill_fopen64_filefunc(def);
    g_host_open = def->zopen64_file;
    def->zopen64_file = open_in_root;
}

extern "C" int mini_unzip_dll(const char *zip, const char *folder) {
    if (zip == nullptr || folder == nullptr) {
        return -1;
    }
    auto target = compat::resolve_path(compat::ansi_to_utf16(folder));
    auto archive_path = compat::resolve_path(compat::ansi_to_utf16(zip));
    struct stat st;
    if (!target || !archive_path || ::stat(target->host.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || ::stat(archive_path->host.c_str(), &st) != 0 ||
        compat::refuse_read_only(*target, "mini_unzip_dll")) {
        return -1;
    }
    zlib_filefunc64_def functions;
    compat_minizip_filefunc64(&functions);
    unzFile archive = unzOpen2_64(zip, &functions);
    if (archive == nullptr) {
        return -1;
    }
    bool failed = false;
    int err = unzGoToFirstFile(archive);
    for (; err == UNZ_OK; err = unzGoToNextFile(archive)) {
        char raw[kMaxNameBytes];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(archive, &info, raw, sizeof raw, nullptr, 0, nullptr, 0) !=
                UNZ_OK ||
            info.size_filename >= sizeof raw) {
            failed = true;
            continue;
        }
        std::string bytes(raw, info.size_filename);
        std::u16string name = (info.flag & kUtf8NameFlag) != 0 ? compat::to_utf16(bytes)
                                                               : compat::ansi_to_utf16(bytes);
        if (!safe_entry_name(name) || info.uncompressed_size > kMaxEntryBytes) {
            compat::record(compat::Log::calls, "mini_unzip_dll refused", {bytes});
            failed = true;
            continue;
        }
        bool is_folder = name.back() == u'/' || name.back() == u'\\';
        auto path =
            compat::resolve_path(target->win + (target->win.ends_with(u'\\') ? u"" : u"\\") + name);
        if (!path || path->host.size() <= target->host.size() ||
            path->host.compare(0, target->host.size() + 1, target->host + "/") != 0 ||
            !make_parents(target->host, path->host, is_folder)) {
            failed = true;
            continue;
        }
        if (!is_folder && !write_entry(archive, path->host, info.uncompressed_size)) {
            failed = true;
        }
    }
    if (err != UNZ_END_OF_LIST_OF_FILE) {
        failed = true;
    }
    unzClose(archive);
    return failed ? 1 : 0;
}
