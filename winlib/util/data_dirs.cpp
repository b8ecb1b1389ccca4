/*
 * Finds a shell folder or the temporary folder and creates a fixed subfolder under it. Each call
 * returns the subfolder's path with a trailing backslash, or "" on any failure.
 */
#include "util/data_dirs.h"

#include "kqwin32/windows.h"

namespace kq {

namespace {

// base + name, created when missing, + "\"; "" when it cannot be made.
std::u16string made_folder(std::u16string base, std::u16string_view name) {
    base += name;
    // A folder that already exists counts as success; any other failure gives "".
    if (!CreateDirectoryW(base.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return {};
    }
    return base + u"\\";
}

std::u16string shell_folder_dir(int csidl) {
    char16_t path[MAX_PATH] = {};
    // CSIDL_FLAG_CREATE asks the shell to create the base folder when it is missing.
    if (SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, 0, path) != S_OK) {
        return {};
    }
    // The shell's path has no trailing separator, so this name starts with one, while
    // GetTempPathW's path already ends with one.
    return made_folder(path, u"\\Marvane");
}

}  // namespace

std::u16string get_common_appdata_dir() {
    return shell_folder_dir(CSIDL_COMMON_APPDATA);
}

std::u16string get_appdata_dir() {
    return shell_folder_dir(CSIDL_APPDATA);
}

std::u16string get_tmpdata_dir() {
    char16_t path[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH, path);
    if (n == 0 || n >= MAX_PATH) {
        return {};
    }
    return made_folder(path, u"Marvane");
}

}  // namespace kq
