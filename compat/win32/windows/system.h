// The system's own declarations, for the sources that forward kqwin32's calls
// to them. kqwin32's declarations (char16_t text, handle kinds of their own)
// stay in the global namespace as the programs see them; the system's go into
// namespace sys, so both can meet in one file and every crossing is a cast.
// Include this after the kqwin32 headers a source needs.
#pragma once

// The C and C++ headers the system's headers pull in, first and outside the
// namespace, so that their include guards keep them there.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <excpt.h>
#include <malloc.h>

#include "kqwin32/types.h"

// kqwin32 macros the system defines again in its own words.
#undef IDC_ARROW
#undef IDI_APPLICATION
#undef RT_ICON
#undef RT_STRING
#undef RT_RCDATA
#undef RT_GROUP_ICON
#undef RT_VERSION
#undef MAKEWORD
#undef h_addr

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

namespace sys {
// Interfaces kqwin32 also declares: named here first, so that the system's
// "typedef struct X X" finds its own and not ours.
struct IUnknown;
struct IPersistFile;
struct IShellLinkW;
struct IShellDispatch;
struct Folder;
struct FolderItem;
struct FolderItemVerb;
struct FolderItemVerbs;
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <iphlpapi.h>
#include <wininet.h>
#include <winioctl.h>
}  // namespace sys

// 32-bit Windows names the pointer-sized window calls after the 32-bit ones.
#undef GetWindowLongPtrW
#undef SetWindowLongPtrW

namespace kqsys {

// Text: WCHAR is a 16-bit unit on both sides, only the C++ types differ.
inline const wchar_t *w(const char16_t *text) {
    return reinterpret_cast<const wchar_t *>(text);
}
inline wchar_t *w(char16_t *text) {
    return reinterpret_cast<wchar_t *>(text);
}
inline const char16_t *u(const wchar_t *text) {
    return reinterpret_cast<const char16_t *>(text);
}
inline char16_t *u(wchar_t *text) {
    return reinterpret_cast<char16_t *>(text);
}

// Handles of every kind are the system's pointers under our own type.
inline sys::HANDLE h(HANDLE handle) {
    return reinterpret_cast<sys::HANDLE>(handle);
}
inline HANDLE h(sys::HANDLE handle) {
    return reinterpret_cast<HANDLE>(handle);
}
template <class To, class From>
inline To cast(From from) {
    return reinterpret_cast<To>(from);
}
// Function pointers whose parameter types differ only in name (DWORD, LONG):
// through void(*)(), the one type such casts may pass without a warning.
template <class To, class From>
inline To fn(From from) {
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(from));
}

// DWORD and LONG are unsigned/signed long on Windows and 32-bit integers of
// their own type here: the same bytes.
static_assert(sizeof(DWORD) == sizeof(sys::DWORD) && sizeof(LONG) == sizeof(sys::LONG));
inline sys::DWORD *d(DWORD *value) {
    return reinterpret_cast<sys::DWORD *>(value);
}
inline sys::LONG *l(LONG *value) {
    return reinterpret_cast<sys::LONG *>(value);
}

}  // namespace kqsys

// A record crosses as is when both sides lay it out alike.
#define KQ_SAME_LAYOUT(ours, theirs) \
    static_assert(sizeof(ours) == sizeof(theirs) && alignof(ours) == alignof(theirs), #ours)
#define KQ_SAME_FIELD(ours, theirs, field) \
    static_assert(offsetof(ours, field) == offsetof(theirs, field), #ours "." #field)
