// Resource hub answer after deciphering: refused with 8193, or peers that
// lie inside the input, each with a 16-character id.
#include <cstring>

#include "common/mempool.h"
#include "zeph_deploy/res_query/res_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > PHUB_MAX_ANSWER + 16) {
        return 0;
    }
    // The sequence the answer must carry: its own, so the body gets read.
    uint32_t seq = 0;
    if (size >= 8) {
        memcpy(&seq, data + 4, 4);
    }
    uint8_t result = 0;
    p2p_peer_info *peers = nullptr;
    uint32_t count = 0;
    int rc = phub_parse_plain(data, (uint32_t)size, seq, &result, &peers, &count);
    if (rc != 0 && (peers != nullptr || count != 0)) {
        __builtin_trap();
    }
    // Each record takes at least its length word and a 16-byte id.
    if ((uint64_t)count * 24 > size) {
        __builtin_trap();
    }
    for (uint32_t i = 0; i < count; i++) {
        if (peers[i].peer_id_len != 16 || strlen(peers[i].peer_id) > 16 ||
            peers[i].come_from != PHUB_COME_FROM_QUERY) {
            __builtin_trap();
        }
    }
    vx_free(peers);
    return 0;
}
