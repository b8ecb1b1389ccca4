// Whole-file reads and atomic writes on host paths, for the small text and
// binary files the stand-ins keep (shortcuts, notes).
#pragma once

#include <string>
#include <string_view>

namespace compat {

// Reads host_path whole into out. 0, an errno value, or EFBIG when the file
// holds more than max_bytes.
int read_host_file(const std::string &host_path, size_t max_bytes, std::string &out);

// Writes bytes to a temporary file beside host_path, flushes it and renames
// it over host_path: a failure leaves the old file. 0 or an errno value.
int write_host_file_atomic(const std::string &host_path, std::string_view bytes, int mode = 0644);

}  // namespace compat
