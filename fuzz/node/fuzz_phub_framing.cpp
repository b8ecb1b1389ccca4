// Resource hub answer framing over what has arrived: complete within what
// arrived and at most 1 MiB, more wanted, or refused; never a read beyond.
#include <cstring>
#include <vector>

#include "zeph_deploy/res_query/res_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 3 * PHUB_RECV_BUFFER) {
        return 0;
    }
    // First two bytes: the buffer's size; the rest: what arrived.
    uint32_t buffer_size = (uint32_t)(data[0] | data[1] << 8) % (2 * PHUB_RECV_BUFFER) + 1;
    std::vector<uint8_t> buf(data + 2, data + size);
    uint32_t received = (uint32_t)buf.size();
    if (received > buffer_size) {
        buffer_size = received;
    }
    phub_frame f = {0, 0};
    uint64_t want = 0;
    int rc = phub_frame_scan(buf.data(), received, buffer_size, &f, &want);
    switch (rc) {
        case 0:
            if (f.total > received || f.total > PHUB_MAX_ANSWER || f.body_start + 12 > f.total) {
                __builtin_trap();
            }
            break;
        case 1:
            if (want != 0 && (want <= received || want > PHUB_MAX_ANSWER)) {
                __builtin_trap();
            }
            break;
        case PHUB_ERR_BAD_ANSWER:
        case PHUB_ERR_TOO_LARGE:
            break;
        default:
            __builtin_trap();
    }
    return 0;
}
