// Modules: shared libraries under their Windows names (dlopen), the program's
// own module, and the system libraries the programs look functions up in
// ("shell32.dll", "PSAPI.DLL") as pseudo-modules.
#pragma once

#include <string_view>

#include "kqwin32/types.h"

// Callers cast it to the function's own type; void() is the one function type
// such casts are allowed from and to without a warning.
using FARPROC = void(WINAPI *)();

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// A full path, else the name in the program's folder, then in the current
// one (".dll" added to a name without extension). 126 when missing, 193 when
// the file does not load.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
// 127 when the module lacks the name.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// NULL gives the program; a name only a loaded module.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// With FROM_ADDRESS: the module whose memory holds the address.
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE *phModule);
// The module's Windows path; a short buffer gets what fits, the result nSize
// and 122.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

#ifndef _WIN32
namespace compat {

// Adds a function to a pseudo-module ("shell32.dll", "PSAPI.DLL"), offered
// only when the machine's OS major version is at least min_os_major (shell32
// lacks SHGetKnownFolderPath before 6). The area that defines the function
// registers it, e.g. from a static object in the same source file.
void register_module_export(std::u16string_view module, std::string_view name, FARPROC function,
                            DWORD min_os_major = 0);

}  // namespace compat
#endif  // _WIN32
