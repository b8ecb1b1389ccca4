// Windows paths inside the machine root: drive letters, the process's current
// folder, lexical "." and "..", lookup without case, and the shell's Path*
// string functions.
#pragma once

#ifdef _WIN32
#include <direct.h>
#endif
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "kqwin32/types.h"

// Windows refuses paths longer than this, even with the \\?\ prefix.
inline constexpr size_t KQ_MAX_LONG_PATH = 32767;

#ifndef _WIN32
namespace compat {

// A Windows path resolved onto the host.
struct ResolvedPath {
    std::u16string win;               // absolute, "." and ".." resolved: "C:\a\b", "C:\"
    std::string host;                 // host path; existing components as found on disk
    char16_t drive = 0;               // upper-case drive letter
    bool read_only = false;           // Z:, the host outside the root
    bool trailing_separator = false;  // written as "C:\a\" (a folder is meant)
    // The last component, as resolved ("" for a drive root).
    std::u16string_view leaf() const;
};

enum PathFlags : unsigned {
    kPathDefault = 0,
    // The last component may hold '*' and '?' (search patterns); they are kept
    // and that component is not looked up.
    kPathWildcardLeaf = 1,
};

// Resolves path (relative ones against the current folder). On failure sets
// the last error and gives nothing: 21 without a root, 206 over 32767
// characters, 123 for a NUL, a wildcard (outside a permitted leaf) or a ':'
// after the drive, 3 for a drive absent from the root, 53 for \\server paths,
// 2 for \\.\ devices (their own calls recognise the ones they serve).
std::optional<ResolvedPath> resolve_path(std::u16string_view path, unsigned flags = kPathDefault);
std::optional<ResolvedPath> resolve_path(const char16_t *path, unsigned flags = kPathDefault);

// Resolves path and stats it (lstat when follow_links is false). False with the
// last error set by the resolution or from errno (2 or 3 for a missing path).
// resolved (optional) receives the resolution.
bool stat_path(const char16_t *path, struct stat *st, bool follow_links = true,
               ResolvedPath *resolved = nullptr);

std::optional<std::string> win32_to_host_utf8(std::string_view path);

// The Windows form of a host path: "C:\..." inside a drive of the root, else
// "Z:\..." (slashes become backslashes).
std::u16string host_to_win32(std::string_view host_path);

// Writes to Z: are refused with 5 and recorded ("denied", call, path). True
// when refused, so a caller writes `if (refuse_read_only(p, "DeleteFileW")) return FALSE;`.
bool refuse_read_only(const ResolvedPath &path, std::string_view call);

// The process's Windows current folder ("C:\..."). Starts as the host's
// current folder mapped by host_to_win32, or C:\ without one.
std::u16string current_directory();

// Lexical form of an absolute path "X:\...": "." dropped, ".." removes the
// previous component and stops at the drive root; both separators accepted;
// the result uses '\'. Exposed for the path table tests and other areas.
std::u16string normalize_absolute(std::u16string_view absolute);

}  // namespace compat
#endif  // _WIN32

namespace compat {
// For code that hands a Windows path to a library taking narrow paths (the
// node library, minizip): here, the host path inside the machine root; on
// Windows, the path itself in the ANSI code page those libraries' file calls
// take. Nothing, with the last error set, when there is no such path (on
// Windows 1113 for a character the code page lacks).
std::optional<std::string> win32_to_host(std::u16string_view path);
}  // namespace compat

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);
#ifdef _WIN32
// The C runtime's own (<direct.h>), with char16_t text.
inline int _wchdir(const char16_t *dirname) {
    return ::_wchdir(reinterpret_cast<const wchar_t *>(dirname));
}
#else
// 0 or -1 with errno (ENOENT), as the C runtime.
int _wchdir(const char16_t *dirname);
// drive: 1 = A:, 2 = B:, 3 = C:, ...
int _chdrive(int drive);
#endif

// The shell's path-string functions: buffers of MAX_PATH characters.
LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile);
BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
BOOL PathRemoveFileSpecW(LPWSTR pszPath);
LPWSTR PathFindFileNameW(LPCWSTR pszPath);
LPWSTR PathAddBackslashW(LPWSTR pszPath);
BOOL PathIsSameRootW(LPCWSTR pszPath1, LPCWSTR pszPath2);
BOOL PathFileExistsW(LPCWSTR pszPath);
BOOL PathIsDirectoryW(LPCWSTR pszPath);

#ifdef _WIN32
// Windows only: the emulation's callers resolve with compat::resolve_path.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR *lpFilePart);
#endif
