// The gateway's commands answered by the cache store: space, the gcid list,
// one content's ranges, deletion, the index CRC and the free-space maps.
// Each posts a store request; an identical one still in flight is not posted
// again. Completions clear their mark whatever they carry; only a success is
// answered. Kernel thread.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "log/logger.h"
#include "zeph_mgr/dmgr_internal.h"
#include "zeph_mgr/mgr_frame.h"

// The only client_extra_cmd command acted on; any other is logged and ignored.
enum { EXTRA_CMD_BUILD_MAPS = 1111 };

static const dmgr_store_calls k_store_calls = {
    fs_query_space,   fs_get_gcid_list,   fs_get_gcid_info,      fs_delete_range,
    fs_get_index_crc, fs_build_file_maps, asyn_frame_cancel_msg,
};
// Starts as the real store entry points. dmgr_set_store_calls swaps in another table, and a null
// argument restores these.
static dmgr_store_calls g_calls = k_store_calls;
// Process-wide, so that no handle of an older record is ever reused.
static uint32_t g_next_handle = 1;

int dmgr_set_store_calls(const dmgr_store_calls *calls) {
    g_calls = calls != nullptr ? *calls : k_store_calls;
    return 0;
}

// Handles skip 0 on wrap, because a zero handle marks a kind-wide slot as idle and settle never
// matches it.
static uint32_t new_handle(void) {
    uint32_t h = g_next_handle++;
    if (g_next_handle == 0) {
        g_next_handle = 1;
    }
    return h;
}

// ---- pending maps ----

static int compare_gcid(const void *a, const void *b) {
    // Orders rc_queries by gcid alone, so two queries for the same content count as one pending
    // request.
    return memcmp(((const dmgr_store_req *)a)->gcid, ((const dmgr_store_req *)b)->gcid,
                  FS_GCID_LEN);
}

// Orders rc_deletions by gcid, then offset, then length, so a pending deletion absorbs only a
// request for the very same range.
static int compare_range(const void *a, const void *b) {
    const dmgr_store_req *x = (const dmgr_store_req *)a;
    const dmgr_store_req *y = (const dmgr_store_req *)b;
    int c = memcmp(x->gcid, y->gcid, FS_GCID_LEN);
    if (c != 0) {
        return c;
    }
    if (x->offset != y->offset) {
        return x->offset < y->offset ? -1 : 1;
    }
    return x->length == y->length ? 0 : (x->length < y->length ? -1 : 1);
}

// A linear scan: the map is ordered by key, but completions carry only the handle.
static dmgr_store_req *find_handle(map *m, uint32_t handle) {
    map_node *n = m->header.left;
    while (n != &m->header) {
        dmgr_store_req *r = (dmgr_store_req *)n->item;
        if (r->handle == handle) {
            return r;
        }
        map_next_node(n, m, &n);
    }
    return nullptr;
}

// Takes the entry of handle out of m (NULL when none: a late completion).
static dmgr_store_req *take(map *m, uint32_t handle) {
    dmgr_store_req *r = find_handle(m, handle);
    if (r != nullptr) {
        map_erase(m, r);
    }
    return r;
}

// Records key in m and posts its request; nothing stays pending when the
// post fails.
typedef int (*post_fn)(const dmgr_store_req *r, uint32_t *msg_id);
static int add_and_post(map *m, const dmgr_store_req *key, post_fn post) {
    void *found = nullptr;
    // map_find uses the map's key order, so a match means an equal gcid or range, whatever its
    // handle.
    if (map_find(m, &found, key) == 0) {
        return 0;  // the same request is on its way
    }
    // Caps each map at DMGR_PENDING_MAX entries, so a run of distinct requests cannot grow it
    // without bound.
    if (m->count >= DMGR_PENDING_MAX) {
        LOG(3, DMGR_LOGID, "store request refused: %u pending", m->count);
        return -1;
    }
    dmgr_store_req *r = nullptr;
    if (vx_malloc(sizeof *r, &r) != 0) {
        return VX_ERR_NO_MEMORY;
    }
    *r = *key;
    r->handle = new_handle();
    // The entry is inserted before posting, so a completion delivered from inside post still finds
    // and takes it.
    if (map_insert(m, r) != 0) {
        vx_free(r);
        return VX_ERR_NO_MEMORY;
    }
    const uint32_t handle = r->handle;
    uint32_t msg_id = 0;
    int rc = post(r, &msg_id);
    // Looked up again: the entry is only ours while it is in the map.
    r = find_handle(m, handle);
    if (rc != 0) {
        LOG(3, DMGR_LOGID, "store request not posted: %d", rc);
        vx_free(take(m, handle));
    } else if (r != nullptr) {
        r->msg_id = msg_id;
    }
    return rc;
}

static void cancel_map(map *m) {
    map_node *n = m->header.left;
    while (n != &m->header) {
        dmgr_store_req *r = (dmgr_store_req *)n->item;
        if (r->msg_id != 0) {
            g_calls.cancel(r->msg_id);
        }
        vx_free(r);
        map_next_node(n, m, &n);
    }
    map_clear(m);
}

// A slot with a handle but no msg_id yet is only zeroed, since there is nothing to cancel.
static void cancel_one(dmgr_store_req *r) {
    if (r->handle != 0 && r->msg_id != 0) {
        g_calls.cancel(r->msg_id);
    }
    memset(r, 0, sizeof *r);
}

// Clears a kind-wide request (NULL: no manager) when the completion's handle
// is its own; false for a late completion.
static bool settle(dmgr_store_req *r, uint32_t handle) {
    // Handle 0 never matches because new_handle skips it. A mismatch is a completion for a request
    // already settled or cancelled.
    if (r == nullptr || handle == 0 || r->handle != handle) {
        return false;
    }
    memset(r, 0, sizeof *r);
    return true;
}

// ---- 10 get_disk_info ----

static void on_space(int32_t result, uint64_t quota, uint64_t used, uint64_t free_disk,
                     void *user) {
    // user carries the handle post_space gave. settle zeroes the slot before the result is
    // checked, so a failure also frees the kind for the next request.
    if (!settle(g_dmgr != nullptr ? &g_dmgr->disk_info_request : nullptr, dmgr_ptr_gen(user))) {
        return;
    }
    if (result != 0) {
        LOG(3, DMGR_LOGID, "get_disk_info unanswered: the store answered %d", result);
        return;
    }
    mgr_disk_info_resp msg;
    memset(&msg, 0, sizeof msg);
    msg.store_quota = quota;
    // store_free is quota minus used, floored at 0. With quota 100 and used 130 it is 0, not a
    // wrapped value.
    msg.store_free = used > quota ? 0 : quota - used;
    msg.disk_free = free_disk;
    dmgr_send_answer(MGR_MSG_GET_DISK_INFO_RESP, &msg);
}

// Posts a kind-wide request unless one is in flight.
static int post_kind(dmgr_store_req *r, int (*post)(uint32_t handle, uint32_t *msg_id)) {
    // A second command of this kind while one is pending returns 0 and is answered only by the
    // pending one's completion.
    if (r->handle != 0) {
        return 0;
    }
    const uint32_t handle = new_handle();
    r->handle = handle;
    uint32_t msg_id = 0;
    int rc = post(handle, &msg_id);
    if (rc != 0) {
        LOG(3, DMGR_LOGID, "store request not posted: %d", rc);
        memset(r, 0, sizeof *r);
    } else if (r->handle == handle) {
        r->msg_id = msg_id;
    }
    return rc;
}

static int post_space(uint32_t handle, uint32_t *msg_id) {
    return g_calls.query_space(dmgr_gen_ptr(handle), msg_id, on_space);
}

// ---- 12 get_gcidlist ----

static void on_gcid_list(int32_t result, list *gcids, void *user) {
    if (!settle(g_dmgr != nullptr ? &g_dmgr->gcidlist_request : nullptr, dmgr_ptr_gen(user))) {
        return;
    }
    if (result != 0 || gcids == nullptr) {
        LOG(3, DMGR_LOGID, "get_gcidlist unanswered: the store answered %d", result);
        return;
    }
    uint8_t *items = nullptr;
    // Keeps count * FS_GCID_LEN inside 32 bits. With 20-byte gcids, more than 214748364 entries
    // are dropped unanswered. An empty list allocates nothing and answers with zero gcids.
    if (gcids->count > UINT32_MAX / FS_GCID_LEN ||
        (gcids->count > 0 && vx_malloc(gcids->count * FS_GCID_LEN, &items) != 0)) {
        return;
    }
    uint32_t n = 0;
    // Stops at the list's end or at count, whichever comes first, so a list shorter than its count
    // sends only the gcids present.
    for (list_node *i = gcids->head.next; i != &gcids->head && n < gcids->count; i = i->next) {
        memcpy(items + (size_t)n * FS_GCID_LEN, i->data, FS_GCID_LEN);
        n++;
    }
    mgr_gcidlist_resp msg;
    memset(&msg, 0, sizeof msg);
    msg.gcids.items = items;
    msg.gcids.count = n;
    msg.gcids.capacity = n;
    dmgr_send_answer(MGR_MSG_GET_GCIDLIST_RESP, &msg);
    vx_free(items);
}

static int post_gcid_list(uint32_t handle, uint32_t *msg_id) {
    return g_calls.get_gcid_list(msg_id, on_gcid_list, dmgr_gen_ptr(handle));
}

// ---- 14 get_rc_info ----

static void on_rc_info(int32_t result, const uint8_t *, range_list *ranges, void *user) {
    if (g_dmgr == nullptr) {
        return;
    }
    // take removes the entry whatever the result, so after a failure the next get_rc_info for that
    // gcid is posted again.
    dmgr_store_req *r = take(&g_dmgr->rc_queries, dmgr_ptr_gen(user));
    if (r == nullptr) {
        return;
    }
    uint8_t gcid[FS_GCID_LEN];
    // The gcid is copied out before the entry is freed, since the answer names it.
    memcpy(gcid, r->gcid, FS_GCID_LEN);
    vx_free(r);
    if (result != 0) {
        LOG(3, DMGR_LOGID, "get_rc_info unanswered: the store answered %d", result);
        return;
    }
    // A null range list counts as empty; the answer then carries the gcid with no ranges.
    const uint32_t count = ranges != nullptr ? ranges->count : 0;
    mgr_range *items = nullptr;
    if (count > UINT32_MAX / sizeof(mgr_range) ||
        (count > 0 && vx_malloc(count * (uint32_t)sizeof(mgr_range), &items) != 0)) {
        return;
    }
    uint32_t n = 0;
    for (range_node *i = count > 0 ? ranges->head : nullptr; i != nullptr && n < count;
         i = i->next) {
        items[n].offset = i->offset;
        items[n].length = i->length;
        n++;
    }
    mgr_rc_info_resp msg;
    memset(&msg, 0, sizeof msg);
    memcpy(msg.gcid, gcid, FS_GCID_LEN);
    msg.ranges.items = items;
    msg.ranges.count = n;
    msg.ranges.capacity = n;
    dmgr_send_answer(MGR_MSG_GET_RC_INFO_RESP, &msg);
    vx_free(items);
}

static int post_rc_info(const dmgr_store_req *r, uint32_t *msg_id) {
    return g_calls.get_gcid_info(r->gcid, on_rc_info, dmgr_gen_ptr(r->handle), msg_id);
}

// The gcid of a get_rc_info or delete_rc into out. One not of 20 bytes
// names no content (a shorter one would be looked up zero-padded): refused.
static int decode_gcid(uint32_t id, const uint8_t *frame, uint32_t len, uint64_t key,
                       dmgr_store_req *out) {
    const mgr_msg_desc *desc = mgr_msg_desc_of(id);
    // Both messages decode into the same storage, and the id decides which member is read.
    union {
        mgr_rc_info query;
        mgr_delete_rc deletion;
    } msg;
    int rc = dmgr_decode(id, frame, len, key, &msg);
    if (rc != 0) {
        return rc;
    }
    const bool query = id == MGR_MSG_GET_RC_INFO;
    const uint32_t gcid_len = query ? msg.query.gcid_len : msg.deletion.gcid_len;
    memset(out, 0, sizeof *out);
    // All FS_GCID_LEN bytes are copied and the message is freed before the length check, so a
    // refusal leaves nothing allocated.
    memcpy(out->gcid, query ? msg.query.gcid : msg.deletion.gcid, FS_GCID_LEN);
    mgr_msg_free(desc, &msg);
    if (gcid_len != FS_GCID_LEN) {
        LOG(3, DMGR_LOGID, "message %u with a %u-byte gcid ignored", id, gcid_len);
        return VX_ERR_BAD_ARGUMENT;
    }
    return 0;
}

static int get_rc_info(const uint8_t *frame, uint32_t len, uint64_t key) {
    dmgr_store_req q;
    int rc = decode_gcid(MGR_MSG_GET_RC_INFO, frame, len, key, &q);
    return rc != 0 ? rc : add_and_post(&g_dmgr->rc_queries, &q, post_rc_info);
}

// ---- 16 delete_rc ----

static void on_deleted(int32_t result, void *user) {
    if (g_dmgr == nullptr) {
        return;
    }
    dmgr_store_req *r = take(&g_dmgr->rc_deletions, dmgr_ptr_gen(user));
    if (r == nullptr) {
        return;
    }
    vx_free(r);
    if (result != 0) {
        LOG(3, DMGR_LOGID, "delete_rc failed: %d", result);
    }
}

static int post_delete(const dmgr_store_req *r, uint32_t *msg_id) {
    return g_calls.delete_range(r->gcid, r->offset, r->length, on_deleted, dmgr_gen_ptr(r->handle),
                                msg_id);
}

static int delete_rc(const uint8_t *frame, uint32_t len, uint64_t key) {
    dmgr_store_req d;
    int rc = decode_gcid(MGR_MSG_DELETE_RC, frame, len, key, &d);
    if (rc != 0) {
        return rc;
    }
    // With offset 0 and length UINT64_MAX, every delete_rc of one gcid has the same key in
    // rc_deletions. A second one while the first is pending is therefore merged into it.
    d.offset = 0;
    d.length = UINT64_MAX;  // the whole content
    return add_and_post(&g_dmgr->rc_deletions, &d, post_delete);
}

// ---- 30 get_index_hash ----

// The store hands every index CRC here; there is only ever one in flight.
void dmgr_on_index_crc(int32_t result, uint32_t crc) {
    // A CRC arriving with no request pending (handle 0) is dropped. The slot is cleared before the
    // result is checked, so a failure frees it too.
    if (g_dmgr == nullptr || g_dmgr->index_hash_request.handle == 0) {
        return;
    }
    memset(&g_dmgr->index_hash_request, 0, sizeof g_dmgr->index_hash_request);
    if (result != 0) {
        LOG(3, DMGR_LOGID, "get_index_hash unanswered: the store answered %d", result);
        return;
    }
    mgr_index_hash_resp msg;
    memset(&msg, 0, sizeof msg);
    msg.index_crc = crc;
    dmgr_send_answer(MGR_MSG_GET_INDEX_HASH_RESP, &msg);
}

// The handle is ignored here, because dmgr_on_index_crc checks only that the slot is nonzero, not
// which request a CRC belongs to.
static int post_index_crc(uint32_t, uint32_t *msg_id) {
    return g_calls.get_index_crc(msg_id);
}

// ---- 33 client_extra_cmd ----

static void on_maps_built(int32_t result, void *) {
    // The result is only logged: build_file_maps is started with no user data, and nothing is sent
    // back to the gateway.
    LOG(result == 0 ? 4 : 3, DMGR_LOGID, "free-space maps built: %d", result);
}

static int extra_cmd(const uint8_t *frame, uint32_t len, uint64_t key) {
    const mgr_msg_desc *desc = mgr_msg_desc_of(MGR_MSG_CLIENT_EXTRA_CMD);
    mgr_client_extra_cmd msg;
    int rc = dmgr_decode(MGR_MSG_CLIENT_EXTRA_CMD, frame, len, key, &msg);
    if (rc != 0) {
        return rc;
    }
    const uint32_t command = msg.command;
    mgr_msg_free(desc, &msg);
    if (command != EXTRA_CMD_BUILD_MAPS) {
        LOG(3, DMGR_LOGID, "client_extra_cmd: unknown command %u", command);
        return 0;
    }
    rc = g_calls.build_file_maps(on_maps_built, nullptr, nullptr);
    if (rc != 0) {
        LOG(3, DMGR_LOGID, "free-space maps not requested: %d", rc);
    }
    return rc;
}

// ---- dispatch, init and uninit ----

int dmgr_store_cmd_handle(uint32_t id, const uint8_t *frame, uint32_t len, uint64_t key) {
    switch (id) {
        case MGR_MSG_GET_DISK_INFO:
            return post_kind(&g_dmgr->disk_info_request, post_space);
        case MGR_MSG_GET_GCIDLIST:
            return post_kind(&g_dmgr->gcidlist_request, post_gcid_list);
        case MGR_MSG_GET_RC_INFO:
            return get_rc_info(frame, len, key);
        case MGR_MSG_DELETE_RC:
            return delete_rc(frame, len, key);
        case MGR_MSG_GET_INDEX_HASH:
            return post_kind(&g_dmgr->index_hash_request, post_index_crc);
        case MGR_MSG_CLIENT_EXTRA_CMD:
            return extra_cmd(frame, len, key);
        default:
            // 1 means the id is not a store command, which tells dmgr_server_cmd_handle to try its
            // own switch; any other value is the command's result.
            return 1;
    }
}

int dmgr_store_cmd_init(dmgr_record *m) {
    map_init(&m->rc_queries, compare_gcid);
    map_init(&m->rc_deletions, compare_range);
    // The store's index-CRC completions go to dmgr_on_index_crc from init until uninit.
    fs_set_index_crc_handler(dmgr_on_index_crc);
    return 0;
}

int dmgr_store_cmd_uninit(dmgr_record *m) {
    // The handler is detached first, so no CRC completion reaches the slot while it is being
    // cancelled and zeroed.
    fs_set_index_crc_handler(nullptr);
    cancel_map(&m->rc_queries);
    cancel_map(&m->rc_deletions);
    cancel_one(&m->gcidlist_request);
    cancel_one(&m->index_hash_request);
    cancel_one(&m->disk_info_request);
    return 0;
}
