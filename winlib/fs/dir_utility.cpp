/*
 * Folder helpers over the Win32 file API: tests, the current directory, creation and removal.
 * delete_dir_tree removes a link as a link. Otherwise it empties the tree through empty_tree,
 * which recurses into real subfolders and deletes files, and then it removes the top folder.
 * Success is judged by whether the path still exists. make_dir_tree tries the shell's creator
 * first, then falls back to creating parents recursively, one CreateDirectoryW per level.
 */
#include "fs/dir_utility.h"

#include "base/errors.h"
#include "fs/ask_text.h"
#include "kqwin32/windows.h"
#include "util/path.h"

namespace kq {

namespace {

bool is_empty_path(const char16_t *path) {
    return path == nullptr || path[0] == 0;
}

bool ends_with_separator(const std::u16string &path) {
    return !path.empty() && (path.back() == u'\\' || path.back() == u'/');
}

// Lets callers build search patterns and child paths by plain appending, whether or not the given
// path already ended in a separator.
std::u16string with_separator(const char16_t *path) {
    std::u16string out(path);
    if (!ends_with_separator(out)) {
        out.push_back(u'\\');
    }
    return out;
}

// Matches the "." and ".." entries that a search lists in a folder; a name like "..x" does not
// match.
bool is_dot_or_dot_dot(const char16_t *name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

bool exists(const char16_t *path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Removes a link itself, whatever it points at.
void remove_link(const std::u16string &path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(path.c_str());
    } else {
        DeleteFileW(path.c_str());
    }
}

// Empties folder (ending in a separator); single failures are left behind.
// False when the folder cannot be listed.
bool empty_tree(const std::u16string &folder) {
    WIN32_FIND_DATAW found{};
    // folder already ends in a separator, so appending "*.*" lists everything inside it.
    HANDLE find = FindFirstFileW((folder + u"*.*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    do {
        if (is_dot_or_dot_dot(found.cFileName)) {
            continue;
        }
        std::u16string entry = folder + found.cFileName;
        DWORD attributes = found.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // Never descend: the target lies outside this tree.
            remove_link(entry, attributes);
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // Children go first because RemoveDirectoryW only removes an empty folder. The
            // recursion's result is ignored, so a failure just leaves that folder in place.
            empty_tree(entry + u'\\');
            RemoveDirectoryW(entry.c_str());
        } else if (compat::equal_without_case(found.cFileName, u"Thumbs.db")) {
            // Thumbs.db, in any case, is deleted without its attributes being cleared first.
            DeleteFileW(entry.c_str());
        } else {
            // Clearing read-only and similar attributes first lets DeleteFileW remove files it
            // would otherwise refuse.
            SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(entry.c_str());
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return true;
}

}  // namespace

bool is_dir(const char16_t *path) {
    if (is_empty_path(path)) {
        SetLastError(error_bad_argument);
        return false;
    }
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_empty_directory(const char16_t *path) {
    if (is_empty_path(path) || !is_dir(path)) {
        return false;
    }
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((with_separator(path) + u"*.*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool empty = true;
    do {
        // The first name not starting with "." ends the search as not empty. "." and ".." and any
        // other dot names are passed over.
        if (found.cFileName[0] != u'.') {
            empty = false;
            break;
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return empty;
}

std::u16string get_current_working_directory() {
    // ask_text retries with the size GetCurrentDirectoryW reports, so a directory longer than
    // MAX_PATH is returned whole.
    return ask_text([](DWORD size, WCHAR *buffer) { return GetCurrentDirectoryW(size, buffer); });
}

bool set_current_working_directory(const char16_t *path) {
    if (is_empty_path(path)) {
        SetLastError(error_bad_argument);
        return false;
    }
    return SetCurrentDirectoryW(path) != FALSE;
}

bool delete_dir(const char16_t *path) {
    return !is_empty_path(path) && RemoveDirectoryW(path) != FALSE;
}

bool delete_dir_tree(const char16_t *path) {
    if (is_empty_path(path)) {
        SetLastError(error_bad_argument);
        return false;
    }
    if (!is_dir(path)) {
        return false;
    }
    // is_dir has passed, so these attributes are valid; a folder link is removed itself, never
    // emptied.
    DWORD attributes = GetFileAttributesW(path);
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        remove_link(path, attributes);
        // The result is whether the path is gone, not what the removal call returned.
        return !exists(path);
    }
    if (!empty_tree(with_separator(path))) {
        return false;
    }
    RemoveDirectoryW(path);
    return !exists(path);
}

bool make_dir(const char16_t *path) {
    return !is_empty_path(path) && CreateDirectoryW(path, nullptr) != FALSE;
}

bool make_dir_tree(const char16_t *path) {
    if (is_empty_path(path)) {
        return false;
    }
    // An existing folder counts as success; SHCreateDirectoryExW creates missing parents in one
    // call.
    if (is_dir(path) || SHCreateDirectoryExW(nullptr, path, nullptr) == ERROR_SUCCESS) {
        return true;
    }
    // Otherwise the parent is built first by the same route; an empty parent ends the recursion
    // with false.
    std::u16string parent = get_upper_dir(path);
    if (parent.empty() || !make_dir_tree(parent.c_str())) {
        return false;
    }
    // The parent exists now, so one level is left; unlike the shell's call,
    // this one is not limited to MAX_PATH characters.
    return CreateDirectoryW(path, nullptr) != FALSE || is_dir(path);
}

}  // namespace kq
