// mini_unzip's files on Windows: the system's paths and wide calls. minizip
// opens the archive by its ANSI name, as the callers give it.
#include "kqwin32/windows.h"
#include "mini_unzip.h"
#include "mini_unzip_files.h"

namespace {

// A path counts as a folder only when it exists and carries the directory attribute.
bool is_folder_path(const std::u16string &path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The full path, without a trailing separator (a drive root keeps its own).
std::optional<std::u16string> full_path(const std::u16string &path) {
    WCHAR full[MAX_PATH];
    DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    // A length of MAX_PATH or more means the buffer was too small and nothing usable was written.
    if (length == 0 || length >= MAX_PATH) {
        return std::nullopt;
    }
    std::u16string text(full, length);
    // Trailing backslashes go, except in a three-character drive root such as "C:\", so a root
    // stays a root.
    while (text.size() > 3 && text.back() == u'\\') {
        text.pop_back();
    }
    return text;
}

}  // namespace

// On Windows minizip's stdio functions open the ANSI name themselves; nothing is swapped.
void compat_minizip_filefunc64(zlib_filefunc64_def *def) {
    fill_fopen64_filefunc(def);
}

namespace mini_unzip {

std::optional<Target> open_target(const char *zip, const char *folder) {
    // The folder is made absolute first, so entry_destination compares full paths with full paths.
    std::optional<std::u16string> target = full_path(compat::ansi_to_utf16(folder));
    if (!target || !is_folder_path(*target) ||
        GetFileAttributesW(compat::ansi_to_utf16(zip).c_str()) == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    return Target{*target, compat::to_utf8(*target)};
}

std::optional<std::string> entry_destination(const Target &target, std::u16string_view name,
                                             bool is_folder) {
    std::u16string base = target.win;
    if (!base.ends_with(u'\\')) {
        base += u'\\';
    }
    std::u16string relative(name);
    // Forward slashes become backslashes so full_path normalises the name and the folder loop
    // below sees each separator.
    for (char16_t &c : relative) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    std::optional<std::u16string> path = full_path(base + relative);
    // The full path must be longer than base and begin with it, compared without case; a name that
    // climbs out through normalisation fails here. Example: base "C:\T\" and entry "a\b.txt" give
    // "C:\T\a\b.txt", accepted.
    if (!path || path->size() <= base.size() ||
        !compat::equal_without_case(std::u16string_view(*path).substr(0, base.size()), base)) {
        return std::nullopt;
    }
    // The folders below the target, down to the entry's own for a folder.
    size_t limit = is_folder ? path->size() : path->rfind(u'\\');
    // Example: path "C:\T\a\b.txt", base size 5, limit 6: only "C:\T\a" is made. A path without a
    // backslash makes no folders.
    for (size_t i = base.size(); i <= limit && limit != std::u16string::npos; ++i) {
        if (i == limit || (*path)[i] == u'\\') {
            std::u16string prefix = path->substr(0, i);
            // CreateDirectoryW fails on an existing folder, so that case is accepted when the path
            // already is a folder.
            if (!CreateDirectoryW(prefix.c_str(), nullptr) && !is_folder_path(prefix)) {
                return std::nullopt;
            }
        }
    }
    return compat::to_utf8(*path);
}

Output create_output(const std::string &path) {
    // Share mode 0 holds the file exclusively while it is written; CREATE_ALWAYS replaces an
    // earlier one.
    HANDLE file = CreateFileW(compat::to_utf16(path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // INVALID_HANDLE_VALUE maps to -1 so Output::valid reads the same as on POSIX.
    return Output{file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file)};
}

bool write_output(Output &out, const char *data, size_t size) {
    HANDLE file = reinterpret_cast<HANDLE>(out.handle);
    while (size > 0) {
        DWORD written = 0;
        // A zero-byte write fails rather than looping forever.
        if (!WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool close_output(Output &out) {
    HANDLE file = reinterpret_cast<HANDLE>(out.handle);
    out.handle = -1;
    return CloseHandle(file) != FALSE;
}

void remove_output(const std::string &path) {
    DeleteFileW(compat::to_utf16(path).c_str());
}

}  // namespace mini_unzip
