// Scrambling over arbitrary key maps (unsorted, empty keys, overlaps,
// ranges reaching the end of the offsets): never outside the payload.
#include <cstdint>
#include <cstring>
#include <vector>

#include "upload_manager/p2p_upload_key_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    enum { ENTRY = 8 + 8 + 1 + 4 };
    if (size < 12) {
        return 0;
    }
    uint64_t offset = 0;
    uint32_t length = 0;
    memcpy(&offset, data, 8);
    memcpy(&length, data + 8, 4);
    length %= 70000;
    data += 12;
    size -= 12;
    std::vector<p2p_upload_key_entry> entries;
    for (size_t at = 0; at + ENTRY <= size && entries.size() < 64; at += ENTRY) {
        p2p_upload_key_entry e = {};
        memcpy(&e.offset, data + at, 8);
        memcpy(&e.length, data + at + 8, 8);
        e.key_len = data[at + 16] % 40;  // some beyond the key array's size
        memcpy(e.key, data + at + 17, 4);
        entries.push_back(e);
    }
    p2p_upload_key_map map = {entries.data(), (uint32_t)entries.size()};
    std::vector<uint8_t> payload(length, 0xA5);
    p2p_upload_key_map_scramble(&map, payload.data(), offset, length);
    return 0;
}
