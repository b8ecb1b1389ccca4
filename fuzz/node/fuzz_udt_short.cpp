// Decoder of reliable UDP keep-alive and close packets (the first input byte
// picks which): refuses or round-trips every input.
#include "udt_fuzz_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    return udt_fuzz_decode(data[0] & 1 ? UDT_TYPE_CLOSE : UDT_TYPE_KEEPALIVE, data + 1, size - 1);
}
