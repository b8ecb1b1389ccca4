// Completion of a request on the kernel thread.
#include <cstring>

#include "common/mempool.h"
#include "fs/fs_store.h"

// Pops and frees each item until the list is empty or a pop fails, lets list_clear drop whatever
// is still linked, then frees the list record itself, which the request owns.
static void free_gcids(list *gcids) {
    void *item = nullptr;
    while (gcids->count > 0 && list_pop_front(gcids, &item) == VX_OK) {
        vx_free(item);
    }
    list_clear(gcids);
    vx_free(gcids);
}

int fs_request_complete(fs_request *req, int32_t error) {
    if (req == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // A non-zero error from the frame replaces whatever the worker left in the request; with error
    // 0 the worker's req->result goes through unchanged.
    int32_t result = error != 0 ? error : req->result;
    switch (req->op) {
        case FS_OP_STORE:
        case FS_OP_DELETE_RANGE:
        case FS_OP_BUILD_MAPS:
            if (req->callback != nullptr) {
                ((fs_result_cb)req->callback)(result, req->user_data);
            }
            break;
        case FS_OP_READ:
            // The hint is copied back only on success, so a failed read leaves the caller's hint
            // as it was; store_free clears caller_hint so a later completion never writes to it.
            if (result == VX_OK && req->caller_hint != nullptr) {
                memcpy(req->caller_hint, &req->hint, sizeof(req->hint));
            }
            if (req->callback != nullptr) {
                ((fs_result_cb)req->callback)(result, req->user_data);
            }
            break;
        case FS_OP_GCID_INFO:
            if (req->callback != nullptr) {
                ((fs_gcid_info_cb)req->callback)(result, req->gcid, req->ranges, req->user_data);
            }
            break;
        case FS_OP_GCID_LIST:
            if (req->callback != nullptr) {
                ((fs_gcid_list_cb)req->callback)(result, req->gcids, req->user_data);
            }
            break;
        case FS_OP_SPACE:
            if (req->callback != nullptr) {
                ((fs_space_cb)req->callback)(result, req->quota, req->used, req->free_disk,
                                             req->user_data);
            }
            break;
        case FS_OP_INDEX_CRC:
            // This callback takes no user data: store_done fills it from the registered CRC
            // handler just before completion.
            if (req->callback != nullptr) {
                ((fs_index_crc_handler)req->callback)(result, req->crc);
            }
            break;
        // The periodic and stop requests have no callback here; the stop's done callback runs on
        // the worker.
        default:
            break;
    }
    // What the request owns goes only after its callback has seen it.
    if (req->op == FS_OP_STORE) {
        vx_free(req->data);  // the store's copy; a read's buffer is the caller's
    }
    // Cleared for every op, as are ranges and gcids below, so a second completion of the same
    // request (store_done, then store_free) frees nothing twice.
    req->data = nullptr;
    if (req->ranges != nullptr) {
        range_list_clear(req->ranges);
        vx_free(req->ranges);
        req->ranges = nullptr;
    }
    if (req->gcids != nullptr) {
        free_gcids(req->gcids);
        req->gcids = nullptr;
    }
    return VX_OK;
}
