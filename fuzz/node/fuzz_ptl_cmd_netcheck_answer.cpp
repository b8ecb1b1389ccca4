// Decoder of transport command 20: never reads past the datagram.
#include "ptl_cmd_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return ptl_fuzz_decode(20, data, size, [](const uint8_t *p, uint32_t n) {
        ptl_cmd_netcheck_answer r;
        if (ptl_cmd_decode_netcheck_answer(p, n, &r) == 0) {
            // A decoded answer needs at least 31 fixed bytes plus 6 for each of the low three flag
            // bits set, so flags 5 (bits 0 and 2) needs 43.
            uint32_t want = 5 + 1 + 20 + 4 + 1;
            want += (r.flags & 1) ? 6 : 0;
            want += (r.flags & 2) ? 6 : 0;
            want += (r.flags & 4) ? 6 : 0;
            ptl_fuzz_check(n >= want);
        }
    });
}
