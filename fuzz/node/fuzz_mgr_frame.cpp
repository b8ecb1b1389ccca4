// Whole received manager frames: the id path and the receive checks, plain
// (no key yet) and keyed (logged in). The first byte picks the mode; the rest
// is the frame. A frame that decodes must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zeph_mgr/mgr_frame.h"
#include "zeph_mgr/mgr_messages.h"

static const uint64_t KEYED_LOGIN_VALUE = 0x1122334455667788ull;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1u << 20) {
        return 0;
    }
    const int keyed = data[0] & 1;
    const uint64_t login_value = keyed ? KEYED_LOGIN_VALUE : 0;
    const uint8_t *frame = data + 1;
    const uint32_t n = (uint32_t)(size - 1);

    uint32_t id = 0;
    if (mgr_frame_read_id(frame, n, login_value, keyed, &id) != 0) {
        return 0;
    }
    const mgr_msg_desc *desc = nullptr;
    if (mgr_msg_find(id, &desc) != 0 || desc == nullptr || desc->to_server) {
        return 0;
    }
    std::vector<uint8_t> rec(desc->record->size);
    if (mgr_frame_decode(frame, n, login_value, desc, rec.data()) == 0) {
        mgr_buffer again;
        if (mgr_frame_encode(desc, rec.data(), login_value == 0 ? 1 : login_value, &again) != 0) {
            __builtin_trap();
        }
        std::vector<uint8_t> rec2(desc->record->size);
        if (mgr_frame_decode(again.buf, again.len, login_value == 0 ? 1 : login_value, desc,
                             rec2.data()) != 0) {
            __builtin_trap();
        }
        mgr_msg_free(desc, rec2.data());
        mgr_buffer_release(&again);
    }
    mgr_msg_free(desc, rec.data());
    return 0;
}
