// INI profile files: the system's own.
#include "kqwin32/profile.h"

#include "system.h"

using namespace kqsys;

// A null lpAppName lists every section name and a null lpKeyName every key in the section, each
// ended by a null with an extra null at the end; the result counts characters without the final
// terminator.
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    return sys::GetPrivateProfileStringW(w(lpAppName), w(lpKeyName), w(lpDefault),
                                         w(lpReturnedString), nSize, w(lpFileName));
}
// The narrow strings pass through unchanged and are read in the system's ANSI code page.
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                               LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    return sys::GetPrivateProfileStringA(lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize,
                                         lpFileName);
}
// Returns nDefault when the key is missing.
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
    return sys::GetPrivateProfileIntW(w(lpAppName), w(lpKeyName), nDefault, w(lpFileName));
}
UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
    return sys::GetPrivateProfileIntA(lpAppName, lpKeyName, nDefault, lpFileName);
}
// A null lpKeyName removes the whole section and a null lpString removes the key.
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                LPCWSTR lpFileName) {
    return sys::WritePrivateProfileStringW(w(lpAppName), w(lpKeyName), w(lpString), w(lpFileName));
}
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                LPCSTR lpFileName) {
    return sys::WritePrivateProfileStringA(lpAppName, lpKeyName, lpString, lpFileName);
}
