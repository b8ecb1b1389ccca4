// Pieces the file calls share: attributes.db, sharing locks, the copy.
#pragma once

#include <sys/stat.h>

#include <string>

#include "kqwin32/files.h"
#include "kqwin32/paths.h"

namespace compat::files {

// --- attributes.db: hidden, system and archive bits by path ---
// The stored H/S/A bits; a file without a row reads as archive, a folder as none.
DWORD stored_bits(const ResolvedPath &path, bool is_dir);
// Stores H/S/A bits for path; false (last error set) when the database fails.
bool store_bits(const ResolvedPath &path, DWORD bits);
// Drops the rows of path and everything below it.
void forget_bits(const ResolvedPath &path);
// Moves the rows of from (and below) to to.
void move_bits(const ResolvedPath &from, const ResolvedPath &to);

// The attribute word Windows would report for an entry with lstat result st.
DWORD attributes_of(const ResolvedPath &path, const struct stat &st);

// A regular file without write bits: read-only, refused even to root.
inline bool is_read_only(const struct stat &st) {
    return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

// True when another handle (any process) holds a lock on the file, so a delete
// or move must give 32.
bool file_in_use(const std::string &host);

// Copies the file src to dst through a temporary file in dst's folder and a
// rename, keeping mode and times; a failure leaves dst as it was. With
// no_replace an existing dst fails (80). Returns 0 or a Win32 code.
DWORD copy_file(const std::string &src, const std::string &dst, bool no_replace);

// A close-on-exec duplicate of an open file handle's descriptor, for the C
// runtime's streams: it shares the handle's sharing lock, which lasts until
// the last of the two is closed. -1 (last error 6) for an unknown handle.
int duplicate_descriptor(HANDLE file);

// The last error for a failed call on host, with ENOENT told apart as 2 or 3.
BOOL fail_errno(int err, const std::string &host);
BOOL fail(DWORD code);

}  // namespace compat::files
