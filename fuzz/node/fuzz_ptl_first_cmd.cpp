// The accepted connection's first-command check: whatever it accepts fits
// the pre-read buffer, and the version lies in 42..255.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ptl/ptl_first_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t length = 0;
    if (ptl_first_cmd_check(data, (uint32_t)size, &length) == 0) {
        uint32_t version = 0;
        std::memcpy(&version, data, 4);
        if (size < 9 || length < 1 || (uint64_t)length + 8 > 1024 || version < 42 ||
            version > 255) {
            __builtin_trap();
        }
    }
    return 0;
}
