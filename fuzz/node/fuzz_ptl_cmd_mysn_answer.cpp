// Decoder of transport command 254: never reads past the datagram.
#include "ptl_cmd_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return ptl_fuzz_decode(254, data, size, [](const uint8_t *p, uint32_t n) {
        ptl_cmd_sn_answer r;
        if (ptl_cmd_decode_mysn_answer(p, n, &r) == 0) {
            ptl_fuzz_check(n >= 12 + (r.count > 0 ? 26u : 0u));
        }
    });
}
