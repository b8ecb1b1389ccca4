// Shared body of the transport command decoder targets: the input follows
// the version and type bytes (the first input byte picks a version from
// 50 to 65); it is copied to an exact-size buffer so any read past the end
// shows, and whatever decodes must lie within what was given.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ptl/ptl_udp_cmd.h"

inline void ptl_fuzz_check(bool ok) {
    if (!ok) {
        abort();
    }
}

template <typename Fn>
int ptl_fuzz_decode(uint8_t type, const uint8_t *data, size_t size, Fn decode) {
    if (size == 0 || size > 2048) {
        return 0;
    }
    uint32_t version = 50 + (data[0] & 15);
    std::vector<uint8_t> packet(4 + size);
    memcpy(packet.data(), &version, 4);
    packet[4] = type;
    memcpy(packet.data() + 5, data + 1, size - 1);
    uint8_t *exact = (uint8_t *)malloc(packet.size());
    memcpy(exact, packet.data(), packet.size());
    decode(exact, (uint32_t)packet.size());
    free(exact);
    return 0;
}
