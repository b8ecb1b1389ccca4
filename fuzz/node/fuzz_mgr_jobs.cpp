// assign_task (18) and assign_url_task (44) bodies through the decoder and
// the job filter: kept blocks have 20-byte ids, fit the content, do not
// overlap and are not wholly held.
#include <cstring>
#include <vector>

#include "common/range_list.h"
#include "zeph_mgr/dmgr_cur_jobs.h"
#include "zeph_mgr/mgr_buffer.h"
#include "zeph_mgr/mgr_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const uint32_t id = (data[0] & 1) != 0 ? MGR_MSG_ASSIGN_URL_TASK : MGR_MSG_ASSIGN_TASK;
    const mgr_msg_desc *desc = nullptr;
    mgr_msg_find(id, &desc);
    union {
        mgr_assign_task task;
        mgr_assign_url_task url;
    } rec;
    memset(&rec, 0, sizeof rec);
    // The first byte picks the message; the rest is its fields.
    mgr_buffer body;
    if (mgr_buffer_init(&body, (uint32_t)size + 5) != 0) {
        return 0;
    }
    mgr_buffer_append_varint(&body, id);
    mgr_buffer_append_raw(&body, data + 1, (uint32_t)(size - 1));
    const int rc = mgr_msg_decode_body(body.buf, body.len, desc, &rec);
    mgr_buffer_release(&body);
    if (rc != 0) {
        return 0;
    }
    const mgr_array *blocks = id == MGR_MSG_ASSIGN_TASK ? &rec.task.blocks : &rec.url.blocks;
    const uint64_t file_size =
        id == MGR_MSG_ASSIGN_TASK ? rec.task.task_file.file_size : rec.url.task_file.file_size;
    // Held: the first block's range, when there is one.
    range_list held;
    range_list_init(&held);
    range_node *at = nullptr;
    if (blocks->count > 0) {
        const mgr_task_block *b = (const mgr_task_block *)blocks->items;
        range r = {b->offset, b->length};
        range_list_add(&r, &held, nullptr, &at);
    }
    std::vector<deploy_block> out(blocks->count + 1);
    uint32_t kept = dmgr_cur_jobs_filter_blocks(blocks, file_size, &held, out.data());
    if (kept > blocks->count) {
        __builtin_trap();
    }
    for (uint32_t i = 0; i < kept; i++) {
        const deploy_block &b = out[i];
        range r = {b.offset, b.length};
        if (b.bcid_len != 20 || b.length == 0 || b.offset + b.length < b.offset ||
            b.offset + b.length > file_size || range_list_contains(&r, &held) == 1) {
            __builtin_trap();
        }
        for (uint32_t k = 0; k < i; k++) {
            if (b.offset < out[k].offset + out[k].length && out[k].offset < b.offset + b.length) {
                __builtin_trap();
            }
        }
    }
    range_list_clear(&held);
    mgr_msg_free(desc, &rec);
    return 0;
}
