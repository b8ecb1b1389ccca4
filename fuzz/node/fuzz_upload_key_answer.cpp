// Key server answers: any header and body is refused or decoded into a map
// whose scrambling stays within the payload.
#include <cstdint>
#include <cstring>
#include <vector>

#include "upload_manager/p2p_upload_key_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < P2P_KEY_HEADER_SIZE) {
        return 0;
    }
    // The body length comes from the header alone. The body copy takes the lesser of that length
    // and the bytes present, so short bodies are decoded too.
    uint32_t body_len = 0;
    if (p2p_upload_key_answer_body_len(data, &body_len) != 0) {
        return 0;
    }
    size_t have = size - P2P_KEY_HEADER_SIZE;
    std::vector<uint8_t> body(data + P2P_KEY_HEADER_SIZE,
                              data + P2P_KEY_HEADER_SIZE + (have < body_len ? have : body_len));
    p2p_upload_key_xor_body(data, body.data(), (uint32_t)body.size());
    p2p_upload_key_map map = {};
    // After a successful decode, scrambling at each of the first eight entry offsets must stay
    // inside the 4096-byte payload.
    if (p2p_upload_key_decode(body.data(), (uint32_t)body.size(), &map) == 0) {
        uint8_t payload[4096];
        memset(payload, 0x5A, sizeof payload);
        for (uint32_t i = 0; i < map.count && i < 8; i++) {
            p2p_upload_key_map_scramble(&map, payload, map.entries[i].offset,
                                        (uint32_t)sizeof payload);
        }
        p2p_upload_key_map_clear(&map);
    }
    return 0;
}
