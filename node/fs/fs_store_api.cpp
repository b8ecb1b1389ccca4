// The store's calls on the kernel thread: each becomes a request posted to
// the file-store worker (op 525) and completed back on the kernel thread.
#include <atomic>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/asyn_kernel.h"
#include "common/mempool.h"
#include "fs/fs_errors.h"
#include "fs/fs_store.h"
#include "platform/vx_thread.h"

enum {
    FS_TIMER_SAVE_MS = 30000,
    FS_TIMER_SWEEP_MS = 300000,
    FS_TIMER_SPACE_MS = 60000,
    FS_UNINIT_POLL_MS = 10,
    FS_TIMER_COUNT = 3,
};

static const uint32_t k_timer_ms[FS_TIMER_COUNT] = {FS_TIMER_SAVE_MS, FS_TIMER_SWEEP_MS,
                                                    FS_TIMER_SPACE_MS};

typedef struct fs_api_state {
    uint32_t timers[FS_TIMER_COUNT];  // kernel thread only
    std::atomic<int> uninit_done;
    std::atomic<int32_t> uninit_result;
    std::atomic<fs_index_crc_handler> crc_handler;
} fs_api_state;

static fs_api_state g_api;
static std::atomic<fs_request_hook> g_request_hook{nullptr};

int fs_set_request_hook(fs_request_hook hook) {
    g_request_hook.store(hook);
    return VX_OK;
}

// ---- the frame's op-525 handlers ----

// Worker: the request runs; its result stays in the request. A test hook
// may hold it first or fail it in its place.
static int store_run(void *request, device_op *op) {
    (void)op;
    fs_request *req = (fs_request *)request;
    fs_request_hook hook = g_request_hook.load();
    int32_t forced = hook != nullptr ? hook(req) : 0;
    if (forced != 0) {
        req->result = forced;
        return VX_OK;
    }
    fs_worker_run(req);
    return VX_OK;
}

// The message's copy takes over what the request owns, so a failed post
// leaves the caller's record to free exactly what the copy did not take.
static int store_copy(const void *request, void **copy) {
    fs_request *req = nullptr;
    int rc = vx_malloc(sizeof(fs_request), &req);
    if (rc != VX_OK) {
        return rc;
    }
    fs_request *from = (fs_request *)request;
    memcpy(req, from, sizeof(*req));
    from->data = from->op == FS_OP_STORE ? nullptr : from->data;
    from->ranges = nullptr;
    from->gcids = nullptr;
    *copy = req;
    return VX_OK;
}

static void uninit_done(int32_t result) {
    g_api.uninit_result.store(result);
    g_api.uninit_done.store(1, std::memory_order_release);
}

// After the callback, or in place of it when the frame lets go of the
// message: frees what is left. A stop that never ran still stops the store
// (the worker has ended by then).
static void store_free(void *copy) {
    fs_request *req = (fs_request *)copy;
    if (req->op == FS_OP_STOP && req->result == FS_REQUEST_PENDING) {
        uninit_done(fs_store_close());
    }
    req->callback = nullptr;
    // The reader has had its answer (or never will): its hint may be gone.
    req->caller_hint = nullptr;
    fs_request_complete(req, 0);
    vx_free(req);
}

// Kernel thread: the message's completion.
static void store_done(device_op *op, int32_t error, int32_t repeat_left, uint32_t elapsed,
                       uint32_t msg_id) {
    (void)repeat_left;
    (void)elapsed;
    (void)msg_id;
    fs_request *req = (fs_request *)op->params;
    if (req == nullptr) {
        return;
    }
    if (req->op == FS_OP_INDEX_CRC) {
        req->callback = (void *)g_api.crc_handler.load();
    }
    fs_request_complete(req, error);
}

// Frees what a request the frame did not take still owns.
static void drop_unposted(fs_request *req) {
    req->callback = nullptr;
    fs_request_complete(req, 0);
}

static int post(fs_request *req, uint32_t *msg_id) {
    req->result = FS_REQUEST_PENDING;
    device_op op = {};
    op.kind = 2;
    op.device_type = ASYN_DEVICE_FILE;
    op.op_code = ASYN_OP_STORE_REQUEST;
    op.params = req;
    uint32_t id = 0;
    int rc = asyn_frame_post_msg(store_done, &op, 1, ASYN_NO_TIMEOUT, &id);
    if (rc != VX_OK) {
        drop_unposted(req);
        return rc;
    }
    if (msg_id != nullptr) {
        *msg_id = id;
    }
    return VX_OK;
}

static bool running(void) {
    return fs_get_state() == FS_STATE_RUNNING;
}

// ---- timers ----

static void timer_fired(device_op *op, int32_t error, int32_t repeat_left, uint32_t elapsed,
                        uint32_t msg_id) {
    (void)repeat_left;
    (void)elapsed;
    (void)msg_id;
    if (error == -2 || !running()) {
        return;
    }
    fs_request req = {};
    req.op = FS_OP_PERIODIC;
    req.sub_op = (uint32_t)(uintptr_t)op->user_data;
    post(&req, nullptr);
}

static int start_timers(void) {
    for (uint32_t i = 0; i < FS_TIMER_COUNT; i++) {
        int rc = asyn_frame_start_timer(timer_fired, ASYN_REPEAT_FOREVER, k_timer_ms[i],
                                        (void *)(uintptr_t)i, &g_api.timers[i]);
        if (rc != VX_OK) {
            return rc;
        }
    }
    return VX_OK;
}

static void cancel_timers(void) {
    for (uint32_t &timer : g_api.timers) {
        if (timer != 0) {
            asyn_frame_cancel_msg(timer);
            timer = 0;
        }
    }
}

// ---- start and stop ----

int fs_init(const char *store_dir, uint64_t space_bytes) {
    asyn_frame_set_store_handler(store_copy, store_free, store_run);
    int rc = fs_store_open(store_dir, space_bytes);
    if (rc != VX_OK) {
        return rc;
    }
    rc = start_timers();
    if (rc != VX_OK) {
        cancel_timers();
        fs_store_close();
    }
    return rc;
}

// Kernel thread: the timers go, then the stop request, with no time-out. A
// file request's time-out takes effect only when the worker reaches it, so
// it would not shorten the wait behind a slow save; it would only have the
// worker skip the stop and leave the close to the kernel thread while the
// worker runs the requests queued after it.
static void uninit_on_kernel(void *unused) {
    (void)unused;
    cancel_timers();
    fs_request req = {};
    req.op = FS_OP_STOP;
    req.callback = (void *)uninit_done;
    int rc = post(&req, nullptr);
    if (rc != VX_OK) {
        uninit_done(fs_store_close());
    }
}

int fs_uninit(void) {
    if (!running()) {
        return FS_ERR_NOT_RUNNING;
    }
    // On the kernel thread (a start that failed later) nothing of ours is in
    // flight and nothing would run a posted stop while we wait: close here.
    if (asyn_on_kernel_thread()) {
        cancel_timers();
        return fs_store_close();
    }
    g_api.uninit_done.store(0);
    if (asyn_frame_post_call(uninit_on_kernel, nullptr) != VX_OK) {
        return fs_store_close();  // no frame: no worker either
    }
    while (!g_api.uninit_done.load(std::memory_order_acquire)) {
        vx_sleep(FS_UNINIT_POLL_MS);
    }
    return g_api.uninit_result.load();
}

// ---- requests ----

static bool gcid_ok(const uint8_t *gcid) {
    return gcid != nullptr;
}

int fs_store_block(const uint8_t *data, const uint8_t gcid[FS_GCID_LEN], uint64_t offset,
                   uint32_t length, const uint8_t bcid[FS_BCID_LEN], fs_result_cb callback,
                   void *user_data, uint32_t *msg_id) {
    if (!running()) {
        return FS_ERR_NOT_RUNNING;
    }
    if (data == nullptr || !gcid_ok(gcid) || bcid == nullptr || length == 0 ||
        length > FS_MAX_BLOCK || offset > (uint64_t)INT64_MAX - length) {
        return VX_ERR_BAD_ARGUMENT;
    }
    fs_request req = {};
    req.op = FS_OP_STORE;
    memcpy(req.gcid, gcid, FS_GCID_LEN);
    memcpy(req.bcid, bcid, FS_BCID_LEN);
    req.offset = offset;
    req.length = length;
    req.callback = (void *)callback;
    req.user_data = user_data;
    int rc = vx_malloc(length, &req.data);
    if (rc != VX_OK) {
        return rc;
    }
    memcpy(req.data, data, length);
    return post(&req, msg_id);
}

int fs_delete_range(const uint8_t gcid[FS_GCID_LEN], uint64_t offset, uint64_t length,
                    fs_result_cb callback, void *user_data, uint32_t *msg_id) {
    if (!running()) {
        return FS_ERR_NOT_RUNNING;
    }
    if (!gcid_ok(gcid)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    fs_request req = {};
    req.op = FS_OP_DELETE_RANGE;
    memcpy(req.gcid, gcid, FS_GCID_LEN);
    req.offset = offset;
    req.length = length > UINT64_MAX - offset ? UINT64_MAX - offset : length;
    req.callback = (void *)callback;
    req.user_data = user_data;
    return post(&req, msg_id);
}

int fs_read(uint32_t length, const uint8_t gcid[FS_GCID_LEN], uint64_t offset, uint8_t *buffer,
            fs_result_cb callback, void *user_data, fs_read_hint **hint, uint32_t *msg_id) {
    if (!running()) {
        return FS_ERR_NOT_RUNNING;
    }
    if (buffer == nullptr || !gcid_ok(gcid) || hint == nullptr || length == 0 ||
        offset > UINT64_MAX - length) {
        return VX_ERR_BAD_ARGUMENT;
    }
    fs_request req = {};
    req.op = FS_OP_READ;
    req.lookup = 1;
    if (*hint == nullptr) {
        int rc = vx_malloc(sizeof(fs_read_hint), hint);
        if (rc != VX_OK) {
            return rc;
        }
        memset(*hint, 0, sizeof(fs_read_hint));
    } else if ((*hint)->offset <= offset && offset + length <= (*hint)->offset + (*hint)->datalen) {
        req.lookup = 0;
    }
    memcpy(req.gcid, gcid, FS_GCID_LEN);
    req.offset = offset;
    req.length = length;
    req.data = buffer;
    req.hint = **hint;
    req.caller_hint = *hint;
    req.callback = (void *)callback;
    req.user_data = user_data;
    return post(&req, msg_id);
}

int fs_get_gcid_info(const uint8_t gcid[FS_GCID_LEN], fs_gcid_info_cb callback, void *user_data,
                     uint32_t *msg_id) {
    if (!running()) {
        return FS_ERR_NOT_RUNNING;
    }
    if (!gcid_ok(gcid)) {
        return VX_ERR_BAD_ARGUMENT;
    }
    fs_request req = {};
    req.op = FS_OP_GCID_INFO;
    memcpy(req.gcid, gcid, FS_GCID_LEN);
    int rc = vx_malloc(sizeof(range_list), &req.ranges);
    if (rc != VX_OK) {
        return rc;
    }
    range_list_init(req.ranges);
    req.callback = (void *)callback;
    req.user_data = user_data;
    return post(&req, msg_id);
}

int fs_get_gcid_list(uint32_t *msg_id, fs_gcid_list_cb callback, void *user_data) {
    if (!running()) {
        return FS_ERR_NOT_RUNNING;
    }
    fs_request req = {};
    req.op = FS_OP_GCID_LIST;
    int rc = vx_malloc(sizeof(list), &req.gcids);
    if (rc != VX_OK) {
        return rc;
    }
    list_init(req.gcids);
    req.callback = (void *)callback;
    req.user_data = user_data;
    return post(&req, msg_id);
}

int fs_query_space(void *user_data, uint32_t *msg_id, fs_space_cb callback) {
    if (!running()) {
        return FS_ERR_SPACE_NOT_RUNNING;
    }
    fs_request req = {};
    req.op = FS_OP_SPACE;
    req.callback = (void *)callback;
    req.user_data = user_data;
    return post(&req, msg_id);
}

int fs_get_index_crc(uint32_t *msg_id) {
    if (!running()) {
        return FS_ERR_NOT_RUNNING;
    }
    fs_request req = {};
    req.op = FS_OP_INDEX_CRC;
    return post(&req, msg_id);
}

int fs_save_index_soon(void) {
    if (!running()) {
        return FS_ERR_NOT_RUNNING;
    }
    fs_request req = {};
    req.op = FS_OP_PERIODIC;
    req.sub_op = FS_PERIODIC_SAVE;
    return post(&req, nullptr);
}

int fs_build_file_maps(fs_result_cb callback, void *user_data, uint32_t *msg_id) {
    if (!running()) {
        return FS_ERR_NOT_RUNNING;
    }
    fs_request req = {};
    req.op = FS_OP_BUILD_MAPS;
    req.callback = (void *)callback;
    req.user_data = user_data;
    return post(&req, msg_id);
}

int fs_set_index_crc_handler(fs_index_crc_handler handler) {
    g_api.crc_handler.store(handler);
    return VX_OK;
}
