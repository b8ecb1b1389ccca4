// The registry: the system's own, through advapi32 and shlwapi.
#include "kqwin32/registry.h"

#include "system.h"

using namespace kqsys;

namespace {

// Converts a program key, predefined or opened, to the system's type for the calls below.
sys::HKEY k(HKEY key) {
    return cast<sys::HKEY>(key);
}

}  // namespace

// The predefined keys carry the system's values, so they cross unchanged.
static_assert(sizeof(HKEY) == sizeof(sys::HKEY));

// Errors come back as the returned code, not through GetLastError; the key placed in phkResult is
// closed with RegCloseKey.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
    return sys::RegOpenKeyExW(k(hKey), w(lpSubKey), ulOptions, samDesired,
                              cast<sys::PHKEY>(phkResult));
}
// The system prototype takes a non-const attributes pointer, hence the const_cast; lpdwDisposition
// tells a new key from an existing one.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES *lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    return sys::RegCreateKeyExW(k(hKey), w(lpSubKey), Reserved, w(lpClass), dwOptions, samDesired,
                                const_cast<sys::SECURITY_ATTRIBUTES *>(
                                    cast<const sys::SECURITY_ATTRIBUTES *>(lpSecurityAttributes)),
                                cast<sys::PHKEY>(phkResult), d(lpdwDisposition));
}
LSTATUS RegCloseKey(HKEY hKey) {
    return sys::RegCloseKey(k(hKey));
}
// cbData counts bytes, and for string types it includes the terminator.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE *lpData, DWORD cbData) {
    return sys::RegSetValueExW(k(hKey), w(lpValueName), Reserved, dwType, lpData, cbData);
}
// With lpData null only the size is written to *lpcbData; too small a buffer gives
// ERROR_MORE_DATA, and stored strings may lack a terminator.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
    return sys::RegQueryValueExW(k(hKey), w(lpValueName), d(lpReserved), d(lpType), lpData,
                                 d(lpcbData));
}
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return sys::RegDeleteValueW(k(hKey), w(lpValueName));
}
// Fails on a key that still has subkeys; SHDeleteKeyW below removes a whole tree.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return sys::RegDeleteKeyW(k(hKey), w(lpSubKey));
}
// Callers count dwIndex up from 0 until ERROR_NO_MORE_ITEMS; *lpcchName gives the buffer size in
// characters and receives the name length.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      FILETIME *lpftLastWriteTime) {
    return sys::RegEnumKeyExW(k(hKey), dwIndex, w(lpName), d(lpcchName), d(lpReserved), w(lpClass),
                              d(lpcchClass), cast<sys::FILETIME *>(lpftLastWriteTime));
}
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return sys::RegEnumValueW(k(hKey), dwIndex, w(lpValueName), d(lpcchValueName), d(lpReserved),
                              d(lpType), lpData, d(lpcbData));
}
// Creates the subkey if it does not exist yet.
LSTATUS SHSetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD dwType, LPCVOID pvData,
                    DWORD cbData) {
    return sys::SHSetValueW(k(hkey), w(pszSubKey), w(pszValue), dwType, pvData, cbData);
}
// Opens the subkey, reads the value and closes the subkey again in one call.
LSTATUS SHGetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD *pdwType, void *pvData,
                    DWORD *pcbData) {
    return sys::SHGetValueW(k(hkey), w(pszSubKey), w(pszValue), d(pdwType), pvData, d(pcbData));
}
LSTATUS SHDeleteValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue) {
    return sys::SHDeleteValueW(k(hkey), w(pszSubKey), w(pszValue));
}
// Deletes the subkey together with everything below it.
LSTATUS SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey) {
    return sys::SHDeleteKeyW(k(hkey), w(pszSubKey));
}
