// Naming answers as the node receives them (UDP datagram or TCP frame): a
// usable one names a host of 1..127 characters and a port.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zeph_mgr/dmgr_naming_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 16) {
        return 0;
    }
    dmgr_naming_answer a;
    if (dmgr_naming_answer_decode(data, (uint32_t)size, &a) == 0) {
        size_t len = strnlen(a.host, sizeof a.host);
        if (len == 0 || len >= sizeof a.host || a.port == 0 || a.zeph_id_len > 12) {
            __builtin_trap();
        }
    }
    return 0;
}
