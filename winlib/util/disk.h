#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kq {

// Figures of the volume that holds a path, asked of its root
// (get_path_root). An empty path, or one without a separator, fails with
// last error 20100001.

// Total bytes; -1 on failure.
int64_t get_partition_capacity(std::u16string_view path);
// Bytes available to the caller; -1 on failure.
int64_t get_free_partition_space(std::u16string_view path);
// (total - available to the caller) / total; -1.0 on failure or a total of 0.
double get_partition_utilization_ratio(std::u16string_view path);
// The file-system name upper-cased ("NTFS"); "" on failure.
std::u16string get_disk_format(std::u16string_view path);

}  // namespace kq
