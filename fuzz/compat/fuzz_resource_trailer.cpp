// The resource trailer reader on arbitrary file bytes: never a crash, and
// every entry it accepts lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kqwin32/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto trailer = compat::parse_resource_trailer(data, size);
    if (trailer) {
        for (const auto &e : trailer->entries) {
            if (e.offset < trailer->start || e.offset + e.size > size) {
                std::abort();
            }
        }
    }
    // The blocks a resource may hold are read from the same kind of bytes.
    compat::find_fixed_file_info(data, size);
    compat::parse_string_block({reinterpret_cast<const char *>(data), size});
    return 0;
}
