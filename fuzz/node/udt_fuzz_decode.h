// Shared body of the reliable UDP decoder targets: the input follows the
// version and type bytes; whatever decodes must encode back to the same
// bytes, and whatever does not must have been refused without a read past
// the end (ASan watches the exact-size copy).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ptl/udt/udt_packet.h"

inline void udt_fuzz_check(bool ok) {
    if (!ok) {
        abort();
    }
}

inline int udt_fuzz_decode(uint8_t type, const uint8_t *data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    std::vector<uint8_t> packet(5 + size);
    uint32_t version = UDT_VERSION;
    memcpy(packet.data(), &version, 4);
    packet[4] = type;
    if (size > 0) {
        memcpy(packet.data() + 5, data, size);
    }
    // An exact-size heap copy, so any read past the end is caught.
    uint8_t *exact = static_cast<uint8_t *>(malloc(packet.size()));
    memcpy(exact, packet.data(), packet.size());
    udt_wire w = {};
    int rc = udt_wire_decode(exact, (uint32_t)packet.size(), &w);
    if (rc == 0) {
        std::vector<uint8_t> out(packet.size() + 64);
        uint32_t len = 0;
        int erc = -1;
        switch (w.type) {
            case UDT_TYPE_DATA:
                memcpy(out.data() + UDT_DATA_HEADER, w.payload, w.length);
                udt_fuzz_check(w.length >= 1 && w.length <= UDT_MAX_PAYLOAD);
                erc = udt_wire_encode_data(&w, out.data(), (uint32_t)out.size(), &len);
                break;
            case UDT_TYPE_CONTROL:
                udt_fuzz_check(w.kind <= 1);
                erc = udt_wire_encode_control(&w, out.data(), (uint32_t)out.size(), &len);
                // The last word is ignored on receipt and written as 0.
                memset(exact + 29, 0, 4);
                break;
            case UDT_TYPE_ACK:
                erc = udt_wire_encode_ack(&w, out.data(), (uint32_t)out.size(), &len);
                if (w.bit_count > UDT_ACK_MAX_BITS) {
                    // Valid on the wire, but the node never writes more than 800 bits.
                    udt_fuzz_check(erc != 0);
                    free(exact);
                    return 0;
                }
                break;
            default:
                erc = udt_wire_encode_short(&w, out.data(), (uint32_t)out.size(), &len);
                break;
        }
        udt_fuzz_check(erc == 0 && len == packet.size());
        udt_fuzz_check(memcmp(out.data(), exact, len) == 0);
    }
    free(exact);
    return 0;
}
