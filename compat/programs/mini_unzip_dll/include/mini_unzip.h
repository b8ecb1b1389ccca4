// The unzip wrapper: a ZIP archive unpacked into a folder, both Windows paths
// in the ANSI code page.
#pragma once

#include <ioapi.h>

// 0 when every entry was written. -1 when the archive or the folder is
// missing or the archive cannot be opened; 1 when an entry was refused (an
// absolute, drive or ".." name, over 1 GiB) or failed (CRC error, write
// error). Refused entries are skipped, the others still written; parent
// folders are created.
extern "C" __attribute__((visibility("default"))) int mini_unzip_dll(const char *zip,
                                                                     const char *folder);

// minizip's file functions with Windows paths (ANSI) mapped into the root;
// for code that opens archives itself with unzOpen2_64.
void compat_minizip_filefunc64(zlib_filefunc64_def *def);
