#pragma once

#include <cstdint>

namespace kq {

// Paths are NUL-terminated Windows paths; a null path counts as empty.

// True when the first entry matching the path (it may hold wildcards) exists
// and is not a folder.
bool is_file(const char16_t *path);
// The size in bytes; -1 for a folder or on failure (20100001 for an empty path).
int64_t get_filesize(const char16_t *path);

}  // namespace kq
