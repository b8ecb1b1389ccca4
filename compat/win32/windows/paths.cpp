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
LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile) {
    return u(sys::PathCombineW(w(pszDest), w(pszDir), w(pszFile)));
}
BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    return sys::PathAppendW(w(pszPath), w(pszMore));
}
BOOL PathRemoveFileSpecW(LPWSTR pszPath) {
    return sys::PathRemoveFileSpecW(w(pszPath));
}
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
    return sys::PathIsDirectoryW(w(pszPath)) ? TRUE : FALSE;
}
