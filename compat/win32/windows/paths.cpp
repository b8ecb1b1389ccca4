// The current folder and the shell's path-string calls: the system's own.
#include "kqwin32/paths.h"

#include "system.h"

using namespace kqsys;

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return sys::GetCurrentDirectoryW(nBufferLength, w(lpBuffer));
}
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    return sys::SetCurrentDirectoryW(w(lpPathName));
}
// pszDest must hold MAX_PATH characters; the result is pszDest, or null on failure.
LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile) {
    return u(sys::PathCombineW(w(pszDest), w(pszDir), w(pszFile)));
}
BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    return sys::PathAppendW(w(pszPath), w(pszMore));
}
BOOL PathRemoveFileSpecW(LPWSTR pszPath) {
    return sys::PathRemoveFileSpecW(w(pszPath));
}
// The result points into pszPath itself, not at a new string.
LPWSTR PathFindFileNameW(LPCWSTR pszPath) {
    return u(sys::PathFindFileNameW(w(pszPath)));
}
LPWSTR PathAddBackslashW(LPWSTR pszPath) {
    return u(sys::PathAddBackslashW(w(pszPath)));
}
BOOL PathIsSameRootW(LPCWSTR pszPath1, LPCWSTR pszPath2) {
    return sys::PathIsSameRootW(w(pszPath1), w(pszPath2));
}
BOOL PathFileExistsW(LPCWSTR pszPath) {
    return sys::PathFileExistsW(w(pszPath));
}
BOOL PathIsDirectoryW(LPCWSTR pszPath) {
    // The system returns FILE_ATTRIBUTE_DIRECTORY rather than TRUE for a folder, so the value is
    // narrowed to TRUE or FALSE here.
    return sys::PathIsDirectoryW(w(pszPath)) ? TRUE : FALSE;
}
// On success *lpFilePart points into lpBuffer, at the final path component.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR *lpFilePart) {
    return sys::GetFullPathNameW(w(lpFileName), nBufferLength, w(lpBuffer),
                                 cast<sys::LPWSTR *>(lpFilePart));
}

namespace compat {

std::optional<std::string> win32_to_host(std::u16string_view path) {
    std::string out;
    // An empty path converts to an empty host string without calling the system, whose conversion
    // fails on a zero length.
    if (path.empty()) {
        return out;
    }
    // Passing an explicit length converts no terminator, so out receives exactly the converted
    // bytes.
    const int size = static_cast<int>(path.size());
    sys::BOOL lossy = FALSE;
    // First pass only measures. WC_NO_BEST_FIT_CHARS with the lossy flag makes any character
    // lacking an exact form in the ANSI code page set lossy rather than turn into a look-alike.
    const int bytes = sys::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w(path.data()), size,
                                               nullptr, 0, nullptr, &lossy);
    // A failed or inexact conversion gives nullopt with ERROR_NO_UNICODE_TRANSLATION set, so a
    // path is never opened under a different name.
    if (bytes <= 0 || lossy) {
        sys::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(bytes));
    // Second pass fills the buffer sized by the first; lossy is not asked again because the first
    // pass already checked it.
    sys::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w(path.data()), size, out.data(), bytes,
                             nullptr, nullptr);
    return out;
}

}  // namespace compat
