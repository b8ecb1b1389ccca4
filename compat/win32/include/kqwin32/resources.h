// Resources appended to a file as a trailer (blobs, a directory, a footer)
// in place of a PE resource section; the running program reads its own.
// Version information reads the version resource of any file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kqwin32/types.h"

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// An id below 0x10000 passed where a name is expected.
inline bool IS_INTRESOURCE(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) >> 16) == 0;
}
inline LPWSTR MAKEINTRESOURCEW(WORD id) {
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(id));
}
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_ACCELERATOR MAKEINTRESOURCEW(9)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)

// Any language matches; the first entry of that type and name is taken.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
// Read-only: the bytes are a private read-only mapping of the file.
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
using ENUMRESNAMEPROCW = BOOL (*)(HMODULE hModule, LPCWSTR lpType, LPWSTR lpName, LONG_PTR lParam);
BOOL EnumResourceNamesW(HMODULE hModule, LPCWSTR lpType, ENUMRESNAMEPROCW lpEnumFunc,
                        LONG_PTR lParam);
// String tables: block id / 16 + 1 of RT_STRING, sixteen counted strings.
// cchBufferMax 0 stores a read-only pointer to the text in *lpBuffer.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
// A pseudo handle for an RT_GROUP_ICON of the module (or a system icon with a
// NULL instance); NULL with 1813/1814 when absent.
HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
BOOL DestroyIcon(HICON hIcon);

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;
using PUINT = UINT *;

// The version resource (RT_VERSION, id 1) of any file; 1813 when it has none.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Only "\" (the fixed record); other sub-blocks give FALSE with 1813.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen);

#ifndef _WIN32
namespace compat {

// A resource key: a 16-bit id or a name (compared without case).
struct ResourceKey {
    bool is_name = false;
    WORD id = 0;
    std::u16string name;
    // From a Win32 argument: an id, "#123", or a name.
    static std::optional<ResourceKey> from_argument(LPCWSTR arg);
    // "16", "#16" or a name, as kqres writes them.
    static std::optional<ResourceKey> from_text(std::u16string_view text);
    bool matches(const ResourceKey &other) const;
};

struct ResourceEntry {
    ResourceKey type;
    ResourceKey name;
    WORD language = 0;
    uint64_t offset = 0;  // of the bytes, from the file's start
    uint32_t size = 0;
};

struct ResourceTrailer {
    uint64_t start = 0;  // where the trailer begins: the file's own bytes end here
    std::vector<ResourceEntry> entries;
};

inline constexpr size_t kResourceFooterSize = 40;
inline constexpr size_t kResourceEntrySize = 32;
inline constexpr size_t kMaxResourceEntries = 4096;
inline constexpr size_t kMaxResourceNameUnits = 256;

// Reads the trailer at the end of file (its last bytes, with the whole file's
// size). Anything inconsistent gives nothing: no resources.
std::optional<ResourceTrailer> parse_resource_trailer(const uint8_t *file, size_t size);

// A new file image: base (the file without any trailer) followed by the
// blobs and a trailer describing them. Entries' offsets are ignored.
struct ResourceBlob {
    ResourceKey type;
    ResourceKey name;
    WORD language = 0;
    std::string bytes;
};
std::string build_resource_trailer(uint64_t base_size, const std::vector<ResourceBlob> &blobs);

// The version resource's bytes for "a.b.c.d" versions.
std::string version_resource(const WORD file_version[4], const WORD product_version[4]);
// The fixed record inside a version resource, or nullptr.
const VS_FIXEDFILEINFO *find_fixed_file_info(const uint8_t *block, size_t size);
// String-table block helpers: sixteen counted UTF-16 strings.
std::vector<std::u16string> parse_string_block(std::string_view bytes);
std::string build_string_block(const std::vector<std::u16string> &strings);

// Where a module handle's file lives; the modules area registers its
// resolver for loaded libraries. The program's own handle (and NULL) is
// /proc/self/exe without one.
using ModuleFileResolver = std::optional<std::string> (*)(HMODULE module);
void set_module_file_resolver(ModuleFileResolver resolver);

}  // namespace compat
#endif  // _WIN32
