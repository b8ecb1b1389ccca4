/*
 * File tests and sizes. get_filesize tries three sources in turn: attribute data, then a directory
 * search, then opening the file for reading, so one refused route does not end the attempt. The
 * first two give -1 for a folder, and every route gives -1 when it fails.
 */
#include "fs/file_utility.h"

#include "base/errors.h"
#include "kqwin32/windows.h"

namespace kq {

namespace {

bool is_empty_path(const char16_t *path) {
    return path == nullptr || path[0] == 0;
}

// Joins the two 32-bit halves; high 1 and low 16 give 4294967312 bytes.
int64_t size_of(DWORD attributes, DWORD high, DWORD low) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return -1;
    }
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

}  // namespace

bool is_file(const char16_t *path) {
    if (is_empty_path(path)) {
        return false;
    }
    WIN32_FIND_DATAW found{};
    // FindFirstFileW takes the path as a pattern, so a path with wildcards reports on its first
    // match.
    HANDLE find = FindFirstFileW(path, &found);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(find);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int64_t get_filesize(const char16_t *path) {
    if (is_empty_path(path)) {
        SetLastError(error_bad_argument);
        return -1;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
        return size_of(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
    }
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(path, &found);
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
        return size_of(found.dwFileAttributes, found.nFileSizeHigh, found.nFileSizeLow);
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    LARGE_INTEGER size{};
    BOOL ok = GetFileSizeEx(file, &size);
    CloseHandle(file);
    // The handle is closed before the result is checked, so it is released on both outcomes.
    return ok ? static_cast<int64_t>(size.QuadPart) : -1;
}

}  // namespace kq
