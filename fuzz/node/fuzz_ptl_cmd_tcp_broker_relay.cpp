// Decoder of transport command 131: never reads past the datagram.
#include "ptl_cmd_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return ptl_fuzz_decode(131, data, size, [](const uint8_t *p, uint32_t n) {
        ptl_cmd_broker_relay r;
        if (ptl_cmd_decode_tcp_broker_relay(p, n, &r) == 0) {
            ptl_fuzz_check(n >= 15);
        }
    });
}
