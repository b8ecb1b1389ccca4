#pragma once

#include <cstdint>
#include <string_view>

namespace kq {

// The four parts of a version resource's number.
struct version_parts {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

// The fixed file version of a file's version resource. False when the file
// has none; false with last error 20100001 for an empty path.
bool get_file_version(std::u16string_view path, version_parts &version);
// The same for the fixed product version.
bool get_product_version(std::u16string_view path, version_parts &version);

}  // namespace kq
