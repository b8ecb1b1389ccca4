#pragma once

#include <cstdint>

namespace kq {

// Results of md5_file.
inline constexpr int md5_file_done = 0;
inline constexpr int md5_file_cannot_open = 1;  // also for a folder
inline constexpr int md5_file_read_error = 2;
inline constexpr int md5_file_no_path = 3;  // null or empty; the disk is not touched

// The MD5 of a file's bytes, read by its Windows path.
int md5_file(const char16_t *path, uint8_t output[16]);

}  // namespace kq
