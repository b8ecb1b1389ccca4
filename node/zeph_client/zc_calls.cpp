/*
 * Queues the work of the node-acting exports onto the kernel thread. Each export builds a
 * zero-filled zc_call through new_call, which checks init before the arguments, then hands it to
 * post. The matching run_ function later runs on the kernel thread: it calls the module entry when
 * present, invokes the host callback and frees the record. Once posting succeeds the queued
 * function owns the record; if posting fails, post frees it along with any copied request.
 * create_task copies the host's descriptor before posting, so the queued work never reads host
 * memory.
 */
#include "zeph_client/zc_calls.h"

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool.h"
#include "common/vx_errors.h"
#include "zeph_client/zc_iface.h"
#include "zeph_client/zc_modules.h"

// One posted call: the argument and the host's callback.
typedef struct zc_call {
    // Each call sets only the fields it uses: task_id for get_task_info and delete_task, on for
    // the switch, request for create_task. The rest stay zero from new_call's memset.
    uint64_t task_id;
    int32_t on;
    void *user_data;
    // Stored untyped and cast back to the concrete callback type inside the matching run_
    // function.
    void *cb;
    zc_deploy_request *request;
} zc_call;

// On success the queued function owns call. On failure this frees it, so callers just return rc
// and never touch call again.
static int post(void (*fn)(void *), zc_call *call) {
    int rc = asyn_frame_post_call(fn, call);
    if (rc != VX_OK) {
        if (call->request != NULL) {
            vx_free(call->request);
        }
        vx_free(call);
    }
    return rc;
}

// args_ok: the caller's arguments passed their checks (after the init check,
// so that a call before init answers 1035 whatever its arguments).
static int new_call(void *user_data, void *cb, bool args_ok, zc_call **out) {
    int rc = zc_require_init();
    if (rc != VX_OK) {
        return rc;
    }
    if (!args_ok) {
        return VX_ERR_BAD_ARGUMENT;
    }
    rc = vx_malloc(sizeof(zc_call), out);
    if (rc != VX_OK) {
        return rc;
    }
    // The zero fill matters: post frees request only when it is non-NULL, and only create_task
    // ever sets it.
    memset(*out, 0, sizeof(zc_call));
    (*out)->user_data = user_data;
    (*out)->cb = cb;
    return VX_OK;
}

// get_task_info and delete_task: the task id and the callback.
static int post_task_call(void (*fn)(void *), uint64_t task_id, void *user_data, void *cb) {
    zc_call *call = NULL;
    int rc = new_call(user_data, cb, cb != NULL, &call);
    if (rc != VX_OK) {
        return rc;
    }
    call->task_id = task_id;
    return post(fn, call);
}

// Runs on the kernel thread. It tells the manager first when that entry exists, then publishes the
// switch that zeph_client_get_status reads from deploy_switch.
static void run_switch(void *arg) {
    zc_call *call = (zc_call *)arg;
    const zc_module_entries *m = zc_modules();
    if (m->mgr_set_switch != NULL) {
        m->mgr_set_switch(call->on);
    }
    g_zc_host.deploy_switch.store(call->on);
    vx_free(call);
}

int zc_post_switch(int32_t on) {
    zc_call *call = NULL;
    int rc = new_call(NULL, NULL, true, &call);
    if (rc != VX_OK) {
        return rc;
    }
    call->on = on;
    return post(run_switch, call);
}

static void run_unset_upnp(void *arg) {
    zc_upnp_clear();
    const zc_module_entries *m = zc_modules();
    if (m->mgr_report_client_info != NULL) {
        m->mgr_report_client_info();
    }
    vx_free(arg);
}

int zc_post_unset_upnp(void) {
    zc_call *call = NULL;
    int rc = new_call(NULL, NULL, true, &call);
    return rc != VX_OK ? rc : post(run_unset_upnp, call);
}

// The callback has no count, so the list is always empty.
static void run_get_all_task_ids(void *arg) {
    zc_call *call = (zc_call *)arg;
    void *ids = NULL;
    vx_malloc(1, &ids);
    ((zeph_task_ids_callback)call->cb)(call->user_data, ids, VX_OK);
    if (ids != NULL) {
        vx_free(ids);
    }
    vx_free(call);
}

int zc_post_get_all_task_ids(void *user_data, zeph_task_ids_callback cb) {
    zc_call *call = NULL;
    int rc = new_call(user_data, (void *)cb, cb != NULL, &call);
    return rc != VX_OK ? rc : post(run_get_all_task_ids, call);
}

static void run_get_task_info(void *arg) {
    zc_call *call = (zc_call *)arg;
    const zc_module_entries *m = zc_modules();
    zc_deploy_status status;
    memset(&status, 0, sizeof status);
    // Without a deploy module the callback still runs, with ZEPH_ERR_DEPLOY_NOT_RUNNING and an
    // info record whose fields other than the task id stay zero.
    int rc = m->deploy_get_task_info == NULL ? (int)ZEPH_ERR_DEPLOY_NOT_RUNNING
                                             : m->deploy_get_task_info(&status, call->task_id);
    zeph_deploy_task_info info;
    memset(&info, 0, sizeof info);
    // The task id echoes the request rather than coming from the module, so the host can match the
    // answer to its query.
    info.task_id = call->task_id;
    info.task_status = status.task_status;
    info.deploy_speed = status.deploy_speed;
    info.deploy_bytes = status.deploy_bytes;
    info.waiting_count = status.waiting_count;
    info.running_count = status.running_count;
    info.succ_count = status.succ_count;
    info.fail_count = status.fail_count;
    ((zeph_task_info_callback)call->cb)(call->user_data, rc, call->task_id, &info);
    vx_free(call);
}

int zc_post_get_task_info(uint64_t task_id, void *user_data, zeph_task_info_callback cb) {
    return post_task_call(run_get_task_info, task_id, user_data, (void *)cb);
}

static void run_create_task(void *arg) {
    zc_call *call = (zc_call *)arg;
    const zc_module_entries *m = zc_modules();
    uint64_t id = 0;
    // The callback gets id 0 when the module entry is missing or the module leaves id unset.
    int rc = m->deploy_create_task == NULL ? (int)ZEPH_ERR_DEPLOY_NOT_RUNNING
                                           : m->deploy_create_task(&id, call->request);
    ((zeph_task_result_callback)call->cb)(call->user_data, rc, id);
    // Freed after the callback, because the module received a pointer to this request; once
    // posted, both records belong to this function.
    vx_free(call->request);
    vx_free(call);
}

// The request and its blocks in one allocation, taken from the caller's
// descriptor now: the caller may free or reuse it as soon as we return.
static int copy_request(const zeph_deploy_task_desc *desc, zc_deploy_request **out) {
    // All checks run before allocating, so a rejected descriptor leaves nothing to free.
    if (desc->block_count > 0 && desc->blocks == NULL) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Computed in 64 bits so a large count cannot wrap. With any block size of at least 5 bytes, a
    // count of 1,000,000,000 exceeds UINT32_MAX and is rejected instead of turning into a small
    // allocation.
    uint64_t bytes =
        sizeof(zc_deploy_request) + (uint64_t)desc->block_count * sizeof(zc_deploy_block);
    if (bytes > UINT32_MAX) {
        return VX_ERR_BAD_ARGUMENT;
    }
    for (uint32_t i = 0; i < desc->block_count; i++) {
        // Every length is checked before copying, because each bcid is copied into a fixed field
        // of at most ZEPH_BCID_MAX bytes.
        if (desc->blocks[i].bcid_len > ZEPH_BCID_MAX) {
            return VX_ERR_BAD_ARGUMENT;
        }
    }
    zc_deploy_request *req = NULL;
    int rc = vx_malloc((uint32_t)bytes, &req);
    if (rc != VX_OK) {
        return rc;
    }
    memset(req, 0, (size_t)bytes);
    memcpy(req->gcid, desc->gcid, ZC_DEPLOY_GCID_LEN);
    memcpy(req->cid, desc->cid, ZC_DEPLOY_GCID_LEN);
    req->file_size = desc->file_size;
    req->block_count = desc->block_count;
    // The block array sits right after the request header in the same allocation, so freeing the
    // request frees the blocks too. With zero blocks the pointer stays NULL.
    req->blocks = desc->block_count > 0 ? (zc_deploy_block *)(req + 1) : NULL;
    for (uint32_t i = 0; i < desc->block_count; i++) {
        const zeph_deploy_block *b = &desc->blocks[i];
        req->blocks[i].offset = b->offset;
        req->blocks[i].length = b->length;
        req->blocks[i].bcid_len = b->bcid_len;
        // Only bcid_len bytes are copied; the rest of the field is already zero from the memset.
        memcpy(req->blocks[i].bcid, b->bcid, b->bcid_len);
    }
    *out = req;
    return VX_OK;
}

int zc_post_create_task(const zeph_deploy_task_desc *desc, void *user_data,
                        zeph_task_result_callback cb) {
    zc_call *call = NULL;
    int rc = new_call(user_data, (void *)cb, desc != NULL && cb != NULL, &call);
    if (rc != VX_OK) {
        return rc;
    }
    rc = copy_request(desc, &call->request);
    if (rc != VX_OK) {
        // post was never reached, so the call record is freed here directly; no request was
        // allocated.
        vx_free(call);
        return rc;
    }
    return post(run_create_task, call);
}

static void run_delete_task(void *arg) {
    zc_call *call = (zc_call *)arg;
    const zc_module_entries *m = zc_modules();
    int rc = m->deploy_delete_task == NULL ? (int)ZEPH_ERR_DEPLOY_NOT_RUNNING
                                           : m->deploy_delete_task(call->task_id);
    ((zeph_task_result_callback)call->cb)(call->user_data, rc, call->task_id);
    vx_free(call);
}

int zc_post_delete_task(uint64_t task_id, void *user_data, zeph_task_result_callback cb) {
    return post_task_call(run_delete_task, task_id, user_data, (void *)cb);
}
