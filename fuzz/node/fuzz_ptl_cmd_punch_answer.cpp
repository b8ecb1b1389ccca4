// Decoder of transport command 5: never reads past the datagram.
#include "ptl_cmd_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return ptl_fuzz_decode(5, data, size, [](const uint8_t *p, uint32_t n) {
        ptl_cmd_punch_answer r;
        if (ptl_cmd_decode_punch_answer(p, n, &r) == 0) {
            ptl_fuzz_check(n >= 29);
        }
    });
}
