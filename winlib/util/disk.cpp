/*
 * Reports size, free space, fill ratio and file-system name for the volume that holds a path. Each
 * query reduces the path to its root through root_of, so "C:\dir\f" becomes "C:\", and asks
 * Windows about that root. root_of also rejects an empty path before get_path_root sees it.
 */
#include "util/disk.h"

#include "base/errors.h"
#include "util/path.h"
#include "util/utf.h"

namespace kq {

namespace {

struct space {
    uint64_t available;
    uint64_t total;
};

// The root of path, or "" with last error 20100001.
std::u16string root_of(std::u16string_view path) {
    if (path.empty()) {
        SetLastError(error_bad_argument);
        return {};
    }
    return get_path_root(path);
}

bool query_space(std::u16string_view path, space &out) {
    std::u16string root = root_of(path);
    if (root.empty()) {
        return false;
    }
    ULARGE_INTEGER available, total, free_all;
    // available is what the calling user may use, which can be less than free_all under quotas;
    // free_all is not used.
    if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free_all)) {
        return false;
    }
    out = {available.QuadPart, total.QuadPart};
    return true;
}

}  // namespace

int64_t get_partition_capacity(std::u16string_view path) {
    space s;
    return query_space(path, s) ? static_cast<int64_t>(s.total) : -1;
}

int64_t get_free_partition_space(std::u16string_view path) {
    space s;
    return query_space(path, s) ? static_cast<int64_t>(s.available) : -1;
}

double get_partition_utilization_ratio(std::u16string_view path) {
    space s;
    // A volume that reports no bytes at all has no ratio.
    if (!query_space(path, s) || s.total == 0) {
        return -1.0;
    }
    // Example: total 100 and available 25 give (100 - 25) / 100 = 0.75.
    return (static_cast<double>(s.total) - static_cast<double>(s.available)) /
           static_cast<double>(s.total);
}

std::u16string get_disk_format(std::u16string_view path) {
    std::u16string root = root_of(path);
    if (root.empty()) {
        return {};
    }
    char16_t name[260] = {};
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name,
                               sizeof name / sizeof name[0])) {
        return {};
    }
    // to_upper changes only ASCII letters, so "ntfs" becomes "NTFS".
    return to_upper(name);
}

}  // namespace kq
