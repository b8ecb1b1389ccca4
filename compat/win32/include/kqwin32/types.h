// Basic Win32 types: integers of fixed width, UTF-16 text, handles.
// Written from what the programs use; widths follow 32-bit Windows except that
// pointer-sized integers are pointer-sized here.
#pragma once

#include <cstddef>
#include <cstdint>

// Calling-convention markers the programs write. On 32-bit Windows the system
// calls back through them (window procedures, thread starts), so they must be
// the system's own; elsewhere there is nothing to do.
#ifdef _WIN32
#define WINAPI __stdcall
#define CALLBACK __stdcall
#define APIENTRY WINAPI
#else
#define WINAPI
#define CALLBACK
#define APIENTRY
#endif

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using INT = int;
using UINT = unsigned int;
using BOOL = int;
using BOOLEAN = uint8_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using HRESULT = int32_t;
using ATOM = WORD;

using CHAR = char;
using WCHAR = char16_t;
using LPSTR = char *;
using LPCSTR = const char *;
using LPWSTR = char16_t *;
using LPCWSTR = const char16_t *;
using PWSTR = char16_t *;
using PCWSTR = const char16_t *;

using VOID = void;
using PVOID = void *;
using LPVOID = void *;
using LPCVOID = const void *;
using LPBYTE = BYTE *;
using LPDWORD = DWORD *;
using PDWORD = DWORD *;
using LPLONG = LONG *;
using PLONG = LONG *;
using LPBOOL = BOOL *;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD MAX_PATH = 260;

// Every handle kind is its own pointer type, so a key cannot be passed where a
// window is expected. Areas declare their own kinds with this macro.
#define KQ_DECLARE_HANDLE(name) \
    struct name##__;            \
    using name = name##__ *

KQ_DECLARE_HANDLE(HANDLE);
KQ_DECLARE_HANDLE(HKEY);
KQ_DECLARE_HANDLE(HWND);
KQ_DECLARE_HANDLE(HINSTANCE);
// A module handle is the instance handle, as the programs pass one for the other.
using HMODULE = HINSTANCE;
KQ_DECLARE_HANDLE(HICON);
KQ_DECLARE_HANDLE(HMENU);
KQ_DECLARE_HANDLE(HRSRC);
KQ_DECLARE_HANDLE(HGLOBAL);
KQ_DECLARE_HANDLE(HLOCAL);

using PHANDLE = HANDLE *;
using LPHANDLE = HANDLE *;
using PHKEY = HKEY *;

// INVALID_HANDLE_VALUE is all bits set, as the programs compare against it.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER *;

union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER *;

// 100-nanosecond intervals since 1601-01-01 UTC, split in two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME *;
using PFILETIME = FILETIME *;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

struct POINT {
    LONG x;
    LONG y;
};
using LPPOINT = POINT *;

// ShowWindow commands the programs pass on.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_NORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;
