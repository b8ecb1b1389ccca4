// The updater's ZIP unpacker over minizip: every entry of an archive written
// below a target folder, or nothing at all when any name would leave it.
#pragma once

#include <string_view>

namespace kqupdate {

inline constexpr size_t kMaxEntryName = 260;  // bytes
inline constexpr int kUnzipFailed = 1;        // an entry was refused or could not be written

// True when an entry name stays below the target folder: 1 to 260 bytes, no
// control character, none of : * ? " < > |, no leading separator, and no
// component of dots only ("..", "..."), with both separators counted.
bool safe_entry_name(std::string_view name);

// Unpacks archive into folder (both Windows paths in the ANSI code page; the
// folder should end with "\"), printing "FileName:<name>" per entry. 0 on
// success; -1 when the archive or the folder is missing or the archive cannot
// be opened; minizip's code when the global information or the first entry
// cannot be read; kUnzipFailed when a name is refused (nothing is written
// then), an entry cannot be opened or written, its data is not exactly its
// declared size, or its CRC does not match.
int unzip_package(const char *archive, const char *folder);

}  // namespace kqupdate
