// Peer command frame decoder: a decoded frame never claims a length of 0.
#include <cstddef>
#include <cstdint>

#include "p2p_common/p2p_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    p2p_cmd_header h = {0, 0, 0};
    if (size > 0) {
        h.type = data[0] & 1 ? data[size - 1] : 0;  // sometimes expect a type
    }
    uint8_t expected = h.type;
    if (p2p_cmd_decode_header(data, (uint32_t)size, &h) == 0) {
        if (size < P2P_CMD_HEADER_SIZE || h.length == 0 || (expected != 0 && h.type != expected)) {
            __builtin_trap();
        }
    }
    return 0;
}
