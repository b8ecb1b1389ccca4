// Checks shared by the peer command fuzz targets: a decoded record that the
// node can also send serializes, and decodes again to the same fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p_common/p2p_cmd.h"

// Traps if the decoded record has length zero or claims more than the input after an 8-byte
// header. The sum is done in 64 bits, so a length near 2^32 cannot wrap. For a 20-byte input,
// length 13 traps (21 > 20) and 12 passes.
inline void p2p_fuzz_check_decoded(p2p_cmd_header *rec, uint32_t input_size) {
    if (rec->length == 0 || (uint64_t)rec->length + 8 > input_size) {
        __builtin_trap();
    }
    switch (rec->type) {
        case P2P_CMD_INTERESTED_RESP: {
            p2p_cmd_interested_resp *r = (p2p_cmd_interested_resp *)rec;
            uint32_t size = 0;
            // With a null buffer of size zero, this call only reports the size needed; a failure
            // means a decoded response could not be sent.
            if (p2p_cmd_serialize(rec, nullptr, 0, &size) != 0) {
                __builtin_trap();
            }
            std::vector<uint8_t> out(size);
            p2p_cmd_serialize(rec, out.data(), size, &size);
            p2p_cmd_interested_resp again = {};
            // Serializing into an exact-size buffer and decoding again must give the same count
            // and ranges. Ranges are compared only when count is nonzero, and the decoded copy is
            // released afterwards.
            if (p2p_cmd_decode_interested_resp(out.data(), size, &again) != 0 ||
                again.count != r->count ||
                (r->count > 0 &&
                 std::memcmp(again.ranges, r->ranges, r->count * sizeof(p2p_range)) != 0)) {
                __builtin_trap();
            }
            p2p_cmd_release(&again.hdr);
            break;
        }
        case P2P_CMD_DATA: {
            const p2p_cmd_data *d = (const p2p_cmd_data *)rec;
            if (d->length > 0) {
                // Reading the last payload byte lets ASan catch a payload pointer that runs past
                // the input.
                volatile uint8_t last = d->payload[d->length - 1];  // ASan: inside the input
                (void)last;
            }
            break;
        }
        case P2P_CMD_MONITOR_QUERY: {
            p2p_cmd_monitor *m = (p2p_cmd_monitor *)rec;
            // The text must be zero-terminated exactly at text_len; ASan also catches it if that
            // index lies outside the text buffer.
            if (m->text[m->text_len] != '\0') {
                __builtin_trap();
            }
            break;
        }
        default:
            break;
    }
}

// One decoder target: any bytes are refused or decode to a record that
// passes the checks above.
#define P2P_FUZZ_DECODER(decoder, record_type, expected_type)                 \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { \
        if (size > 1u << 20) {                                                \
            return 0;                                                         \
        }                                                                     \
        record_type rec = {};                                                 \
        rec.hdr.type = (expected_type);                                       \
        if (decoder(data, (uint32_t)size, &rec) == 0) {                       \
            p2p_fuzz_check_decoded(&rec.hdr, (uint32_t)size);                 \
        }                                                                     \
        p2p_cmd_release(&rec.hdr);                                            \
        return 0;                                                             \
    }
