// The C runtime's file calls on Windows paths. Each goes through the Win32
// call the CRT itself would make, so sharing, read-only files, links and Z:
// behave alike, and the Win32 result becomes errno.
#include "kqwin32/crt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "files_internal.h"
#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/text.h"

namespace {

// errno for the thread's last Win32 error, as the CRT maps it.
int errno_from_last_error() {
    // Reads the thread's last Win32 error and folds it into the few errno values the CRT uses; any
    // code not listed here, success included, becomes EINVAL.
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_NO_MORE_FILES:
        case ERROR_BAD_NETPATH:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_NOT_READY:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_DIRECTORY:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
            return ENOMEM;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        default:
            return EINVAL;
    }
}

// Always returns -1, so a caller can write `return ok ? 0 : fail_crt();` after a Win32 call.
int fail_crt() {
    errno = errno_from_last_error();
    return -1;
}

// For failures found before any Win32 call, where the last error would be stale: errno comes from
// the caller.
int fail_crt_with(int err) {
    errno = err;
    return -1;
}

// "r", "w" or "a", then any of "+", "b", "t"; false for anything else.
struct OpenMode {
    // The first mode letter, 'r', 'w' or 'a'; 0 until parse_mode succeeds.
    char kind = 0;
    // Set by a "+" anywhere after the first letter.
    bool update = false;
};
// Example: "rb+" gives kind 'r' with update set, "wt" gives 'w' without it, and "rx" or "" gives
// false; letters may repeat, so "a++" passes.
bool parse_mode(std::u16string_view mode, OpenMode *out) {
    if (mode.empty() || (mode[0] != u'r' && mode[0] != u'w' && mode[0] != u'a')) {
        return false;
    }
    out->kind = static_cast<char>(mode[0]);
    for (char16_t c : mode.substr(1)) {
        if (c == u'+') {
            out->update = true;
        } else if (c != u'b' && c != u't') {
            return false;
        }
    }
    return true;
}

__time64_t seconds_from_filetime(const FILETIME &ft) {
    // Whole seconds only: the fraction of the converted time is dropped.
    return static_cast<__time64_t>(compat::timespec_from_filetime(ft).tv_sec);
}

// Fills fileinfo from a find entry. False when the ANSI name does not fit.
bool fill_finddata(const WIN32_FIND_DATAW &data, _finddata64i32_t *fileinfo) {
    std::string name = compat::utf16_to_ansi(data.cFileName);
    // The name needs room for its terminator in the fixed array, so a name whose ANSI form fills
    // the array is rejected rather than cut.
    if (name.size() >= sizeof fileinfo->name) {
        return false;
    }
    *fileinfo = _finddata64i32_t{};
    // The NORMAL bit is cleared, so a plain file reports attrib 0.
    fileinfo->attrib = data.dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL;
    fileinfo->time_create = seconds_from_filetime(data.ftCreationTime);
    fileinfo->time_access = seconds_from_filetime(data.ftLastAccessTime);
    fileinfo->time_write = seconds_from_filetime(data.ftLastWriteTime);
    // Only the low 32 bits of the size are taken, as this record's size field is 32-bit.
    fileinfo->size = data.nFileSizeLow;
    // copy writes no terminator; the record was zeroed above and the size check leaves at least
    // one zero byte after the name.
    name.copy(fileinfo->name, name.size());
    return true;
}

// Moves on to the next entry whose name fits; false (errno ENOENT) at the end.
bool next_fitting_entry(HANDLE find, _finddata64i32_t *fileinfo) {
    WIN32_FIND_DATAW data;
    // Entries whose names do not fit are skipped; when FindNextFileW fails its last error is left
    // in place, which _findnext64i32 reads to tell a bad handle from the end.
    while (FindNextFileW(find, &data)) {
        if (fill_finddata(data, fileinfo)) {
            return true;
        }
    }
    return false;
}

}  // namespace

FILE *_wfopen(const char16_t *filename, const char16_t *mode) {
    OpenMode parsed;
    if (filename == nullptr || mode == nullptr || !parse_mode(mode, &parsed)) {
        errno = EINVAL;
        return nullptr;
    }
    // Example: "r" reads only, "w" and "a" write only, and any mode with "+" asks for both.
    DWORD access = parsed.kind == 'r' && !parsed.update   ? GENERIC_READ
                   : parsed.kind != 'r' && !parsed.update ? GENERIC_WRITE
                                                          : GENERIC_READ | GENERIC_WRITE;
    // 'w' creates or truncates, 'a' opens or creates without truncating, 'r' needs the file to
    // exist.
    DWORD disposition = parsed.kind == 'r'   ? OPEN_EXISTING
                        : parsed.kind == 'w' ? CREATE_ALWAYS
                                             : OPEN_ALWAYS;
    HANDLE file = CreateFileW(filename, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail_crt();
        return nullptr;
    }
    // The stream lives on the descriptor, so the Win32 handle is closed once duplication has been
    // tried, whether it worked or not.
    int fd = compat::files::duplicate_descriptor(file);
    CloseHandle(file);
    if (fd < 0) {
        fail_crt();
        return nullptr;
    }
    // The file is created and truncated already; fdopen only sets O_APPEND for "a".
    const char *posix_mode = parsed.kind == 'r'   ? (parsed.update ? "r+" : "r")
                             : parsed.kind == 'w' ? (parsed.update ? "w+" : "w")
                                                  : (parsed.update ? "a+" : "a");
    FILE *stream = ::fdopen(fd, posix_mode);
    if (stream == nullptr) {
        // close may change errno, so fdopen's error is saved and put back for the caller.
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return stream;
}

FILE *crt_fopen(const char *filename, const char *mode) {
    if (filename == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Both strings become UTF-16 temporaries that live until _wfopen returns.
    return _wfopen(compat::ansi_to_utf16(filename).c_str(), compat::ansi_to_utf16(mode).c_str());
}

int _wremove(const char16_t *path) {
    if (path == nullptr) {
        return fail_crt_with(EINVAL);
    }
    return DeleteFileW(path) ? 0 : fail_crt();
}

int crt_remove(const char *path) {
    if (path == nullptr) {
        return fail_crt_with(EINVAL);
    }
    return _wremove(compat::ansi_to_utf16(path).c_str());
}

int _rmdir(const char *dirname) {
    if (dirname == nullptr) {
        return fail_crt_with(EINVAL);
    }
    return RemoveDirectoryW(compat::ansi_to_utf16(dirname).c_str()) ? 0 : fail_crt();
}

int _mkdir(const char *dirname) {
    if (dirname == nullptr) {
        return fail_crt_with(EINVAL);
    }
    return CreateDirectoryW(compat::ansi_to_utf16(dirname).c_str(), nullptr) ? 0 : fail_crt();
}

// If the first match's name does not fit, later matches are tried; the find handle itself is
// returned, and -1 means failure.
intptr_t _findfirst64i32(const char *filespec, _finddata64i32_t *fileinfo) {
    if (filespec == nullptr || fileinfo == nullptr) {
        return fail_crt_with(EINVAL);
    }
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(compat::ansi_to_utf16(filespec).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        // Every FindFirstFileW failure reads as ENOENT, whatever its Win32 cause.
        return fail_crt_with(ENOENT);
    }
    if (!fill_finddata(data, fileinfo) && !next_fitting_entry(find, fileinfo)) {
        FindClose(find);
        return fail_crt_with(ENOENT);
    }
    return reinterpret_cast<intptr_t>(find);
}

int _findnext64i32(intptr_t handle, _finddata64i32_t *fileinfo) {
    if (fileinfo == nullptr) {
        return fail_crt_with(EINVAL);
    }
    HANDLE find = reinterpret_cast<HANDLE>(handle);
    if (next_fitting_entry(find, fileinfo)) {
        return 0;
    }
    // Only an invalid handle gives EINVAL; the end of the list and any other failure read as
    // ENOENT.
    return fail_crt_with(GetLastError() == ERROR_INVALID_HANDLE ? EINVAL : ENOENT);
}

int _findclose(intptr_t handle) {
    // Any failure, whatever its Win32 cause, reads as EINVAL.
    return FindClose(reinterpret_cast<HANDLE>(handle)) ? 0 : fail_crt_with(EINVAL);
}

__time64_t _time64(__time64_t *destTime) {
    __time64_t now = static_cast<__time64_t>(::time(nullptr));
    if (destTime != nullptr) {
        *destTime = now;
    }
    return now;
}

int crt_system(const char *command) {
    if (command == nullptr) {
        // A null command asks whether a command processor exists; 1 answers yes, as C's system
        // does.
        return 1;
    }
    // The line goes to the built-in interpreter, never a shell, and its exit code is returned
    // unchanged.
    return compat::run_command(compat::ansi_to_utf16(command));
}
