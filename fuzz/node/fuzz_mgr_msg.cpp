// Server-to-client message decoders. The first byte picks the message; the
// rest is its body after the command id. A body that decodes must encode and
// decode again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zeph_mgr/mgr_messages.h"

// Keeps the descriptors whose to_server is false, the ones a client receives. The static at the
// call site builds this list only once.
static std::vector<const mgr_msg_desc *> server_messages() {
    const mgr_msg_desc *const *all = nullptr;
    uint32_t count = 0;
    mgr_msg_all(&all, &count);
    std::vector<const mgr_msg_desc *> out;
    for (uint32_t i = 0; i < count; ++i) {
        if (!all[i]->to_server) {
            out.push_back(all[i]);
        }
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<const mgr_msg_desc *> messages = server_messages();
    if (size < 1 || size > 1u << 20) {
        return 0;
    }
    // The first byte picks the message modulo the list size; with 10 messages, byte 23 picks index
    // 3.
    const mgr_msg_desc *desc = messages[data[0] % messages.size()];
    mgr_buffer body;
    // The extra five bytes hold the varint id written ahead of the fields.
    if (mgr_buffer_init(&body, (uint32_t)size + 5) != 0) {
        return 0;
    }
    mgr_buffer_append_varint(&body, desc->id);
    mgr_buffer_append_raw(&body, data + 1, (uint32_t)(size - 1));
    std::vector<uint8_t> rec(desc->record->size);
    // Only success is checked: a decoded record must encode into a buffer of desc->capacity bytes
    // and decode again. The two records are not compared.
    if (mgr_msg_decode_body(body.buf, body.len, desc, rec.data()) == 0) {
        mgr_buffer again;
        mgr_buffer_init(&again, desc->capacity);
        if (mgr_msg_encode_body(&again, desc, rec.data()) != 0) {
            __builtin_trap();
        }
        std::vector<uint8_t> rec2(desc->record->size);
        if (mgr_msg_decode_body(again.buf, again.len, desc, rec2.data()) != 0) {
            __builtin_trap();
        }
        mgr_msg_free(desc, rec2.data());
        mgr_buffer_release(&again);
    }
    // rec is freed whether or not the decode succeeded.
    mgr_msg_free(desc, rec.data());
    mgr_buffer_release(&body);
    return 0;
}
