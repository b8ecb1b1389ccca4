// Decoder of transport command 252: never reads past the datagram.
#include "ptl_cmd_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return ptl_fuzz_decode(252, data, size, [](const uint8_t *p, uint32_t n) {
        ptl_cmd_punch_info r;
        if (ptl_cmd_decode_punch_info(p, n, &r) == 0) {
            uint32_t version = 0;
            memcpy(&version, p, 4);
            // Needs 46 bytes, 14 more with flag set and 2 more again from version 59 (flag set,
            // version 60: 62); below 59 ports[2] must stay 0.
            uint32_t want = 46 + (r.flag ? 14 + (version >= 59 ? 2 : 0) : 0);
            ptl_fuzz_check(n >= want && (version >= 59 || r.ports[2] == 0));
        }
    });
}
