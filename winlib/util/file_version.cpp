/*
 * Reads the fixed part of a file's version resource and splits one of its two 64-bit versions into
 * four 16-bit parts. read_fixed_info loads the whole resource into a buffer and copies out the
 * root record. read_version selects the file or product pair through member pointers, so both
 * public calls share one path.
 */
#include "util/file_version.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"

namespace kq {

namespace {

bool read_fixed_info(std::u16string_view path, VS_FIXEDFILEINFO &info) {
    if (path.empty()) {
        SetLastError(error_bad_argument);
        return false;
    }
    const std::u16string name(path);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
    // Zero means no resource or an unreadable file, and the last error is left as Windows set it.
    if (size == 0) {
        return false;
    }
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(name.c_str(), handle, size, block.data())) {
        return false;
    }
    void *fixed = nullptr;
    UINT length = 0;
    // The query for the root block yields the VS_FIXEDFILEINFO. It is copied only when the record
    // is at least as large as the struct.
    if (!VerQueryValueW(block.data(), u"\\", &fixed, &length) || fixed == nullptr ||
        length < sizeof info) {
        return false;
    }
    // fixed points into block, which is freed on return, so the record is copied out.
    std::memcpy(&info, fixed, sizeof info);
    return true;
}

// One of the fixed record's two versions, split into its four parts.
bool read_version(std::u16string_view path, DWORD VS_FIXEDFILEINFO::*most,
                  DWORD VS_FIXEDFILEINFO::*least, version_parts &version) {
    VS_FIXEDFILEINFO info;
    if (!read_fixed_info(path, info)) {
        return false;
    }
    // Example: a high word 0x00020005 and a low word 0x000A0003 give 2.5.10.3.
    version = {static_cast<uint16_t>(info.*most >> 16), static_cast<uint16_t>(info.*most & 0xFFFF),
               static_cast<uint16_t>(info.*least >> 16),
               static_cast<uint16_t>(info.*least & 0xFFFF)};
    return true;
}

}  // namespace

bool get_file_version(std::u16string_view path, version_parts &version) {
    return read_version(path, &VS_FIXEDFILEINFO::dwFileVersionMS,
                        &VS_FIXEDFILEINFO::dwFileVersionLS, version);
}

bool get_product_version(std::u16string_view path, version_parts &version) {
    return read_version(path, &VS_FIXEDFILEINFO::dwProductVersionMS,
                        &VS_FIXEDFILEINFO::dwProductVersionLS, version);
}

}  // namespace kq
