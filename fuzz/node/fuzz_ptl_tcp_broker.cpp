// The TCP broker's 132 and 133: a 132 decodes only with its check value, and
// one that decodes encodes back to the same bytes after the version.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ptl/ptl_udp_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64) {
        return 0;
    }
    std::vector<uint8_t> exact(data, data + size);
    uint32_t seq = 0;
    if (ptl_cmd_decode_tcp_hello(exact.data(), (uint32_t)size, &seq) == 0) {
        uint8_t again[PTL_TCP_HELLO_SIZE];
        ptl_cmd_encode_tcp_hello(again, seq);
        // The version is the accept step's to check, not this reader's; the
        // check value covers the version too, so only length, type and
        // sequence can match bytes written with our own version.
        if (size != PTL_TCP_HELLO_SIZE || memcmp(again + 4, data + 4, 9) != 0) {
            abort();
        }
    }
    uint32_t result = 0;
    if (ptl_cmd_decode_tcp_ack(exact.data(), (uint32_t)size, &result) == 0) {
        uint8_t again[PTL_TCP_ACK_SIZE];
        ptl_cmd_encode_tcp_ack(again, result);
        if (size != PTL_TCP_ACK_SIZE || memcmp(again + 4, data + 4, 9) != 0) {
            abort();
        }
    }
    return 0;
}
