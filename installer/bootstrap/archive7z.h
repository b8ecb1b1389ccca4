// 7z archives held in memory (the installer program's payloads): open one
// into one of 20 slots, decompress its entries one by one into memory, then
// write them all below an output folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include "kqwin32/types.h"
#endif

inline constexpr HRESULT kArchive7zNoSlot = static_cast<HRESULT>(0x86180002u);
inline constexpr HRESULT kArchive7zWriteError = static_cast<HRESULT>(0x86180003u);
inline constexpr HRESULT kArchive7zBadArchive = static_cast<HRESULT>(0x86180005u);

inline constexpr DWORD kArchive7zSlots = 20;
inline constexpr size_t kArchive7zMaxFolder = 2048;
inline constexpr size_t kArchive7zMaxErrorText = 512;

// reuse 0: takes the first free slot and stores its number in *slot; reuse 1:
// opens the archive again in *slot. The bytes must outlive the slot's use.
// reserved is ignored.
HRESULT Archive7zOpen(DWORD *slot, const void *data, size_t size, DWORD reserved, DWORD reuse);
HRESULT Archive7zSetOutputFolder(DWORD slot, const char16_t *folder, size_t length);
// *path: the output folder plus the entry's name (valid until the next call
// on the slot), or nullptr after the last entry.
HRESULT Archive7zExtractNext(DWORD slot, const char16_t **path);
// Writes every decompressed entry in archive order; *error_text gets the last
// failure's text (path + "-Open", "-Write" or "-CLose").
HRESULT Archive7zWriteAll(DWORD slot, std::u16string *error_text);
HRESULT Archive7zClose(DWORD slot);

namespace kqsetup {

// The most unpacked bytes one archive may hold in memory (default 1 GiB);
// an entry beyond it fails with kArchive7zWriteError.
void set_archive7z_unpack_cap(uint64_t bytes);

// True when name (as stored in an archive) stays below the folder it is
// written to: no "..", no leading separator, no ":" anywhere.
bool archive7z_name_is_safe(std::u16string_view name);

}  // namespace kqsetup
