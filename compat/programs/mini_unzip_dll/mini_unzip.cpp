// ZIP unpacking over minizip with the entry-name checks the archive format
// lacks: nothing is written outside the target folder. The files themselves
// are the platform's (mini_unzip_posix.cpp, mini_unzip_windows.cpp).
#include <string>
#include <vector>

#include <unzip.h>

#include "kqwin32/windows.h"
#include "mini_unzip.h"
#include "mini_unzip_files.h"

namespace {

constexpr uint64_t kMaxEntryBytes = uint64_t{1} << 30;
constexpr size_t kMaxNameBytes = 1024;
constexpr uLong kUtf8NameFlag = 0x800;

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

// Writes the current entry to path; false on any read, size or CRC failure.
bool write_entry(unzFile archive, const std::string &path, uint64_t declared) {
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
        return false;
    }
    mini_unzip::Output out = mini_unzip::create_output(path);
    const bool opened = out.valid();
    bool ok = opened;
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
        ok = mini_unzip::write_output(out, buffer.data(), static_cast<size_t>(n));
    }
    if (out.valid()) {
        ok = mini_unzip::close_output(out) && ok;
    }
    // Closing checks the CRC once the whole entry was read.
    ok = unzCloseCurrentFile(archive) == UNZ_OK && ok;
    if (!ok && opened) {
        mini_unzip::remove_output(path);
    }
    return ok;
}

}  // namespace

extern "C" int mini_unzip_dll(const char *zip, const char *folder) {
    if (zip == nullptr || folder == nullptr) {
        return -1;
    }
    std::optional<mini_unzip::Target> target = mini_unzip::open_target(zip, folder);
    if (!target) {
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
        std::optional<std::string> path = mini_unzip::entry_destination(*target, name, is_folder);
        if (!path) {
            failed = true;
            continue;
        }
        if (!is_folder && !write_entry(archive, *path, info.uncompressed_size)) {
            failed = true;
        }
    }
    if (err != UNZ_END_OF_LIST_OF_FILE) {
        failed = true;
    }
    unzClose(archive);
    return failed ? 1 : 0;
}
