// The registry: five hives in the root's registry.db (SQLite), shared by every
// process of the root. Each call is one transaction. Calls return their Win32
// result (they do not set the last error), as the registry API does.
#pragma once

#include <string_view>

#include "kqwin32/types.h"

using LSTATUS = LONG;
using REGSAM = DWORD;

// The predefined keys: the hive roots. They are always open and never closed.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003});
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(uintptr_t{0x80000005});

// Value types kept byte for byte.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle (anything else gives 87).
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Registry results beyond errors.h.
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;    // registry.db unreadable
inline constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;  // could not write (busy, disk)
inline constexpr DWORD ERROR_KEY_DELETED = 1018;         // the handle's key is gone

// Limits: a key name (one path component) 255 characters, a value name 16383,
// value data 1 MiB. Beyond them calls give 87.
inline constexpr size_t KQ_REG_MAX_KEY_NAME = 255;
inline constexpr size_t KQ_REG_MAX_VALUE_NAME = 16383;
inline constexpr size_t KQ_REG_MAX_DATA = 1 << 20;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
// lpClass must be empty and lpSecurityAttributes NULL; only non-volatile keys.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES *lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE *lpData, DWORD cbData);
// lpData NULL: *lpcbData receives the size. A short buffer gives 234 and the
// size, and nothing is copied.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// 2 when missing, 5 while the key has sub-keys.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);

// Sub-keys in name order (without case), values in the order they were first
// written; 259 past the last. A short name buffer gives 234 and, in
// *lpcchName, the characters needed including the terminator. lpClass and
// lpftLastWriteTime must be NULL.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      FILETIME *lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// The shell's one-call forms. SHSetValueW creates missing keys; SHDeleteKeyW
// removes the key with everything below it.
LSTATUS SHSetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD dwType, LPCVOID pvData,
                    DWORD cbData);
LSTATUS SHGetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD *pdwType, void *pvData,
                    DWORD *pcbData);
LSTATUS SHDeleteValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue);
LSTATUS SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey);

#ifndef _WIN32
namespace compat {

// MoveFileExW(MOVEFILE_DELAY_UNTIL_REBOOT): appends "\??\" + source and target
// (empty for a delete) to the REG_MULTI_SZ PendingFileRenameOperations under
// HKLM "SYSTEM\CurrentControlSet\Control\Session Manager", in one transaction.
// Gives the registry result (0 on success).
LSTATUS registry_append_pending_rename(std::u16string_view source, std::u16string_view target);

}  // namespace compat
#endif  // _WIN32
