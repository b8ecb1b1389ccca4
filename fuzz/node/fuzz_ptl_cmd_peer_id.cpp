// Decoder of transport command 253: never reads past the datagram.
#include "ptl_cmd_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return ptl_fuzz_decode(253, data, size, [](const uint8_t *p, uint32_t n) {
        uint8_t id[16];
        if (ptl_cmd_decode_peer_id_only(p, n, id) == 0) {
            uint32_t len = 0;
            memcpy(&len, p + 5, 4);
            ptl_fuzz_check(n >= 25 && len == 16);
        }
    });
}
