// Attributes, deleting files, creating and removing folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files_internal.h"
#include "kqwin32/errors.h"
#include "kqwin32/text.h"

using compat::files::fail;
using compat::files::fail_errno;

// Attributes come from attributes_of applied to the resolved path and its stat; any stat_path
// failure gives INVALID_FILE_ATTRIBUTES.
DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    compat::ResolvedPath path;
    struct stat st;
    if (!compat::stat_path(lpFileName, &st, false, &path)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return compat::files::attributes_of(path, st);
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation) {
    // Only the standard level is supported, and its output is a WIN32_FILE_ATTRIBUTE_DATA.
    if (fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    compat::ResolvedPath path;
    struct stat st;
    if (!compat::stat_path(lpFileName, &st, false, &path)) {
        return FALSE;
    }
    auto *data = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(lpFileInformation);
    data->dwFileAttributes = compat::files::attributes_of(path, st);
    // The creation time is the stat change time, as in GetFileTime.
    data->ftCreationTime = compat::filetime_from_timespec(st.st_ctim);
    data->ftLastAccessTime = compat::filetime_from_timespec(st.st_atim);
    data->ftLastWriteTime = compat::filetime_from_timespec(st.st_mtim);
    uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL |
                           FILE_ATTRIBUTE_DIRECTORY;
    // Any bit outside settable fails the whole call before anything changes.
    if ((dwFileAttributes & ~settable) != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    compat::ResolvedPath path;
    struct stat st;
    if (!compat::stat_path(lpFileName, &st, true, &path)) {
        return FALSE;
    }
    if (compat::refuse_read_only(path, "SetFileAttributesW")) {
        return FALSE;
    }
    // Only regular files carry read-only in their mode; other kinds keep their mode, and only
    // their stored bits change.
    if (S_ISREG(st.st_mode)) {
        // Read-only is the absence of write bits; clearing it gives the owner's back.
        mode_t mode = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0
                          ? st.st_mode & ~mode_t{0222}
                          : st.st_mode | ((st.st_mode & 0222) == 0 ? 0200 : 0);
        // chmod is skipped when the mode is unchanged. With READONLY set, 0644 gives 0444; without
        // it, 0444 gives 0644 and 0640 stays 0640.
        if (mode != st.st_mode && ::chmod(path.host.c_str(), mode & 07777) != 0) {
            return fail_errno(errno, path.host);
        }
    }
    // All requested bits go to store_bits, and its result becomes the call's result.
    return compat::files::store_bits(path, dwFileAttributes) ? TRUE : FALSE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    compat::ResolvedPath path;
    struct stat st;
    if (!compat::stat_path(lpFileName, &st, false, &path)) {
        return FALSE;
    }
    if (compat::refuse_read_only(path, "DeleteFileW")) {
        return FALSE;
    }
    // A link goes by itself; its target is never touched.
    if (!S_ISLNK(st.st_mode)) {
        // Folders and read-only files fail with ERROR_ACCESS_DENIED. A file locked by an open
        // handle that did not share delete fails with ERROR_SHARING_VIOLATION.
        if (S_ISDIR(st.st_mode) || compat::files::is_read_only(st)) {
            return fail(ERROR_ACCESS_DENIED);
        }
        if (compat::files::file_in_use(path.host)) {
            return fail(ERROR_SHARING_VIOLATION);
        }
    }
    if (::unlink(path.host.c_str()) != 0) {
        return fail_errno(errno, path.host);
    }
    // Drops any attribute bits stored for the path, so a new file made there later does not
    // inherit them.
    compat::files::forget_bits(path);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    (void)lpSecurityAttributes;
    // There is no stat first: mkdir itself reports an existing name, and win32_error_from_errno
    // maps that error.
    auto path = compat::resolve_path(lpPathName);
    if (!path || compat::refuse_read_only(*path, "CreateDirectoryW")) {
        return FALSE;
    }
    // The 0777 mode is reduced by the process umask.
    if (::mkdir(path->host.c_str(), 0777) != 0) {
        // A missing parent is a missing path, whatever the parent's parent.
        return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                    : compat::win32_error_from_errno(errno, path->host));
    }
    compat::files::forget_bits(*path);
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    compat::ResolvedPath path;
    struct stat st;
    if (!compat::stat_path(lpPathName, &st, false, &path)) {
        return FALSE;
    }
    if (compat::refuse_read_only(path, "RemoveDirectoryW")) {
        return FALSE;
    }
    int rc;
    // A link is removed only when it points to a folder; a link to a file, or one that points
    // nowhere, gives ERROR_DIRECTORY.
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        if (::stat(path.host.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
            return fail(ERROR_DIRECTORY);
        }
        rc = ::unlink(path.host.c_str());  // the link only
    } else if (!S_ISDIR(st.st_mode)) {
        return fail(ERROR_DIRECTORY);
    } else {
        // rmdir fails on a folder that still has entries, and its errno is mapped below.
        rc = ::rmdir(path.host.c_str());
    }
    if (rc != 0) {
        return fail_errno(errno, path.host);
    }
    compat::files::forget_bits(path);
    return TRUE;
}

// Returns the same code it sets as the last error, ERROR_SUCCESS (0) when the whole path now
// exists as folders.
int SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES *psa) {
    (void)hwnd;
    (void)psa;
    auto finish = [](DWORD code) {
        SetLastError(code);
        return static_cast<int>(code);
    };
    if (pszPath == nullptr) {
        return finish(ERROR_BAD_PATHNAME);
    }
    // A length of MAX_PATH or more is refused just below.
    std::u16string_view text(pszPath, compat::u16nlen(pszPath, MAX_PATH));
    if (text.size() >= MAX_PATH) {
        return finish(ERROR_FILENAME_EXCED_RANGE);
    }
    // Accepts only "X:\" or "X:/" drive paths and "\\" paths; relative paths give
    // ERROR_BAD_PATHNAME.
    bool absolute =
        (text.size() >= 3 && text[1] == u':' && (text[2] == u'\\' || text[2] == u'/')) ||
        (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\');
    if (!absolute) {
        return finish(ERROR_BAD_PATHNAME);
    }
    auto path = compat::resolve_path(text);
    if (!path) {
        return finish(GetLastError());
    }
    struct stat st;
    // An existing target is reported rather than created: ERROR_ALREADY_EXISTS for a folder,
    // ERROR_FILE_EXISTS for anything else.
    if (::stat(path->host.c_str(), &st) == 0) {
        return finish(S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
    }
    if (compat::refuse_read_only(*path, "SHCreateDirectoryExW")) {
        return finish(ERROR_ACCESS_DENIED);
    }
    // Create each missing folder from the drive down.
    std::u16string partial = path->win.substr(0, 3);
    // The loop skips the first 3 characters as the drive root. For "C:\a\b", partial grows to
    // "C:\a" and then "C:\a\b", and each step is resolved and created in turn.
    std::u16string_view rest = std::u16string_view(path->win).substr(3);
    while (!rest.empty()) {
        size_t cut = rest.find(u'\\');
        partial += rest.substr(0, cut);
        rest = cut == std::u16string_view::npos ? std::u16string_view() : rest.substr(cut + 1);
        auto step = compat::resolve_path(partial);
        if (!step) {
            return finish(GetLastError());
        }
        // If someone else makes a folder between this stat and CreateDirectoryW, the result is
        // ERROR_ALREADY_EXISTS, which the loop lets through.
        if (::stat(step->host.c_str(), &st) == 0) {
            // A part of the path that exists but is not a folder cannot hold the next part.
            if (!S_ISDIR(st.st_mode)) {
                return finish(ERROR_PATH_NOT_FOUND);
            }
        } else if (!CreateDirectoryW(partial.c_str(), nullptr) &&
                   GetLastError() != ERROR_ALREADY_EXISTS) {
            return finish(GetLastError());
        }
        // Adds the separator before the next part; input ending in a separator leaves rest empty,
        // which ends the loop.
        partial.push_back(u'\\');
    }
    return finish(ERROR_SUCCESS);
}
