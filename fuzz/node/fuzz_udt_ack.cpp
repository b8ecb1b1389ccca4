// Decoder of reliable UDP ack packets: refuses or round-trips every input.
#include "udt_fuzz_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return udt_fuzz_decode(UDT_TYPE_ACK, data, size);
}
