// The machine's standard folders: CSIDL and known-folder look-ups, the temp,
// Windows and system folders. Defaults follow the OS version (6.x: the
// C:\Users\<user> forms; 5.x: C:\Documents and Settings); machine.ini
// [folders] overrides each one (README.md lists the keys).
#pragma once

#include <optional>
#include <string>

#include "kqwin32/com.h"
#include "kqwin32/types.h"

inline constexpr int CSIDL_PROGRAMS = 2;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 16;
inline constexpr int CSIDL_COMMON_PROGRAMS = 23;
inline constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 25;
inline constexpr int CSIDL_APPDATA = 26;
inline constexpr int CSIDL_LOCAL_APPDATA = 28;
inline constexpr int CSIDL_COMMON_APPDATA = 35;
inline constexpr int CSIDL_WINDOWS = 36;
inline constexpr int CSIDL_SYSTEM = 37;
inline constexpr int CSIDL_PROGRAM_FILES = 38;
inline constexpr int CSIDL_COMMON_DOCUMENTS = 46;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
// {A520A1A4-1780-4FF6-BD18-167343C5AF16}
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppDataLow = {
    0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
// {3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
// {52A4F021-7B75-48A9-9F6B-4B87A210BC8F}
inline constexpr KNOWNFOLDERID FOLDERID_QuickLaunch = {
    0x52A4F021, 0x7B75, 0x48A9, {0x9F, 0x6B, 0x4B, 0x87, 0xA2, 0x10, 0xBC, 0x8F}};
// {DFDF76A2-C82A-4D63-906A-5644AC457385}
inline constexpr KNOWNFOLDERID FOLDERID_Public = {
    0xDFDF76A2, 0xC82A, 0x4D63, {0x90, 0x6A, 0x56, 0x44, 0xAC, 0x45, 0x73, 0x85}};

// The folder exists on every such machine, so it is created on first look-up;
// CSIDL_FLAG_CREATE is accepted. A [folders] key set empty makes the folder
// absent: E_FAIL and an empty buffer. Other CSIDLs, flags or a token give
// E_INVALIDARG.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
// Present from 6.0 on (compat::shell_has_known_folders); the path is freed
// with CoTaskMemFree. Flags other than 0 give E_INVALIDARG; an unknown id
// HRESULT_FROM_WIN32(2).
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR *ppszPath);

// With its trailing backslash; [folders] temp overrides. The folder is created.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
DWORD GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

#ifndef _WIN32
namespace compat {

// False below 6.0: the shell32 pseudo-module then lacks SHGetKnownFolderPath.
bool shell_has_known_folders();
// A standard folder by CSIDL (without flags): its Windows path, or nothing
// when unknown or set absent in machine.ini. Nothing is created.
std::optional<std::u16string> standard_folder(int csidl);
// <roaming>: the roaming application data folder (CSIDL_APPDATA).
std::optional<std::u16string> roaming_folder();

}  // namespace compat
#endif  // _WIN32
