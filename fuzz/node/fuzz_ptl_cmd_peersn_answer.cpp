// Decoder of transport command 255: never reads past the datagram.
#include "ptl_cmd_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return ptl_fuzz_decode(255, data, size, [](const uint8_t *p, uint32_t n) {
        ptl_cmd_sn_answer r;
        int rc = ptl_cmd_decode_peersn_answer(p, n, &r);
        uint32_t version = 0;
        memcpy(&version, p, 4);
        // Besides 0 and -1, only 10251 may come back, and only from version 51 on.
        ptl_fuzz_check(rc == 0 || rc == -1 || (rc == 10251 && version >= 51));
        if (rc == 0) {
            // A decoded answer sets has_queried exactly when the version is 51 or more.
            ptl_fuzz_check(r.has_queried == (version >= 51 ? 1u : 0u));
        }
    });
}
